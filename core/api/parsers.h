#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/api/json.h"
#include "core/api/validate.h"
#include "core/http/context.h"

// The request parsers every handler starts with. Each returns the failure
// text (what the failure envelope shows), or nothing on success:
//
//   void UserApi::get(http::Context& c) {
//       int64_t id = 0;
//       auto err = api::idParser(c, id);
//       api::execute(c, [&](int64_t v) { return service.get(v); }, id, err);
//   }
//
// Bodies decode into a record through its field list (api::Fields in
// core/api/json.h), which also gives the `required` rules.
namespace dv::api {

using ParseError = std::optional<std::string>;

// Signed decimal 64-bit integer; no blanks, no fraction, no overflow.
std::optional<std::int64_t> parseDecimalId(std::string_view text);

// The query parameter "id": "参数ID解析失败" when missing, empty or not a number.
ParseError idParser(const http::Context& ctx, std::int64_t& id);
// Another query parameter: "参数%s解析失败" with its name.
ParseError keyParser(const http::Context& ctx, std::string_view name, std::int64_t& value);

// The body as JSON: JSON when the content type ends in "json", urlencoded
// and multipart forms as an object of text values (a repeated field as a
// list); throws for any other content type or a malformed body.
nlohmann::json decodeBody(const http::Context& ctx);

template <class T>
concept HasValidationRules = requires(const T& t) {
    { validationRules(t) } -> std::convertible_to<Rules>;
};

template <class T>
ParseError bodyParser(const http::Context& ctx, T& dest, std::string_view label) {
    try {
        nlohmann::json body = decodeBody(ctx);
        body.get_to(dest);
        return std::nullopt;
    } catch (...) {
        return std::string(label) + "参数解析失败";
    }
}

// A body that may be JSON null, which leaves `dest` empty (a list served
// with its default paging).
template <class T>
ParseError bodyParser(const http::Context& ctx, std::optional<T>& dest, std::string_view label) {
    try {
        nlohmann::json body = decodeBody(ctx);
        if (!body.is_null()) dest = body.get<T>();
        return std::nullopt;
    } catch (...) {
        return std::string(label) + "参数解析失败";
    }
}

// bodyParser, then the record's `required` rules with `addRules` appending
// more; stops at the first failure.
template <class T>
ParseError bodyParserVerifyAddRules(const http::Context& ctx, T& dest,
                                    const std::function<void(const T&, Rules&)>& addRules, std::string_view label) {
    if (auto err = bodyParser(ctx, dest, label)) return err;
    Rules rules;
    if constexpr (HasValidationRules<T>)
        rules = validationRules(static_cast<const T&>(dest));
    else if constexpr (HasFields<T>)
        rules = T::fields().rules(dest);
    if (addRules) addRules(dest, rules);
    return validate(rules);
}

template <class T>
ParseError bodyParserVerify(const http::Context& ctx, T& dest, std::string_view label) {
    return bodyParserVerifyAddRules<T>(ctx, dest, nullptr, label);
}

// The record's identifier: `ID` of an embedded db::MODEL, else a member `id`.
template <class T>
std::int64_t recordId(const T& d) {
    if constexpr (requires { d.ID; })
        return static_cast<std::int64_t>(d.ID);
    else
        return static_cast<std::int64_t>(d.id);
}

// bodyParserVerify with `required` on the record's identifier, named "ID".
template <class T>
ParseError bodyParserIdVerify(const http::Context& ctx, T& dest, std::string_view label) {
    return bodyParserVerifyAddRules<T>(
        ctx, dest, [](const T& d, Rules& rules) { rules.push_back({"ID", recordId(d)}); }, label);
}

}  // namespace dv::api
