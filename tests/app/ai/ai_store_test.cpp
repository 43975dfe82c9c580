/*
 * Checks how AI records look as JSON, how strict the JSON decoder is, how page requests are
 * clamped, and how the store writes to a real database. The first three tests call functions
 * directly and need no database. The AiStoreTest cases are parameterised by database and run on
 * tables that SetUp migrates. They write through the store and mostly read back through the
 * fixture's own handle, so what they check is what was stored.
 */
#include <gtest/gtest.h>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_store.h"
#include "app/ai/service/strict_json.h"
#include "support/db_fixture.h"
#include "test_util.h"

namespace dv {
namespace {

using test::errorOf;

TEST(AiRecordsJson, SecretsAndZeroReferencesStayOut) {
    ai::AccessToken key;
    key.ID = 42;
    key.Token = "enc:v1:secret";
    key.QuotaMicroUsd = 5;
    key.UsedMicroUsd = 6;
    nlohmann::json j = key;
    EXPECT_EQ(j["id"], "42");
    EXPECT_FALSE(j.contains("token"));
    EXPECT_FALSE(j.contains("quotaMicroUsd"));
    EXPECT_FALSE(j.contains("usedMicroUsd"));
    // An empty tag list and a zero channel reference are left out, yet a zero rpm is still
    // written, so omission depends on the field and not just on the value.
    EXPECT_FALSE(j.contains("tagIds"));
    EXPECT_FALSE(j.contains("channelId"));
    EXPECT_EQ(j["rpm"], 0);
    key.TagIds = {7};
    key.ChannelId = 9;
    j = key;
    EXPECT_EQ(j["tagIds"], nlohmann::json({"7"}));
    EXPECT_EQ(j["channelId"], "9");

    ai::Channel c;
    j = c;
    EXPECT_FALSE(j.contains("proxyId"));
    // Unlike the proxy reference above, the provider reference is written even when it is zero.
    EXPECT_EQ(j["providerId"], "0");
    EXPECT_EQ(j["name"], "");
    EXPECT_FALSE(j.contains("id"));
    EXPECT_FALSE(j.contains("deletedAt"));

    ai::AccessTokenTag tag;
    tag.Sort = 3;
    EXPECT_EQ(nlohmann::json(tag)["sort"], 3);

    // Decoding: keys in any letter case; IDs only in their quoted form.
    auto p = nlohmann::json::parse(R"({"NAME":"n","BaseURL":"u","timeoutms":5,"id":"12"})").get<ai::Provider>();
    EXPECT_EQ(p.Name, "n");
    EXPECT_EQ(p.BaseUrl, "u");
    EXPECT_EQ(p.TimeoutMs, 5);
    EXPECT_EQ(p.ID, 12);
    EXPECT_THROW(nlohmann::json::parse(R"({"id":12})").get<ai::Provider>(), std::exception);
}

TEST(StrictJson, OneValueOnly) {
    // A second value gives "unexpected EOF", while text that cannot start a value is named by its
    // first character. Trailing blanks and newlines pass, and blank input gives a plain "EOF".
    EXPECT_EQ(errorOf([] { ai::decodeStrictJSON(R"({"a":1} {"a":2})"); }), "unexpected EOF");
    EXPECT_EQ(errorOf([] { ai::decodeStrictJSON("[1] x"); }), "invalid character 'x' looking for beginning of value");
    EXPECT_EQ(errorOf([] { ai::decodeStrictJSON("{\"a\":1}  \n"); }), "");
    EXPECT_EQ(errorOf([] { ai::decodeStrictJSON("   "); }), "EOF");
    auto v = ai::decodeStrictJSON(R"({"Known":1,"other":2})");
    // Names match in either letter case on both sides: "Known" passes against "known", and "other"
    // passes against "OTHER" below.
    EXPECT_EQ(errorOf([&] { ai::rejectUnknownFields(v, {"known"}); }), "json: unknown field \"other\"");
    EXPECT_EQ(errorOf([&] { ai::rejectUnknownFields(v, {"known", "OTHER"}); }), "");
}

TEST(AiPaging, Bounds) {
    // The values are search count, page and page size: 2 falls to 0, page 0 rises to 1, and size
    // 5000 is cut to 1000.
    db::PageInfo in{2, 0, 5000};
    auto out = ai::pageInfo(&in);
    EXPECT_EQ(out.SearchCount, 0);
    EXPECT_EQ(out.Page, 1);
    EXPECT_EQ(out.PageSize, 1000);
    in = {1, 2000000, -3};
    out = ai::pageInfo(&in);
    EXPECT_EQ(out.SearchCount, 1);
    EXPECT_EQ(out.Page, 1000000);
    // A negative size takes the default of 10, as a null pointer does below, while an oversized
    // one is cut to the maximum.
    EXPECT_EQ(out.PageSize, 10);
    out = ai::pageInfo(nullptr);
    EXPECT_EQ(out.Page, 1);
    EXPECT_EQ(out.PageSize, 10);
}

class AiStoreTest : public test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns only from that function, so
        // without this check migrate would still run.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<ai::Provider, ai::Channel>();
    }
    ai::AIStore store;  // the global handle, as the services use it
};

TEST_P(AiStoreTest, InsertHookFullRowUpdateAndStatusSwitch) {
    ai::Channel c;
    c.ProviderId = 1;
    c.Name = "c";
    // The insert hook turns blank pricing into an empty JSON list, so three spaces are stored as
    // "[]".
    c.ModelPricing = "   ";
    c.Remark = "note";
    c.Weight = 3;
    store.Create(c);
    ASSERT_NE(c.ID, 0);
    auto stored = db().getById<ai::Channel>(c.ID);
    EXPECT_EQ(stored.ModelPricing, "[]");

    // Zero and empty values are written too; the hook does not run.
    ai::Channel update;
    update.ID = c.ID;
    update.ProviderId = 1;
    update.Name = "c2";
    update.CreatedBy = "mallory";
    // Update replaces the row except for its creation fields: Remark goes from "note" to empty and
    // Weight from 3 to 0. A caller must fill in whatever it wants to keep. The other CreatedBy is
    // ignored.
    store.Update(update);
    stored = db().getById<ai::Channel>(c.ID);
    EXPECT_EQ(stored.Name, "c2");
    EXPECT_EQ(stored.Remark, "");
    EXPECT_EQ(stored.ModelPricing, "");
    EXPECT_EQ(stored.Weight, 0);
    EXPECT_EQ(stored.CreatedBy, c.CreatedBy);
    EXPECT_EQ(stored.CreatedAt, c.CreatedAt);

    ai::StatusChangeParams sp{c.ID, 2};
    ai::changeResourceStatus<ai::Channel>(store, "渠道", &sp);
    EXPECT_EQ(db().getById<ai::Channel>(c.ID).Status, 2u);
    sp.Status = 3;
    EXPECT_EQ(errorOf([&] { ai::changeResourceStatus<ai::Channel>(store, "渠道", &sp); }), "状态仅支持启用或禁用");
    // The status is valid here, so the message can come only from the ID check.
    sp = {0, 1};
    EXPECT_EQ(errorOf([&] { ai::changeResourceStatus<ai::Channel>(store, "渠道", &sp); }), "资源 ID 不能为空");
    EXPECT_EQ(errorOf([&] { ai::changeResourceStatus<ai::Channel>(store, "渠道", nullptr); }), "状态参数不能为空");
    store.DeleteByIDs<ai::Channel>({c.ID});
    sp = {c.ID, 1};
    // The label passed in is the start of this message, and a deleted channel counts as not
    // existing.
    EXPECT_EQ(errorOf([&] { ai::changeResourceStatus<ai::Channel>(store, "渠道", &sp); }), "渠道不存在");
    ai::Channel gone;
    EXPECT_EQ(errorOf([&] { store.GetByID(gone, c.ID); }), "record not found");
}

TEST_P(AiStoreTest, TransactionRollsBack) {
    // The exception has to come out of Transaction as well as undo the insert, so the caller
    // learns that nothing was kept.
    EXPECT_THROW(store.Transaction([](ai::AIStore& tx) {
        ai::Provider p;
        p.Name = "p";
        p.Code = "p";
        p.BaseUrl = "https://x";
        tx.Create(p);
        throw Error("stop");
    }),
                 Error);
    EXPECT_EQ(db().query<ai::Provider>().count(), 0);
    store.Transaction([](ai::AIStore& tx) {
        ai::Provider p;
        p.Name = "p";
        p.Code = "p";
        p.BaseUrl = "https://x";
        tx.Create(p);
    });
    EXPECT_EQ(db().query<ai::Provider>().count(), 1);
}

DV_ALL_DATABASES(AiStoreTest);

}  // namespace
}  // namespace dv
