#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http/context.h"

// The envelope of every administration and agent-protocol answer:
// {"code": "1", "data": ..., "msg": "操作成功"}, always the three keys in
// that order. The writers never set the status, so a handler that set one
// first (the public webhooks) keeps it; otherwise it is 200.
namespace dv::api {

inline constexpr std::string_view kCodeFailed = "0";
inline constexpr std::string_view kCodeOk = "1";
inline constexpr std::string_view kCodeTokenExpired = "2";
inline constexpr std::string_view kCodeRefreshFailed = "3";

inline constexpr std::string_view kMsgOk = "操作成功";
inline constexpr std::string_view kMsgTokenExpired = "the token has expired";
inline constexpr std::string_view kMsgRefreshFailed = "长时间未操作超时";

struct Response {
    std::string code;
    nlohmann::ordered_json data;
    std::string msg;
};

// The envelope's JSON text, members in the order code, data, msg. Data is an
// order-keeping value, so answer records keep the member order they were
// written in; a plain nlohmann::json converts with its members by name.
std::string envelope(std::string_view code, const nlohmann::ordered_json& data, std::string_view msg);

void result(http::Context& ctx, std::string_view code, const nlohmann::ordered_json& data, std::string_view msg);
void result(http::Context& ctx, const Response& response);
// Code "1", msg "操作成功".
void ok(http::Context& ctx, const nlohmann::ordered_json& data = nullptr);
// Code "0", data null, the message as msg.
void failed(http::Context& ctx, std::string_view message);
// Code "2", "the token has expired".
void failedExpiredToken(http::Context& ctx);
// Code "3", "长时间未操作超时".
void failedRefresh(http::Context& ctx);

}  // namespace dv::api
