/*
 * Sends save, delete, status, get and page requests for channels and their accounts, then compares
 * the reply with the row left in the database. Most tests build a chain of provider, channel and
 * account, because an account is checked against its channel and, through it, against the
 * provider's model list. An invalidation counter read before and after shows whether a request
 * touched the cached routes. Where a state cannot be reached through the endpoints, such as a
 * channel without its provider, the rows are changed directly in the database. Clearing the shared
 * master key partway through a test switches sealing off for the requests that follow.
 */
#include "../gateway_admin_support.h"

namespace dv::test {
namespace {

using nlohmann::json;

// The suites add nothing to the base fixture; separate classes give each resource its own suite
// name for TEST_P and for the instantiation at the end.
class ChannelHttpTest : public GatewayAdminTest {};
class ChannelAccountHttpTest : public GatewayAdminTest {};

TEST_P(ChannelHttpTest, SaveNormalisesAndChecksReferences) {
    int64_t provider = makeProvider("prov", "gpt-4o,gpt-4o-mini");
    uint64_t before = invalidations();
    // Zero weight, zero multiplier and blank pricing count as "not set" and are stored as 1, 1 and
    // an empty JSON array rather than refused.
    int64_t id = makeChannel(provider, "main", {{"weight", 0}, {"costMultiplier", 0}, {"modelPricing", "  "}});
    EXPECT_EQ(invalidations(), before + 1);
    auto c = only<ai::Channel>();
    EXPECT_EQ(c.Weight, 1);
    EXPECT_EQ(c.CostMultiplier, 1);
    EXPECT_EQ(c.ModelPricing, "[]");
    EXPECT_EQ(c.Status, 1u);
    EXPECT_EQ(c.ProxyId, 0);
    // A channel without a proxy stores 0, and the reply drops the field instead of sending a zero
    // ID.
    EXPECT_FALSE(getPath("channel/get?id=" + idText(id)).data.contains("proxyId"));

    // A negative multiplier also falls back to 1. Neither pricing entry names a unit, so the save
    // has to pick one from the amounts: 2.5 is stored as perMillion, 0.000002 as perToken.
    saveOk("channel", {{"id", idText(id)}, {"providerId", idText(provider)}, {"name", "main"}, {"status", 2},
                       {"costMultiplier", -3},
                       {"modelPricing", R"([{"model":"gpt-4o","inputPricePerMTokens":2.5,"outputPricePerMTokens":10},)"
                                        R"({"model":"*","inputPricePerMTokens":0.000002}])"}});
    c = only<ai::Channel>();
    EXPECT_EQ(c.Status, 2u);
    EXPECT_EQ(c.CostMultiplier, 1);
    // Compared as text, so the order of the fields, the zeros filled in for missing prices and the
    // number format are part of what is checked.
    EXPECT_EQ(c.ModelPricing,
              R"([{"model":"gpt-4o","tokenPriceUnit":"perMillion","inputPricePerMTokens":2.5,"outputPricePerMTokens":10,)"
              R"("cacheReadPricePerMTokens":0,"cacheWritePricePerMTokens":0,"inputImagePricePerImage":0,)"
              R"("outputImagePricePerImage":0,"inputImagePricePerMTokens":0,"outputImagePricePerMTokens":0},)"
              R"({"model":"*","tokenPriceUnit":"perToken","inputPricePerMTokens":0.000002,"outputPricePerMTokens":0,)"
              R"("cacheReadPricePerMTokens":0,"cacheWritePricePerMTokens":0,"inputImagePricePerImage":0,)"
              R"("outputImagePricePerImage":0,"inputImagePricePerMTokens":0,"outputImagePricePerMTokens":0}])");
    // A save without a status enables the channel again.
    saveOk("channel", {{"id", idText(id)}, {"providerId", idText(provider)}, {"name", "main"}});
    EXPECT_EQ(only<ai::Channel>().Status, 1u);

    before = invalidations();
    json base = {{"providerId", idText(provider)}, {"name", "x"}};
    // Lays the given fields over a minimal valid channel, so each refusal comes from the
    // overridden field. There is no id in the base, which makes these requests creates.
    auto with = [&](json extra) {
        json b = base;
        for (auto& [k, v] : extra.items()) b[k] = v;
        return refusal("channel/save", b);
    };
    // Values just past a limit: the weight may reach 10000 and the multiplier 1000. The last save
    // of this test uses exactly 1000 and is accepted.
    EXPECT_EQ(with({{"weight", 10001}}), "渠道权重必须在 1 到 10000 之间");
    EXPECT_EQ(with({{"costMultiplier", 1000.5}}), "渠道成本倍率不能超过 1000");
    EXPECT_EQ(with({{"rpm", -1}}), "渠道 RPM 和 TPM 不能为负数");
    EXPECT_EQ(with({{"providerId", "777"}}), "渠道关联的供应商不存在");
    EXPECT_EQ(with({{"proxyId", "777"}}), "渠道关联的代理不存在");
    EXPECT_EQ(with({{"modelPricing", R"([{"model":"claude"}])"}}), "计价模型 claude 不在供应商支持模型中");
    EXPECT_EQ(with({{"modelPricing", "{"}}), "模型计价配置不是有效 JSON");
    // "a" is not one of the provider's models either, yet the duplicate is what gets reported, so
    // duplicates are looked for before the provider's list is consulted.
    EXPECT_EQ(with({{"modelPricing", R"([{"model":"a"},{"model":"a"}])"}}), "计价模型不能重复");
    EXPECT_EQ(with({{"name", " "}}), "渠道供应商和名称不能为空");
    // None of the refused saves may have invalidated anything.
    EXPECT_EQ(invalidations(), before);
    // The "*" entry is accepted although the provider does not list it; it is exempt from the
    // check that refused "claude" above.
    saveOk("channel", {{"providerId", idText(provider)}, {"name", "wide"}, {"costMultiplier", 1000},
                       {"modelPricing", R"([{"model":"*","inputPricePerMTokens":1}])"}});
}

TEST_P(ChannelHttpTest, DeleteRefusedWhileAccountsOrKeysRemain) {
    int64_t provider = makeProvider("p");
    int64_t ch = makeChannel(provider, "c");
    int64_t acc = makeAccount(ch, "acc", "sk-1");
    // Disabling the account is not enough to free the channel; the account must be deleted first.
    EXPECT_EQ(post("channel-account/change-status", {{"id", idText(acc)}, {"status", 2}}).code, "1");
    EXPECT_EQ(refusal("channel/delete", {{"ids", {idText(ch)}}}), "渠道仍有关联账户，不能删除");
    EXPECT_EQ(post("channel-account/delete", {{"ids", {idText(acc)}}}).code, "1");
    // The key is written straight to the database. Status 2 shows that, as with accounts, a key
    // that is not enabled still holds its channel.
    ai::AccessToken key;
    key.ChannelId = ch;
    key.Name = "k";
    key.Token = "enc:v1:x";
    key.Status = 2;
    db().create(key);
    EXPECT_EQ(refusal("channel/delete", {{"ids", {idText(ch)}}}), "渠道仍有关联 API 密钥，不能删除");
    db().deleteByIds<ai::AccessToken>({key.ID});
    // Read after the refusals and the account deletion, so the difference of one belongs to the
    // channel deletion alone.
    uint64_t before = invalidations();
    EXPECT_EQ(post("channel/delete", {{"ids", {idText(ch)}}}).code, "1");
    EXPECT_EQ(invalidations(), before + 1);
    EXPECT_EQ(refusal("channel/delete", json::object()), "请选择要删除的渠道");
    // Once deleted, the channel is unknown to later requests, even though its ID was valid a
    // moment ago.
    EXPECT_EQ(refusal("channel/change-status", {{"id", idText(ch)}, {"status", 1}}), "渠道不存在");
}

TEST_P(ChannelHttpTest, PageShowsNamesAndModels) {
    int64_t p1 = makeProvider("p1", "m1, m2");
    int64_t p2 = makeProvider("p2");
    saveOk("proxy", {{"name", "px"}, {"host", "10.0.0.1"}, {"port", 3128}});
    int64_t proxy = only<ai::Proxy>().ID;
    int64_t c1 = makeChannel(p1, "c1", {{"priority", 5}, {"proxyId", idText(proxy)}});
    int64_t c2 = makeChannel(p2, "c2");
    // The keys of the mapping are the names offered to callers, the values the provider's own
    // models. The three accounts of c1 differ so that the page has to merge them: two named
    // models, a wildcard and a disabled account.
    makeAccount(c1, "a1", "k1", R"({"b":"m1","a":"m2"})");
    makeAccount(c1, "a2", "k2", "*");
    int64_t off = makeAccount(c1, "a3", "k3", R"({"zzz":"m1"})");
    EXPECT_EQ(post("channel-account/change-status", {{"id", idText(off)}, {"status", 2}}).code, "1");

    auto page = post("channel/page", json::object());
    ASSERT_EQ(page.code, "1") << page.raw;
    ASSERT_EQ(page.data["total"], 2);
    auto first = page.data["records"][0];  // highest priority first
    EXPECT_EQ(first["id"], idText(c1));
    EXPECT_EQ(first["providerName"], "p1");
    EXPECT_EQ(first["proxyName"], "px");
    // Union of the mapping keys of the enabled accounts, sorted: "*" sorts before the letters, "b"
    // and "a" change places, and "zzz" is absent because its account is disabled.
    EXPECT_EQ(first["availableModels"], json({"*", "a", "b"}));
    EXPECT_EQ(first["providerModels"], json({"m1", "m2"}));
    auto second = page.data["records"][1];
    EXPECT_EQ(second["availableModels"], json::array());
    EXPECT_EQ(second["providerModels"], json::array());
    EXPECT_EQ(second["proxyName"], "");

    // Deleted in the database because the endpoint refuses while c2 still refers to the provider.
    // The page must keep listing the channel, with an empty provider name.
    db().deleteByIds<ai::Provider>({p2});
    page = post("channel/page", {{"providerId", idText(p2)}});
    EXPECT_EQ(page.data["records"][0]["providerName"], "");
    // A blank keyword is dropped and both channels match, while a blank name on the next line
    // still filters and finds nothing.
    EXPECT_EQ(post("channel/page", {{"keyword", "   "}}).data["total"], 2);
    EXPECT_EQ(post("channel/page", {{"name", " "}}).data["total"], 0);
    EXPECT_EQ(post("channel/page", {{"status", 2}}).data["records"], json::array());
    (void)c2;
}

TEST_P(ChannelAccountHttpTest, KeysAreSealedMaskedAndKept) {
    int64_t provider = makeProvider("p", "gpt-4o-2024,gpt-4o");
    int64_t ch = makeChannel(provider, "c");
    int64_t id = makeAccount(ch, "acc", " sk-live-123 ", "gpt-4o");
    auto a = only<ai::ChannelAccount>();
    // A plain model name is shorthand for a mapping of that name to itself.
    EXPECT_EQ(a.Models, R"({"gpt-4o":"gpt-4o"})");
    ASSERT_TRUE(a.ApiKey.starts_with("enc:v1:"));
    EXPECT_EQ(vault->Decrypt(a.ApiKey), " sk-live-123 ");  // sealed exactly as sent

    auto got = getPath("channel-account/get?id=" + idText(id));
    EXPECT_EQ(got.data["apiKey"], "********");
    auto page = post("channel-account/page", json::object());
    EXPECT_EQ(page.data["records"][0]["apiKey"], "********");
    EXPECT_EQ(page.data["records"][0]["channelName"], "c");
    EXPECT_EQ(page.data["records"][0]["providerName"], "p");
    // The whole response text is searched, so a key leaking through some other field would be
    // caught too.
    for (const auto& raw : {got.raw, page.raw}) {
        EXPECT_EQ(raw.find("sk-live"), std::string::npos);
        EXPECT_EQ(raw.find("enc:v1:"), std::string::npos);
    }

    json update = {{"id", idText(id)}, {"channelId", idText(ch)}, {"name", "acc"}, {"models", R"({"gpt-4o":"gpt-4o-2024"})"}};
    // On an update the mask, blanks and an empty string each mean "keep the stored key". Proxies
    // differ: there an empty password removes the stored one.
    for (const char* keep : {"********", "  ", ""}) {
        update["apiKey"] = keep;
        saveOk("channel-account", update);
        EXPECT_EQ(vault->Decrypt(only<ai::ChannelAccount>().ApiKey), " sk-live-123 ") << keep;
    }
    update["apiKey"] = "sk-new";
    saveOk("channel-account", update);
    EXPECT_EQ(vault->Decrypt(only<ai::ChannelAccount>().ApiKey), "sk-new");

    // Without the master key: a new key is refused, the mask writes back.
    db().query<ai::ChannelAccount>().whereEq("id", id).update({{"api_key", "plain-key"}});
    *key = "";
    update["apiKey"] = "sk-other";
    update["remark"] = "changed";
    EXPECT_EQ(refusal("channel-account/save", update), "保存 AI 凭据前必须配置 DORVEX_AI_ENCRYPTION_KEY");
    // The remark sent along with the refused key must not be stored either; the save succeeds or
    // fails as a whole.
    EXPECT_EQ(only<ai::ChannelAccount>().Remark, "");
    update["apiKey"] = "********";
    saveOk("channel-account", update);
    // With no master key the kept value cannot be sealed, so it stays as it was, while the other
    // fields are updated.
    EXPECT_EQ(only<ai::ChannelAccount>().ApiKey, "plain-key");
    EXPECT_EQ(only<ai::ChannelAccount>().Remark, "changed");

    update["id"] = "31337";
    EXPECT_EQ(refusal("channel-account/save", update), "record not found");
}

TEST_P(ChannelAccountHttpTest, SaveRules) {
    int64_t provider = makeProvider("p", "m1");
    int64_t ch = makeChannel(provider, "c");
    json base = {{"channelId", idText(ch)}, {"name", "n"}, {"apiKey", "sk"}, {"models", "m1"}};
    auto with = [&](json extra) {
        json b = base;
        for (auto& [k, v] : extra.items()) b[k] = v;
        return refusal("channel-account/save", b);
    };
    // On a create there is no stored key to keep, so the mask counts as a missing key.
    EXPECT_EQ(with({{"apiKey", "********"}}), "账户 API Key不能为空");
    EXPECT_EQ(with({{"apiKey", "  "}}), "账户 API Key不能为空");
    EXPECT_EQ(with({{"models", ""}}), "账户模型映射不能为空");
    EXPECT_EQ(with({{"models", "{}"}}), "账户模型映射不能为空");
    // Upstream names must be strings; the number 1 makes the mapping malformed rather than
    // unknown.
    EXPECT_EQ(with({{"models", R"({"a":1})"}}), "账户模型映射 JSON 格式错误");
    EXPECT_EQ(with({{"models", R"({"a":" "})"}}), "账户模型映射名称不能为空");
    // The value is checked, not the key: "gw" may be named freely, but "other" is not among the
    // provider's models, which are just "m1".
    EXPECT_EQ(with({{"models", R"({"gw":"other"})"}}), "账户上游模型不在供应商支持列表中");
    EXPECT_EQ(with({{"channelId", "999"}}), "关联渠道不存在");
    EXPECT_EQ(with({{"name", ""}}), "关联渠道和账户名称不能为空");
    EXPECT_EQ(with({{"apiKey", std::string(3001, 'k')}}), "账户 API Key不能超过 3000 字节");
    EXPECT_EQ(with({{"name", std::string(81, 'n')}}), "账户名称不能超过 80 个字符");
    // Nothing may have been created by the refused requests, whichever rule stopped them.
    EXPECT_EQ(db().query<ai::ChannelAccount>().count(), 0);
    // "*" upstream passes whatever the provider offers.
    saveOk("channel-account", {{"channelId", idText(ch)}, {"name", "w"}, {"apiKey", "sk"}, {"models", R"({"x":"*"})"}});
    EXPECT_EQ(refusal("channel-account/change-status", {{"id", "1"}, {"status", 1}}), "渠道账户不存在");
    EXPECT_EQ(refusal("channel-account/delete", {{"ids", json::array()}}), "请选择要删除的账户");

    // A channel whose provider is gone.
    db().deleteByIds<ai::Provider>({provider});
    // The empty override sends the base unchanged, so the missing provider is the cause.
    EXPECT_EQ(with({}), "关联渠道的供应商不存在");
}

TEST_P(ChannelAccountHttpTest, PageFiltersAndOrphans) {
    int64_t provider = makeProvider("OpenAI");
    int64_t c1 = makeChannel(provider, "primary");
    int64_t c2 = makeChannel(provider, "backup");
    makeAccount(c1, "one", "k1");
    makeAccount(c2, "two", "k2");
    // The keyword also searches the names of the channel and the provider: "primary" finds one
    // account through its channel, "Open" finds both through their shared provider.
    EXPECT_EQ(post("channel-account/page", {{"keyword", "primary"}}).data["total"], 1);
    EXPECT_EQ(post("channel-account/page", {{"keyword", "Open"}}).data["total"], 2);
    EXPECT_EQ(post("channel-account/page", {{"channelId", idText(c2)}}).data["records"][0]["name"], "two");
    // Here a blank name is ignored, unlike in the channel page.
    EXPECT_EQ(post("channel-account/page", {{"name", "  "}}).data["total"], 2);
    // Bypasses the endpoint, which would refuse while account "two" exists. The orphan stays
    // listed, and both names turn empty because the provider is reached through the channel.
    db().deleteByIds<ai::Channel>({c2});
    auto page = post("channel-account/page", {{"name", "two"}});
    ASSERT_EQ(page.data["total"], 1);
    EXPECT_EQ(page.data["records"][0]["channelName"], "");
    EXPECT_EQ(page.data["records"][0]["providerName"], "");
}

// TEST_P bodies run only when their suite is instantiated, so a new fixture needs its own line
// here.
DV_ALL_DATABASES(ChannelHttpTest);
DV_ALL_DATABASES(ChannelAccountHttpTest);

}  // namespace
}  // namespace dv::test
