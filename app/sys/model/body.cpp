#include "app/sys/model/body.h"

#include <charconv>

namespace dv::sys {

namespace {
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int64_t parseDecimal(const std::string& s) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (b == e || ec != std::errc() || p != e) throw BodyError("not a decimal");
    return v;
}
}  // namespace

Body::Body(std::string_view text) {
    j_ = nlohmann::json::parse(text, nullptr, false);
    if (!j_.is_object()) throw BodyError("not a JSON object");
}

const nlohmann::json* Body::find(std::string_view name) const {
    // An exact match wins; otherwise the last key that matches without case.
    auto exact = j_.find(std::string(name));
    if (exact != j_.end()) return exact->is_null() ? nullptr : &*exact;
    const nlohmann::json* found = nullptr;
    for (auto it = j_.begin(); it != j_.end(); ++it) {
        if (equalFold(it.key(), name)) found = &it.value();
    }
    return found != nullptr && found->is_null() ? nullptr : found;
}

std::string Body::text(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return "";
    if (!v->is_string()) throw BodyError("not a string");
    return v->get<std::string>();
}

int64_t Body::id(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    if (!v->is_string()) throw BodyError("ID not quoted");
    return parseDecimal(v->get<std::string>());
}

int64_t Body::integer(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    if (!v->is_number_integer()) throw BodyError("not an integer");
    return v->get<int64_t>();
}

int64_t Body::unsignedInt(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0))
        throw BodyError("not an unsigned integer");
    return v->get<int64_t>();
}

int64_t Body::quotedUnsigned(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    if (!v->is_string()) throw BodyError("not a quoted number");
    const int64_t n = parseDecimal(v->get<std::string>());
    if (n < 0) throw BodyError("negative");
    return n;
}

bool Body::boolean(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return false;
    if (!v->is_boolean()) throw BodyError("not a boolean");
    return v->get<bool>();
}

std::vector<int64_t> Body::ids(std::string_view name) const {
    const auto* v = find(name);
    std::vector<int64_t> out;
    if (v == nullptr) return out;
    if (!v->is_array()) throw BodyError("not a list");
    for (const auto& e : *v) {
        if (!e.is_string()) throw BodyError("ID not quoted");
        out.push_back(parseDecimal(e.get<std::string>()));
    }
    return out;
}

bool Body::hasList(std::string_view name) const {
    const auto* v = find(name);
    return v != nullptr && v->is_array();
}

std::string requiredMessage(std::string_view field) { return std::string(field) + " 是必填项"; }

}  // namespace dv::sys
