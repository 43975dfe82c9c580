#include "core/api/json.h"

#include "core/http/form.h"

namespace dv::api {

const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(key);
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (http::iequals(it.key(), key)) return &*it;
    return nullptr;
}

}  // namespace dv::api
