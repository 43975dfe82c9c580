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
    int64_t accessTokenId = 0;
};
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

AiServiceGroup& svc() { return aiServiceGroup(); }

db::Creator creatorOf(const http::Context& c) {
    auto who = callerOf(c);
    return {who.id, who.username};
}

}  // namespace

void AccessTokenApi::SaveAccessToken(http::Context& c) {
    AccessTokenSaveParams p;
    auto err = api::bodyParser(c, p, "访问 Token");
    p.caller = creatorOf(c);
    api::execute(c, [](AccessTokenSaveParams& v) { return svc().accessTokenService->Save(std::move(v)); }, p, err);
}

void AccessTokenApi::UpdateAccessTokenTags(http::Context& c) {
    AccessTokenTagUpdateParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥标签");
    api::execute(c, [](const AccessTokenTagUpdateParams& v) { return svc().accessTokenService->UpdateTags(v); }, p, err);
}

void AccessTokenApi::ChangeAccessTokenStatus(http::Context& c) {
    StatusChangeParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥状态");
    api::execute(c, [](const StatusChangeParams& v) { return svc().accessTokenService->ChangeStatus(v); }, p, err);
}

void AccessTokenApi::DeleteAccessToken(http::Context& c) {
    api::IdsReq p;
    auto err = api::bodyParser(c, p, "删除访问 Token");
    api::execute(c, [](const api::IdsReq& v) { return svc().accessTokenService->Delete(v.ids); }, p, err);
}

void AccessTokenApi::GetAccessToken(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [](int64_t v) { return svc().accessTokenService->Get(v); }, id, err);
}

void AccessTokenApi::GetRawAccessToken(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [](int64_t v) { return svc().accessTokenService->GetRawToken(v); }, id, err);
}

void AccessTokenApi::ResetAccessToken(http::Context& c) {
    AccessTokenResetParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥重置");
    api::execute(c, [](const AccessTokenResetParams& v) { return svc().accessTokenService->ResetToken(v); }, p, err);
}

void AccessTokenApi::PageAccessToken(http::Context& c) {
    std::optional<AccessTokenPageParams> p;
    auto err = api::bodyParser(c, p, "访问 Token 分页");
    api::execute(c, [](const std::optional<AccessTokenPageParams>& v) { return svc().accessTokenService->Page(v); }, p,
                 err);
}

void AccessTokenApi::StatisticsAccessToken(http::Context& c) {
    std::optional<AccessTokenStatisticsParams> p;
    auto err = api::bodyParser(c, p, "API 密钥统计");
    if (!err) {
        auto who = callerOf(c);
        if (who.apiToken) {
            try {
                svc().accessTokenService->ValidateSession(who.accessTokenId, c.ip());
            } catch (const std::exception& e) {
                return api::failed(c, e.what());
            }
            // A key holder sees exactly its own key, whatever the body asked.
            AccessTokenStatisticsParams own;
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
        c, [](const std::optional<AccessTokenStatisticsParams>& v) { return svc().accessTokenService->Statistics(v); }, p,
        err);
}

void AccessTokenTagApi::SaveAccessTokenTag(http::Context& c) {
    AccessTokenTagSaveParams p;
    auto err = api::bodyParser(c, p.tag, "API 密钥标签");
    p.caller = creatorOf(c);
    api::execute(c, [](AccessTokenTagSaveParams& v) { return svc().accessTokenTagService->Save(std::move(v)); }, p, err);
}

void AccessTokenTagApi::DeleteAccessTokenTag(http::Context& c) {
    api::IdsReq p;
    auto err = api::bodyParser(c, p, "删除 API 密钥标签");
    api::execute(c, [](const api::IdsReq& v) { return svc().accessTokenTagService->Delete(v.ids); }, p, err);
}

void AccessTokenTagApi::ListAccessTokenTag(http::Context& c) {
    api::execute(c, [](int) { return svc().accessTokenTagService->List(); }, 0, std::nullopt);
}

void AccessTokenTagApi::SortAccessTokenTag(http::Context& c) {
    AccessTokenTagSortParams p;
    auto err = api::bodyParserVerify(c, p, "API 密钥标签排序");
    api::execute(c, [](const AccessTokenTagSortParams& v) { return svc().accessTokenTagService->Sort(v); }, p, err);
}

void CallLogApi::PageCallLog(http::Context& c) {
    std::optional<CallLogPageParams> p;
    auto err = api::bodyParser(c, p, "call log page");
    auto who = callerOf(c);
    if (!err && who.apiToken) {
        try {
            svc().accessTokenService->ValidateSession(who.accessTokenId, c.ip());
        } catch (const std::exception& e) {
            return api::failed(c, e.what());
        }
        if (!p) p = CallLogPageParams{};
        p->accessTokenId = who.accessTokenId;
        return api::execute(
            c, [](const std::optional<CallLogPageParams>& v) { return svc().callLogService->PageForAccessToken(v); }, p,
            err);
    }
    api::execute(c, [](const std::optional<CallLogPageParams>& v) { return svc().callLogService->Page(v); }, p, err);
}

void GatewaySummaryHandler(http::Context& c) {
    GatewaySummaryParams p;
    api::ParseError err;
    try {
        if (auto v = c.queryValue("startAt"); v && !v->empty()) p.StartAt = dv::ID::parse(*v).int64();
        if (auto v = c.queryValue("endAt"); v && !v->empty()) p.EndAt = dv::ID::parse(*v).int64();
    } catch (const std::exception& e) {
        err = e.what();
    }
    api::execute(c, [](const GatewaySummaryParams& v) { return gatewaySummary(svc().gatewayService->gatewayRepository(), v); }, p, err);
}

}  // namespace dv::ai
