/*
 * Builds the answer envelope as text and sends it. The short writers pick a code and a message and
 * go through result, which sets the JSON content type before sending; the failure writers carry
 * null data.
 */
#include "core/api/response.h"

namespace dv::api {

namespace {
// Invalid UTF-8 is replaced by U+FFFD; the default handler would throw instead, and no envelope
// would be built.
std::string dump(const nlohmann::ordered_json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

std::string envelope(std::string_view code, const nlohmann::ordered_json& data, std::string_view msg) {
    // Written by hand: the members keep this order whatever the JSON type sorts.
    std::string out = "{\"code\":";
    // Dumping the code as a JSON string adds its quotes and escapes.
    out += dump(nlohmann::ordered_json(std::string(code)));
    out += ",\"data\":";
    out += dump(data);
    out += ",\"msg\":";
    out += dump(nlohmann::ordered_json(std::string(msg)));
    out += '}';
    return out;
}

void result(http::Context& ctx, std::string_view code, const nlohmann::ordered_json& data, std::string_view msg) {
    ctx.setHeader("Content-Type", "application/json");
    ctx.send(envelope(code, data, msg));
}

void result(http::Context& ctx, const Response& r) { result(ctx, r.code, r.data, r.msg); }

void ok(http::Context& ctx, const nlohmann::ordered_json& data) { result(ctx, kCodeOk, data, kMsgOk); }

void failed(http::Context& ctx, std::string_view message) { result(ctx, kCodeFailed, nullptr, message); }

void failedExpiredToken(http::Context& ctx) { result(ctx, kCodeTokenExpired, nullptr, kMsgTokenExpired); }

void failedRefresh(http::Context& ctx) { result(ctx, kCodeRefreshFailed, nullptr, kMsgRefreshFailed); }

}  // namespace dv::api
