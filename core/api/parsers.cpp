/*
 * Turns request text into typed values: ids go through one strict decimal parser, bodies become
 * JSON whichever accepted form they arrive in. Query failures come back as text, while decodeBody
 * throws and the bodyParser templates turn that into text too.
 */
#include "core/api/parsers.h"

#include <charconv>

#include "core/error.h"
#include "core/http/form.h"

namespace dv::api {

std::optional<std::int64_t> parseDecimalId(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // from_chars accepts no plus sign, hence the removal above; a bare "+" is empty by now.
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // The end check refuses trailing text: "12a" yields 12 but stops at the "a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

ParseError idParser(const http::Context& ctx, std::int64_t& id) {
    auto v = parseDecimalId(ctx.query("id"));
    if (!v) return std::string("参数ID解析失败");
    id = *v;
    return std::nullopt;
}

ParseError keyParser(const http::Context& ctx, std::string_view name, std::int64_t& value) {
    auto v = parseDecimalId(ctx.query(name));
    if (!v) return "参数" + std::string(name) + "解析失败";
    value = *v;
    return std::nullopt;
}

nlohmann::json decodeBody(const http::Context& ctx) {
    std::string type = http::mediaType(ctx.contentType());
    if (type.size() >= 4 && type.ends_with("json")) {
        nlohmann::json out;
        if (!http::parseJson(ctx.body(), out)) throw Error("malformed JSON", 400);
        return out;
    }
    if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : ctx.form().values) {
            auto it = out.find(k);
            if (it == out.end()) {
                out[k] = v;
            } else {
                // For a=1&a=2 the text "1" first becomes ["1"], then ["1","2"].
                if (!it->is_array()) *it = nlohmann::json::array({*it});
                it->push_back(v);
            }
        }
        return out;
    }
    throw Error("unsupported content type", 415);
}

}  // namespace dv::api
