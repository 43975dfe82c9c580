/*
 * Tests how access keys and their tags are created, changed, listed and deleted through their
 * services. The fixture first stores a provider, a channel and an account directly, so that keys
 * have a channel to belong to. Tests then save through the services and look up IDs by name,
 * because a save does not return them. Key texts come from the result of a create or reset and are
 * tried with Authenticate, while direct reads show the stored form and the counters.
 */
#include <gtest/gtest.h>

#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/keys/access_token_tag_service.h"
#include "keys_support.h"

namespace ai = dv::ai;
using dv::test::errorOf;

namespace {

class KeysAdmin : public dv::test::KeysDbTest {
protected:
    void SetUp() override {
        KeysDbTest::SetUp();
        if (IsSkipped()) return;
        ai::Provider p;
        p.Name = "OpenAI", p.Code = "openai", p.BaseUrl = "https://api.example.com";
        db().create(p);
        ai::Channel ch;
        // create has filled in p.ID by now, so the provider must be stored before the channel, and
        // the channel before the account.
        ch.Name = "main", ch.ProviderId = p.ID;
        db().create(ch);
        channelId = ch.ID;
        ai::ChannelAccount acc;
        acc.ChannelId = ch.ID, acc.Name = "acc", acc.Models = "{\"*\":\"gpt-4o\"}";
        db().create(acc);
        tags = std::make_unique<ai::AccessTokenTagService>();
    }

    ai::AccessTokenSaveResult create(const std::string& name, std::optional<std::vector<int64_t>> tagIds = {}) {
        ai::AccessTokenSaveParams p;
        p.caller = {7, "admin"};
        p.token.Name = name;
        p.token.ChannelId = channelId;
        p.token.Models = "gpt-4o";
        // An absent list leaves tagIdsGiven false, and Save then keeps the links a key already
        // has. A list that is given sets the flag, even when it is empty.
        if (tagIds) p.token.TagIds = *tagIds, p.tagIdsGiven = true;
        return service->Save(p);
    }
    int64_t idOf(const std::string& name) {
        return db().query<ai::AccessToken>().where("name = ?", name).first().ID;
    }
    // A sort of 0 asks for the next free place: after a tag with sort 5, the new one gets 6.
    int64_t tag(const std::string& name, int64_t sort = 0) {
        ai::AccessTokenTagSaveParams p;
        p.caller = {7, "admin"};
        p.tag.Name = name;
        p.tag.Sort = sort;
        tags->Save(p);
        return db().query<ai::AccessTokenTag>().where("name = ?", name).first().ID;
    }

    int64_t channelId = 0;
    std::unique_ptr<ai::AccessTokenTagService> tags;
};

TEST_P(KeysAdmin, CreateAnswersTheKeyOnceAndKeepsUsage) {
    ai::AccessTokenSaveParams p;
    p.caller = {7, "admin"};
    // Save tidies these inputs instead of refusing them: the name becomes "ci", the blank and
    // repeated models go, an Rpm of -5 becomes 60 and status 7 becomes 1.
    p.token.Name = "  ci  ";
    p.token.ChannelId = channelId;
    p.token.Models = " gpt-4o, ,gpt-4o ";
    p.token.Rpm = -5;
    p.token.Status = 7;
    // Counters and spend in the body are ignored on creation, so both are stored as 0.
    p.token.SuccessCount = 5;
    p.token.UsedAmount = 3;
    // The quota is stored in millionths, so 1.25 becomes 1250000.
    p.token.QuotaAmount = 1.25;
    auto saved = service->Save(p);
    ASSERT_TRUE(saved.success);
    ASSERT_EQ(saved.token.size(), 46u);
    const int64_t id = idOf("ci");
    auto k = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(k.Models, "gpt-4o");
    EXPECT_EQ(k.Rpm, 60);
    EXPECT_EQ(k.Status, 1u);
    EXPECT_EQ(k.SuccessCount, 0);
    EXPECT_EQ(k.UsedAmount, 0);
    EXPECT_EQ(k.QuotaMicroUsd, 1250000);
    EXPECT_EQ(k.CreatedBy, "admin");
    // A rule left empty is stored as a complete JSON rule that is switched off.
    EXPECT_EQ(k.IpRule, "{\"enabled\":false,\"whitelist\":[],\"blacklist\":[]}");
    EXPECT_TRUE(k.Token.rfind("enc:v1:", 0) == 0);

    auto shown = nlohmann::json(service->Get(id));
    EXPECT_FALSE(shown.contains("token"));
    // The row holds only the sealed text and Get leaves it out of its JSON, so the plain key is
    // asked for separately.
    EXPECT_EQ(service->GetRawToken(id).token, saved.token);
    EXPECT_EQ(service->Authenticate(saved.token, "1.1.1.1").ID, id);

    // An update keeps the text, the counters and the spend whatever the body says.
    repo->RecordAccessTokenUsage({id, true, 1, 1, 0, 0, 0, 2000000, 5});
    ai::AccessTokenSaveParams edit;
    // The record from Get carries the ID, which makes this Save an update. The 99 and 50 set below
    // are dropped, and the row keeps the 1 success and 2000000 of the recorded usage.
    edit.token = service->Get(id);
    edit.token.SuccessCount = 99;
    edit.token.UsedAmount = 50;
    edit.token.Remark = "edited";
    auto res = service->Save(edit);
    EXPECT_TRUE(res.token.empty());
    k = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(k.SuccessCount, 1);
    EXPECT_EQ(k.UsedMicroUsd, 2000000);
    EXPECT_EQ(k.Remark, "edited");
    EXPECT_EQ(service->Authenticate(saved.token, "1.1.1.1").ID, id);
    // The token field is missing from the JSON of an update, not present as an empty string.
    EXPECT_EQ(nlohmann::json(service->Save(edit)).dump(), "{\"success\":true}");
}

TEST_P(KeysAdmin, ResetRawAndErrors) {
    auto first = create("k").token;
    const int64_t id = idOf("k");
    // A reset changes the text but not the row: the ID stays the same, and the first text stops
    // working.
    auto second = service->ResetToken({id}).token;
    EXPECT_NE(first, second);
    EXPECT_EQ(errorOf([&] { service->Authenticate(first, "1.1.1.1"); }), ai::kTokenInvalid);
    EXPECT_EQ(service->Authenticate(second, "1.1.1.1").ID, id);
    EXPECT_EQ(errorOf([&] { service->ResetToken({0}); }), "请选择要重置的 API 密钥");
    // An ID of 0 is refused as invalid, while 12345 is well formed and fails only because no such
    // row is found.
    EXPECT_EQ(errorOf([&] { service->GetRawToken(0); }), "API 密钥 ID 无效");
    EXPECT_EQ(errorOf([&] { service->GetRawToken(12345); }), "record not found");
    // Each call has one fault: a known ID with a bad status, then an unknown ID with a good one.
    EXPECT_EQ(errorOf([&] { service->ChangeStatus({id, 3}); }), "状态仅支持启用或禁用");
    EXPECT_EQ(errorOf([&] { service->ChangeStatus({12345, 2}); }), "API 密钥不存在");
    // This key is stored as a hash only, so its text cannot be recovered.
    const int64_t legacy = addKey("sk-plain", 1, 0, "legacy", false);
    EXPECT_EQ(errorOf([&] { service->GetRawToken(legacy); }), "该 API 密钥仅保存了不可恢复的哈希，请重新创建密钥");

    // A second service on the same database and index, but with an empty master key. A reset must
    // seal the new text and so names the missing setting, while Authenticate gives only its
    // general refusal.
    ai::AccessTokenService noKey(std::make_shared<ai::AesCredentialVault>([] { return std::string(); }),
                                 ai::globalDatabase, index.get());
    EXPECT_EQ(errorOf([&] { noKey.ResetToken({id}); }), "DORVEX_AI_ENCRYPTION_KEY is required");
    EXPECT_EQ(errorOf([&] { noKey.Authenticate(second, "1.1.1.1"); }), ai::kTokenInvalid);
}

TEST_P(KeysAdmin, TagsOfKeysAndTheirOrder) {
    // The three calls run from left to right, so beta and VIP take sorts 6 and 7 after alpha's 5.
    const int64_t a = tag("alpha", 5), b = tag("beta"), vip = tag("VIP");
    EXPECT_EQ(db().getById<ai::AccessTokenTag>(b).Sort, 6);
    // Tag names are compared without regard to case, so "vip" collides with "VIP".
    EXPECT_EQ(errorOf([&] { tag("vip"); }), "标签名称已存在");
    // The 0 and the repeated vip are dropped, which leaves two links.
    create("k1", std::vector<int64_t>{0, vip, vip, a});
    create("k2", std::vector<int64_t>{b});
    create("k3");
    const int64_t k1 = idOf("k1");
    auto got = service->Get(k1).TagIds;
    std::sort(got.begin(), got.end());
    auto want = std::vector<int64_t>{vip, a};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // A save without tagIds keeps them; the page lists them in tag order.
    ai::AccessTokenSaveParams edit;
    edit.token = service->Get(k1);
    // Clearing the list is not enough to remove the tags, because tagIdsGiven is still false.
    edit.token.TagIds.clear();
    service->Save(edit);
    auto page = service->Page(std::nullopt);
    EXPECT_EQ(page.Total, 3);
    ASSERT_EQ(page.Records.size(), 3u);
    for (const auto& r : page.Records) {
        if (r.token.ID != k1) continue;
        ASSERT_TRUE(r.tags);
        ASSERT_EQ(r.tags->size(), 2u);
        EXPECT_EQ((*r.tags)[0].Name, "alpha");  // sort 5 before sort 7
        EXPECT_EQ(r.channelName, "main");
        EXPECT_EQ(r.providerName, "OpenAI");
        auto j = nlohmann::json(r);
        EXPECT_FALSE(j.contains("token"));
        EXPECT_EQ(j["tagIds"].size(), 2u);
    }

    ai::AccessTokenPageParams byTag;
    // The keyword is trimmed and also matched against tag names, so "alp" finds k1 through alpha
    // although its own name does not contain it.
    byTag.keyword = " alp ";
    auto found = service->Page(byTag);
    ASSERT_EQ(found.Total, 1);
    EXPECT_EQ(found.Records[0].token.ID, k1);
    byTag.keyword = "a";  // alpha, beta, VIP's keys, each once
    EXPECT_EQ(service->Page(byTag).Total, 3);

    EXPECT_EQ(errorOf([&] { service->UpdateTags({k1, std::vector<int64_t>{424242}}); }), "API 密钥关联的标签不存在");
    // Here an absent list removes the tags, the opposite of a Save without them.
    service->UpdateTags({k1, std::nullopt});
    EXPECT_TRUE(service->Get(k1).TagIds.empty());

    // Sorting needs the whole list; deleting a tag unlinks it everywhere.
    EXPECT_EQ(errorOf([&] { tags->Sort({{a, b}}); }), "请提交完整的标签排序");
    // This list has the right length of three, so only the check for repeats can catch it.
    EXPECT_EQ(errorOf([&] { tags->Sort({{a, a, b}}); }), "标签排序包含重复项");
    // Places in the list become the sort values, counted from 1: vip gets 1, b gets 2 and a gets
    // 3.
    tags->Sort({{vip, b, a}});
    auto list = tags->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "VIP");
    EXPECT_EQ(list[2].Sort, 3);
    tags->Delete({b});
    EXPECT_EQ(db().query<ai::AccessTokenTagRelation>().where("tag_id = ?", b).count(), 0);
    // unscoped lifts the soft-delete filter, so a count of 0 means the row is gone and not merely
    // marked as deleted.
    EXPECT_EQ(db().query<ai::AccessTokenTag>().unscoped().where("id = ?", b).count(), 0);
    // The same list was accepted before b was deleted, so a stale one gets its own message asking
    // for a reload.
    EXPECT_EQ(errorOf([&] { tags->Sort({{vip, b, a}}); }), "标签排序数据已变化，请刷新后重试");

    service->Delete({idOf("k2")});
    EXPECT_EQ(service->Page(std::nullopt).Total, 2);
    EXPECT_EQ(errorOf([&] { service->Delete({}); }), "请选择要删除的访问 Token");
    // One 0 among valid IDs is enough to refuse the batch.
    EXPECT_EQ(errorOf([&] { service->Delete({k1, 0}); }), "批量操作包含无效 ID");
}

TEST_P(KeysAdmin, SaveRefusesBrokenKeys) {
    ai::AccessTokenSaveParams p;
    p.token.Name = "bad";
    p.token.ChannelId = channelId;
    p.token.Models = "gpt-4o";
    p.token.IpRule = "{\"enabled\":true}";
    EXPECT_EQ(errorOf([&] { service->Save(p); }), "API 密钥启用 IP 限制时白名单和黑名单不能同时为空");
    // Each broken field is reset before the next is tried, so every message comes from one fault
    // alone.
    p.token.IpRule = "";
    p.token.RateLimitRule = "{\"dayAmount\":-1}";
    EXPECT_EQ(errorOf([&] { service->Save(p); }), "API 密钥日限额不能为负数、NaN 或无穷大");
    p.token.RateLimitRule = "";
    p.token.ChannelId = 0;
    EXPECT_EQ(errorOf([&] { service->Save(p); }), "API 密钥关联渠道不能为空");
    // None of the three refusals left a row behind.
    EXPECT_EQ(db().query<ai::AccessToken>().count(), 0);
}

DV_ALL_DATABASES(KeysAdmin);

}  // namespace
