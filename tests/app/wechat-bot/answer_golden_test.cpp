// Every answer record of the WeChat bot, as an answer's data carries it,
// compared with the golden files: the member order is part of the interface.
#include <gtest/gtest.h>

#include "app/apps/wechat-bot/model/response/wechat_bot_responses.h"
#include "core/api/execute.h"
#include "support/golden.h"

namespace dv::wechat {
namespace {

// Fills one bot and one message with fixed values, wraps them in the five answer records and pairs
// each record's JSON with the name of a golden file for expectGoldenCases to compare. Both
// builders set plain constants, so the output is the same on each run. A renamed, added or
// reordered JSON member therefore shows up as a mismatch.
Bot bot() {
    Bot b;
    b.ID = 501;
    b.CreatedId = 1;
    b.CreatedBy = "admin";
    b.CreatedAt = 1700000000000;
    b.UpdatedBy = "admin";
    b.UpdatedAt = 1700000000500;
    b.Name = "Ops bot";
    b.BotID = "bot@im.bot";
    // Secret members get telltale text, so a leak into the answer would stand out in the
    // comparison.
    b.BotToken = "never-shown";
    b.WebhookKey = "0123456789abcdef0123456789abcdef";
    b.WebhookSecret = "never-shown-either";
    b.BaseURL = "https://ilink.example.com";
    b.ILinkUserID = "owner@im.wechat";
    b.Status = "ONLINE";
    b.Enabled = true;
    b.SyncBuf = "cursor-never-shown";
    b.LastError = "last failure";
    b.MessageCount = 7;
    b.LastMessageAt = 1700000001000;
    b.ConnectedAt = 1700000002000;
    return b;
}

Message message() {
    Message m;
    m.ID = 601;
    m.CreatedAt = 1700000003000;
    m.UpdatedAt = 1700000003000;
    // Equals the ID that bot() sets, as in a real pair of rows.
    m.BotRecordID = 501;
    m.ExternalMessageID = "client-1";
    m.Direction = "outbound";
    m.UserID = "user@im.wechat";
    m.Content = "build passed";
    m.ContentType = "text";
    m.SessionID = "session";
    m.GroupID = "group";
    m.OccurredAt = 1700000003000;
    return m;
}

TEST(WechatBotAnswers, MemberOrderMatchesTheGoldenFiles) {
    // Each case is a lambda, so its record is built when the helper calls it. The braces fill
    // members by position: changing a struct's order also changes which value lands where.
    test::expectGoldenCases(__FILE__, {
        {"bind_start_result.json", [] { return api::detail::toJson(BindStartResult{"session-1", "https://qr.example"}); }},
        {"bind_status_result.json",
         [] { return api::detail::toJson(BindStatusResult{"confirmed", "https://qr.example", bot()}); }},
        {"contact_result.json",
         [] { return api::detail::toJson(ContactResult{701, "user@im.wechat", "hi", 3, 1700000004000, true}); }},
        {"webhook_credentials_result.json",
         [] { return api::detail::toJson(WebhookCredentialsResult{"https://dv.example/v1/apps/wechat-bot/webhook/k", "s3cret"}); }},
        {"webhook_push_result.json", [] { return api::detail::toJson(WebhookPushResult{message()}); }},
    });
}

}  // namespace
}  // namespace dv::wechat
