#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/api/parsers.h"
#include "core/api/response.h"

namespace dv::api {

namespace detail {

// The answer's data, members in the order the record writes them (a record
// with only a plain to_json is written with its members by name).
template <class R>
nlohmann::ordered_json toJson(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, nlohmann::ordered_json>) {
        return std::forward<R>(r);
    } else if constexpr (std::is_same_v<D, nlohmann::json>) {
        return nlohmann::ordered_json(r);
    } else if constexpr (IsOptional<D>::value) {
        return r ? toJson(*r) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const D&>) {
        return nlohmann::ordered_json(r);
    } else {
        return nlohmann::ordered_json(nlohmann::json(r));
    }
}
}  // namespace detail

// The step every handler ends with: a parse error answers `failed` without
// calling the operation; otherwise the operation runs once and its error
// (a thrown exception's text) answers `failed`, its result `ok`. A void
// operation answers data null; an empty optional (a list left absent) null.
template <class Op, class P>
void execute(http::Context& ctx, Op&& op, P&& param, const ParseError& parseError) {
    if (parseError) return failed(ctx, *parseError);
    nlohmann::ordered_json data;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Op, P>>) {
            std::forward<Op>(op)(std::forward<P>(param));
        } else {
            data = detail::toJson(std::forward<Op>(op)(std::forward<P>(param)));
        }
    } catch (const std::exception& e) {
        return failed(ctx, e.what());
    }
    ok(ctx, data);
}

}  // namespace dv::api
