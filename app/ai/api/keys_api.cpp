/*
 * Handles requests for access keys, their tags, call logs and the gateway summary. Parse errors
 * are carried in err to api::execute, not answered on the spot. The token claims supply the
 * creator for saves and also narrow two reads: for statistics and call logs, an api_token session
 * is validated first and then confined to its own key.
 */
#include "app/ai/api/keys_api.h"

#include <optional>

#include "app/ai/model/request/ai_requests.h"
#include "app/ai/model/request/keys_requests.h"
#include "app/ai/service/ai_service_group.h"
#include "core/api/execute.h"
#include "core/api/json.h"
#include "core/api/parsers.h"
#include "core/error.h"
#include "middleware/auth.h"
#include "middleware/jwt.h"
#include "toolkit/snowflake/snowflake.h"

namespace dv::ai {

namespace {

// The signed-in caller, as the token check left it.
struct Caller {
    int64_t id = 0;
    std::string username;
    bool apiToken = false;  // an "api_token" session of a key holder
    // Read only when apiToken is set.
    int64_t accessTokenId = 0;
};
// Without claims the defaults come back: id 0, an empty name and apiToken false. The name is
// copied, so the result does not depend on the claims staying alive.
Caller callerOf(const http::Context& c) {
    Caller who;
    if (const auto* claims = middleware::GetTokenClaims(c)) {
        who.id = claims->id;
        who.username = claims->username;
        who.apiToken = claims->loginType == middleware::kLoginApiToken;
        who.accessTokenId = claims->accessTokenId;
    }
    return who;
}

// Always yields a creator, with id 0 and an empty name when there are no claims.
db::Creator creatorOf(const http::Context& c) {
    auto who = callerOf(c);
    return {who.id, who.username};
}

}  // namespace

void AccessTokenApi::SaveAccessToken(http::Context& c) const {
    AccessTokenSaveParams p;
    auto err = api::bodyParser(c, p, "访问 Token");
    // Set after the parse, so the identity from the claims replaces whatever the parser left
    // there.
    p.caller = creatorOf(c);
    // The lambda takes a non-const reference so that it can move the parameters into Save; p must
    // not be read after this call.
    api::execute(c, [&](AccessTokenSaveParams& v) { return service->Save(std::move(v)); }, p, err);
}

void AccessTokenApi::UpdateAccessTokenTags(http::Context& c) const {
    AccessTokenTagUpdateParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥标签");
    api::execute(c, [&](const AccessTokenTagUpdateParams& v) { return service->UpdateTags(v); }, p, err);
}

void AccessTokenApi::ChangeAccessTokenStatus(http::Context& c) const {
    StatusChangeParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥状态");
    api::execute(c, [&](const StatusChangeParams& v) { return service->ChangeStatus(v); }, p, err);
}

void AccessTokenApi::DeleteAccessToken(http::Context& c) const {
    api::IdsReq p;
    auto err = api::bodyParser(c, p, "删除访问 Token");
    api::execute(c, [&](const api::IdsReq& v) { return service->Delete(v.ids); }, p, err);
}

void AccessTokenApi::GetAccessToken(http::Context& c) const {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [&](int64_t v) { return service->Get(v); }, id, err);
}

// The token column is marked Emit::Never in AccessToken::table(), so a record's own JSON leaves it
// out. The raw value therefore has this separate route.
void AccessTokenApi::GetRawAccessToken(http::Context& c) const {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [&](int64_t v) { return service->GetRawToken(v); }, id, err);
}

void AccessTokenApi::ResetAccessToken(http::Context& c) const {
    AccessTokenResetParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥重置");
    api::execute(c, [&](const AccessTokenResetParams& v) { return service->ResetToken(v); }, p, err);
}

void AccessTokenApi::PageAccessToken(http::Context& c) const {
    // The optional lets the service tell a filter that was not given from one holding default
    // values.
    std::optional<AccessTokenPageParams> p;
    auto err = api::bodyParser(c, p, "访问 Token 分页");
    api::execute(c, [&](const std::optional<AccessTokenPageParams>& v) { return service->Page(v); }, p,
                 err);
}

void AccessTokenApi::StatisticsAccessToken(http::Context& c) const {
    std::optional<AccessTokenStatisticsParams> p;
    auto err = api::bodyParser(c, p, "API 密钥统计");
    // After a failed parse the narrowing is skipped and err goes straight to execute.
    if (!err) {
        auto who = callerOf(c);
        if (who.apiToken) {
            try {
                // Refusal arrives as an exception, so this must run before any statistics are
                // read.
                service->ValidateSession(who.accessTokenId, c.ip());
            } catch (const std::exception& e) {
                // Returning here keeps execute from writing a second answer.
                return api::failed(c, e.what());
            }
            // A key holder sees exactly its own key, whatever the body asked.
            AccessTokenStatisticsParams own;
            // Only the time range survives from the request. If the holder of key 5 asks for key
            // 7, page 3 with 50 rows, the service sees key 5, page 1, size 1. Starting from a
            // fresh object also drops any other filter field, including ones added to the type
            // later.
            if (p) {
                own.startAt = p->startAt;
                own.endAt = p->endAt;
            }
            own.accessTokenId = who.accessTokenId;
            own.page.Page = 1;
            own.page.PageSize = 1;
            p = own;
        }
    }
    api::execute(
        c, [&](const std::optional<AccessTokenStatisticsParams>& v) { return service->Statistics(v); }, p,
        err);
}

void AccessTokenTagApi::SaveAccessTokenTag(http::Context& c) const {
    AccessTokenTagSaveParams p;
    // Only the tag part is parsed from the body, so the body cannot reach p.caller.
    auto err = api::bodyParser(c, p.tag, "API 密钥标签");
    p.caller = creatorOf(c);
    api::execute(c, [&](AccessTokenTagSaveParams& v) { return service->Save(std::move(v)); }, p, err);
}

void AccessTokenTagApi::DeleteAccessTokenTag(http::Context& c) const {
    api::IdsReq p;
    auto err = api::bodyParser(c, p, "删除 API 密钥标签");
    api::execute(c, [&](const api::IdsReq& v) { return service->Delete(v.ids); }, p, err);
}

void AccessTokenTagApi::ListAccessTokenTag(http::Context& c) const {
    api::execute(c, [&](int) { return service->List(); }, 0, std::nullopt);
}

void AccessTokenTagApi::SortAccessTokenTag(http::Context& c) const {
    AccessTokenTagSortParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥标签排序");
    api::execute(c, [&](const AccessTokenTagSortParams& v) { return service->Sort(v); }, p, err);
}

void CallLogApi::PageCallLog(http::Context& c) const {
    std::optional<CallLogPageParams> p;
    auto err = api::bodyParser(c, p, "call log page");
    auto who = callerOf(c);
    if (!err && who.apiToken) {
        try {
            accessTokens->ValidateSession(who.accessTokenId, c.ip());
        } catch (const std::exception& e) {
            return api::failed(c, e.what());
        }
        // A missing filter becomes a default one, so there is an object to carry the key id.
        // Unlike the statistics handler, this keeps the other fields as sent and overwrites just
        // the key.
        if (!p) p = CallLogPageParams{};
        p->accessTokenId = who.accessTokenId;
        // Key holders go through PageForAccessToken, other callers through Page below; the return
        // keeps the two apart.
        return api::execute(
            c, [&](const std::optional<CallLogPageParams>& v) { return service->PageForAccessToken(v); }, p,
            err);
    }
    api::execute(c, [&](const std::optional<CallLogPageParams>& v) { return service->Page(v); }, p, err);
}

void GatewayApi::GatewaySummary(http::Context& c) const {
    GatewaySummaryParams p;
    // Filled by hand because these values come from the query string, not from a body parser. It
    // starts out empty, meaning no error.
    api::ParseError err;
    try {
        // Each bound is optional: a missing or empty value leaves the default in p. A throw from
        // the first parse skips the second, and its text becomes the parse error.
        if (auto v = c.queryValue("startAt"); v && !v->empty()) p.StartAt = dv::ID::parse(*v).int64();
        if (auto v = c.queryValue("endAt"); v && !v->empty()) p.EndAt = dv::ID::parse(*v).int64();
    } catch (const std::exception& e) {
        err = e.what();
    }
    // The summary is a free function over the gateway service's repository, not a method of the
    // service.
    api::execute(c, [&](const GatewaySummaryParams& v) { return gatewaySummary(service->gatewayRepository(), v); }, p, err);
}

}  // namespace dv::ai
