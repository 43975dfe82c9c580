/*
 * Checks the admin endpoints of providers and proxies, then probes the routes of these and of
 * channels and channel accounts. The tests post JSON, compare the reply with the stored row, and
 * read an invalidation counter to see that refused provider requests leave the route cache alone.
 * Proxy passwords get their own sequence, in which each save starts from the row the previous one
 * left: seal, keep through the mask, replace, remove. Clearing the master key shows which saves
 * still work without it. The order within a test matters, since later row counts and lookups
 * depend on earlier saves.
 */
#include "../gateway_admin_support.h"

namespace dv::test {
namespace {

using nlohmann::json;

class ProviderHttpTest : public GatewayAdminTest {};
class ProxyHttpTest : public GatewayAdminTest {};

TEST_P(ProviderHttpTest, SaveNormalisesAndValidates) {
    uint64_t before = invalidations();
    // Nearly every field needs cleaning: blanks are trimmed, protocol and icon lowercased and
    // trailing slashes cut. "a, b, ,a,c" loses its blank entry and the second "a" but keeps its
    // order, giving "a,b,c". The negative timeout and the unknown status 7 fall back to 60000 and
    // 1.
    saveOk("provider", {{"name", " OpenAI "}, {"code", "oa"}, {"protocol", "  OpenAI "}, {"icon", "OpenAI-Logo"},
                        {"baseUrl", "https://api.example.com/v1///"}, {"models", "a, b, ,a,c"}, {"timeoutMs", -5},
                        {"status", 7}, {"remark", " r "}});
    EXPECT_EQ(invalidations(), before + 1);
    auto p = only<ai::Provider>();
    EXPECT_EQ(p.Name, "OpenAI");
    EXPECT_EQ(p.Protocol, "openai");
    EXPECT_EQ(p.Icon, "openai-logo");
    EXPECT_EQ(p.BaseUrl, "https://api.example.com/v1");
    EXPECT_EQ(p.Models, "a,b,c");
    EXPECT_EQ(p.TimeoutMs, 60000);
    EXPECT_EQ(p.Status, 1u);
    EXPECT_EQ(p.Remark, "r");
    EXPECT_NE(p.ID, 0);
    EXPECT_GT(p.CreatedAt, 0);
    // The creator comes from the signed-in caller, not from the request body; the updater stays
    // empty on a create.
    EXPECT_EQ(p.CreatedId, kCallerId);
    EXPECT_EQ(p.CreatedBy, "admin");
    EXPECT_EQ(p.UpdatedBy, "");

    // An empty protocol means "openai", and status 2 is a known value, so it is kept.
    saveOk("provider", {{"name", "Two"}, {"code", "two"}, {"baseUrl", "https://x.example"}, {"protocol", ""},
                        {"status", 2}});
    // From here on two providers exist, so the row has to be picked by its code.
    EXPECT_EQ(only<ai::Provider>("code = 'two'").Protocol, "openai");
    EXPECT_EQ(only<ai::Provider>("code = 'two'").Status, 2u);

    // Refusals change nothing and leave the route cache alone.
    before = invalidations();
    // A positive timeout below the range is refused, whereas the -5 above was replaced by the
    // default.
    EXPECT_EQ(refusal("provider/save", {{"name", "t"}, {"code", "t"}, {"baseUrl", "https://x"}, {"timeoutMs", 500}}),
              "供应商超时时间必须在 1000 到 600000 毫秒之间");
    EXPECT_EQ(refusal("provider/save", {{"name", "t"}, {"code", "t"}, {"baseUrl", "ftp://x"}}),
              "供应商 BaseURL 必须是有效的 HTTP 或 HTTPS 地址");
    EXPECT_EQ(refusal("provider/save", {{"name", ""}, {"code", "t"}, {"baseUrl", "https://x"}}),
              "供应商名称和编码不能为空");
    EXPECT_EQ(refusal("provider/save", {{"name", std::string(81, 'n')}, {"code", "t"}, {"baseUrl", "https://x"}}),
              "供应商名称不能超过 80 个字符");
    EXPECT_EQ(postRaw("provider/save", "{not json").msg, "供应商配置参数解析失败");
    // IDs travel as strings; a numeric one fails while the body is parsed, before the provider
    // rules are applied.
    EXPECT_EQ(postRaw("provider/save", R"({"id": 5, "name": "x"})").msg, "供应商配置参数解析失败");
    EXPECT_EQ(invalidations(), before);
    EXPECT_EQ(db().query<ai::Provider>().count(), 2);

    // Without a signed-in caller nothing can be stamped, so nothing is created.
    ai::Provider orphan;
    orphan.Name = "o";
    orphan.Code = "o";
    orphan.BaseUrl = "https://o.example";
    // Calls the service directly, because a request through the test client carries a caller. The
    // empty optional stands for nobody being signed in.
    ai::ProviderSaveParams noCaller{std::nullopt, &orphan};
    EXPECT_THROW(services->providerService->Save(&noCaller), Error);
    EXPECT_EQ(db().query<ai::Provider>().count(), 2);
}

TEST_P(ProviderHttpTest, UpdateWritesTheWholeRow) {
    int64_t id = makeProvider("full");
    saveOk("provider", {{"id", idText(id)}, {"name", "full"}, {"code", "full"}, {"baseUrl", "https://api.example.com"},
                        {"remark", "keep?"}});
    EXPECT_EQ(only<ai::Provider>().Remark, "keep?");
    // Taken after the second save, so the comparison below covers just the update that sends
    // forged creator fields.
    auto before = only<ai::Provider>();
    // No remark: cleared. Creator fields sent by the client are ignored.
    saveOk("provider", {{"id", idText(id)}, {"name", "renamed"}, {"code", "full"}, {"baseUrl", "https://api.example.com"},
                        {"createdBy", "mallory"}, {"createdAt", 5}, {"createdId", "77"}, {"updatedBy", "mallory"}});
    auto after = only<ai::Provider>();
    EXPECT_EQ(after.Name, "renamed");
    // A save replaces the editable fields as a set, so a client must send back the ones it wants
    // to keep.
    EXPECT_EQ(after.Remark, "");
    EXPECT_EQ(after.CreatedAt, before.CreatedAt);
    EXPECT_EQ(after.CreatedBy, before.CreatedBy);
    EXPECT_EQ(after.CreatedId, before.CreatedId);
    EXPECT_EQ(after.UpdatedBy, "");
    // Not strictly greater: both saves can fall on the same clock value.
    EXPECT_GE(after.UpdatedAt, before.UpdatedAt);
    // An ID that matches no live row: success, nothing changes.
    saveOk("provider", {{"id", "12345"}, {"name", "ghost"}, {"code", "ghost"}, {"baseUrl", "https://g.example"}});
    EXPECT_EQ(db().query<ai::Provider>().count(), 1);
}

TEST_P(ProviderHttpTest, ReadListPageAndStatus) {
    int64_t a = makeProvider("alpha", "m1,m2");
    int64_t b = makeProvider("beta");
    // Leaves one enabled and one disabled provider, which tells the list and the page apart below.
    EXPECT_EQ(post("provider/change-status", {{"id", idText(b)}, {"status", 2}}).code, "1");
    auto g = getPath("provider/get?id=" + idText(a));
    ASSERT_EQ(g.code, "1");
    EXPECT_EQ(g.data["id"], idText(a));
    EXPECT_EQ(g.data["models"], "m1,m2");
    // Internal columns must not reach the client.
    EXPECT_FALSE(g.data.contains("deletedAt"));
    EXPECT_FALSE(g.data.contains("updatedBy"));
    // Text that is not a number and a missing id are both parse errors; 42 parses and fails later,
    // at the lookup.
    EXPECT_EQ(getPath("provider/get?id=abc").msg, "参数ID解析失败");
    EXPECT_EQ(getPath("provider/get").msg, "参数ID解析失败");
    EXPECT_EQ(getPath("provider/get?id=42").msg, "record not found");

    // The list returns enabled providers only, so beta is missing; the page below shows it.
    auto list = post("provider/list", json::object());
    ASSERT_EQ(list.data.size(), 1u);
    EXPECT_EQ(list.data[0]["code"], "alpha");

    auto disabled = post("provider/page", {{"status", 2}});
    EXPECT_EQ(disabled.data["total"], 1);
    EXPECT_EQ(disabled.data["records"][0]["code"], "beta");
    EXPECT_EQ(post("provider/page", {{"name", "%"}}).data["total"], 2);
    // The keyword is trimmed and also searches the model list, where alpha has "m1,m2".
    EXPECT_EQ(post("provider/page", {{"keyword", " m2 "}}).data["total"], 1);
    // Out-of-range paging is clamped, not refused: page 0 becomes 1 and size 5000 becomes 1000. A
    // searchCount of 2 still counts the rows.
    auto bounded = post("provider/page", {{"page", 0}, {"pageSize", 5000}, {"searchCount", 2}});
    EXPECT_EQ(bounded.data["page"], 1);
    EXPECT_EQ(bounded.data["pageSize"], 1000);
    EXPECT_EQ(bounded.data["total"], 2);
    // A searchCount of 1 skips the counting: total stays 0 although both records are returned, so
    // a client cannot read 0 as "no rows" here.
    auto skipped = post("provider/page", {{"searchCount", 1}});
    EXPECT_EQ(skipped.data["total"], 0);
    EXPECT_EQ(skipped.data["records"].size(), 2u);
    EXPECT_EQ(post("provider/page", {{"code", "zzz"}}).data["records"], json::array());

    // Covers an unknown status, an unknown ID and each required field left out; none of them may
    // invalidate the routes.
    uint64_t before = invalidations();
    EXPECT_EQ(refusal("provider/change-status", {{"id", idText(a)}, {"status", 3}}), "状态仅支持启用或禁用");
    EXPECT_EQ(refusal("provider/change-status", {{"id", "999"}, {"status", 1}}), "供应商不存在");
    EXPECT_EQ(refusal("provider/change-status", {{"status", 1}}), "id 是必填项");
    EXPECT_EQ(refusal("provider/change-status", {{"id", idText(a)}}), "status 是必填项");
    EXPECT_EQ(invalidations(), before);
}

TEST_P(ProviderHttpTest, DeleteRules) {
    int64_t a = makeProvider("a1");
    int64_t b = makeProvider("b1");
    // The channel has status 2 to show that a disabled one still protects its provider.
    int64_t ch = makeChannel(b, "ch-b", {{"status", 2}});
    // The provider "a1" has no channel, but it shares the batch with "b1", so neither is deleted.
    EXPECT_EQ(refusal("provider/delete", {{"ids", {idText(a), idText(b)}}}), "供应商仍有关联渠道，不能删除");
    EXPECT_EQ(db().query<ai::Provider>().count(), 2);
    EXPECT_EQ(post("channel/delete", {{"ids", {idText(ch)}}}).code, "1");
    // An ID without a row does not spoil the batch; the two real providers still go.
    EXPECT_EQ(post("provider/delete", {{"ids", {idText(a), idText(b), "424242"}}}).code, "1");
    EXPECT_EQ(db().query<ai::Provider>().count(), 0);
    // Deletion only marks the rows: the normal query sees none, the unscoped one still finds both.
    EXPECT_EQ(db().query<ai::Provider>().unscoped().count(), 2);
    // A deleted provider's code stays taken.
    auto again = post("provider/save", {{"name", "x"}, {"code", "a1"}, {"baseUrl", "https://x.example"}});
    EXPECT_EQ(again.code, "0");
    EXPECT_FALSE(again.msg.empty());

    EXPECT_EQ(refusal("provider/delete", json::object()), "请选择要删除的供应商");
    json many = json::array();
    for (int i = 1; i <= 1001; ++i) many.push_back(std::to_string(i));
    EXPECT_EQ(refusal("provider/delete", {{"ids", many}}), "单次批量操作不能超过 1000 条");
    // Back to exactly 1000 entries, so the size limit passes and the invalid "0" placed in the
    // middle is what gets refused.
    many.erase(many.size() - 1);
    many[500] = "0";
    EXPECT_EQ(refusal("provider/delete", {{"ids", many}}), "批量操作包含无效 ID");
    // As with a save, numeric IDs already fail in parsing.
    EXPECT_EQ(postRaw("provider/delete", R"({"ids":[1]})").msg, "删除供应商参数解析失败");
}

// Builds a valid proxy body and lets the caller override or add fields. It carries a username
// because a password without one is refused, and no id, so a caller that wants an update must pass
// it.
json proxyBody(nlohmann::json extra = json::object()) {
    json body = {{"name", "hk"}, {"host", "proxy.example.com"}, {"port", 8080}, {"username", "u"}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body;
}

TEST_P(ProxyHttpTest, PasswordIsSealedMaskedAndKept) {
    // The scheme is trimmed and lowercased, and the host loses its blanks and the brackets of an
    // IPv6 address: " [::1] " is stored as "::1".
    saveOk("proxy", proxyBody({{"password", "hunter2-secret"}, {"scheme", " SOCKS5 "}, {"host", " [::1] "}}));
    auto stored = only<ai::Proxy>();
    EXPECT_EQ(stored.Scheme, "socks5");
    EXPECT_EQ(stored.Host, "::1");
    ASSERT_TRUE(stored.Password.starts_with("enc:v1:"));
    EXPECT_EQ(vault->Decrypt(stored.Password), "hunter2-secret");
    std::string id = idText(stored.ID);

    auto got = getPath("proxy/get?id=" + id);
    EXPECT_EQ(got.data["password"], "********");
    auto page = post("proxy/page", json::object());
    EXPECT_EQ(page.data["records"][0]["password"], "********");
    // Searches the full response text, not just the password field.
    EXPECT_EQ(got.raw.find("hunter2"), std::string::npos);
    EXPECT_EQ(page.raw.find("enc:v1:"), std::string::npos);

    // The mask, also with blanks around it, keeps the stored password.
    saveOk("proxy", proxyBody({{"id", id}, {"password", " ******** "}, {"region", "hk"}}));
    EXPECT_EQ(vault->Decrypt(only<ai::Proxy>().Password), "hunter2-secret");
    EXPECT_EQ(only<ai::Proxy>().Region, "hk");
    // A new one replaces it; an empty one removes it.
    saveOk("proxy", proxyBody({{"id", id}, {"password", "next"}}));
    EXPECT_EQ(vault->Decrypt(only<ai::Proxy>().Password), "next");
    // Username and password are cleared together, so no password is left without a user name.
    saveOk("proxy", proxyBody({{"id", id}, {"password", ""}, {"username", ""}}));
    EXPECT_EQ(only<ai::Proxy>().Password, "");
    EXPECT_EQ(getPath("proxy/get?id=" + id).data["password"], "");

    // A plain stored password is sealed by the next save that keeps it.
    db().query<ai::Proxy>().whereEq("id", stored.ID).update({{"password", "plain-pw"}});
    // The mask normally leaves the password alone, but with a master key available the value kept
    // is sealed on the way. The username is back to "u" because the helper sends it again.
    saveOk("proxy", proxyBody({{"id", id}, {"password", "********"}}));
    auto sealed = only<ai::Proxy>().Password;
    EXPECT_TRUE(sealed.starts_with("enc:v1:"));
    EXPECT_EQ(vault->Decrypt(sealed), "plain-pw");

    // Keeping a password requires reading the stored row, so an unknown ID fails here. With a new
    // password nothing has to be read, and the next save succeeds without writing a row.
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"id", "999"}, {"password", "********"}})), "record not found");
    saveOk("proxy", proxyBody({{"id", "999"}, {"password", "new"}}));
    EXPECT_EQ(db().query<ai::Proxy>().count(), 1);

    // On a create there is nothing stored to keep: a mask is sealed as sent.
    saveOk("proxy", proxyBody({{"name", "copied"}, {"password", "********"}}));
    // Two proxies exist now, so the new one is looked up by name. Account keys behave differently:
    // there a mask on a create is refused.
    auto copied = db().query<ai::Proxy>().whereEq("name", "copied").first();
    EXPECT_TRUE(copied.Password.starts_with("enc:v1:"));
    EXPECT_EQ(vault->Decrypt(copied.Password), "********");
}

TEST_P(ProxyHttpTest, WithoutMasterKey) {
    *key = "";
    // Without a password there is nothing to seal, so this save needs no master key.
    saveOk("proxy", proxyBody({{"password", ""}, {"username", ""}}));
    auto p = only<ai::Proxy>();
    // Plants an unsealed password directly, since the endpoint would refuse to store one while the
    // key is missing.
    db().query<ai::Proxy>().whereEq("id", p.ID).update({{"password", "plain"}, {"username", "u"}});
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"id", idText(p.ID)}, {"password", "new-pw"}, {"region", "x"}})),
              "保存 AI 凭据前必须配置 DORVEX_AI_ENCRYPTION_KEY");
    // The region sent with the refused password must not have been saved either.
    EXPECT_EQ(only<ai::Proxy>().Region, "");
    saveOk("proxy", proxyBody({{"id", idText(p.ID)}, {"password", "********"}, {"region", "x"}}));
    // Same request as a kept password with a key present, but here the value stays plain because
    // it cannot be sealed.
    EXPECT_EQ(only<ai::Proxy>().Password, "plain");
    EXPECT_EQ(only<ai::Proxy>().Region, "x");
}

TEST_P(ProxyHttpTest, RulesAndRefusals) {
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"scheme", "ftp"}})), "不支持的代理协议: ftp");
    // The mask counts as a password for this rule, so it needs a username too.
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"username", ""}, {"password", "********"}})),
              "代理设置认证密码时必须同时填写用户名");
    // "a..b" has an empty label between its dots.
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"host", "a..b"}})), "代理主机必须是有效的 IP 地址或域名");
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"port", 70000}})), "代理端口必须在 1 到 65535 之间");
    // One byte over the limit of 1400.
    EXPECT_EQ(refusal("proxy/save", proxyBody({{"password", std::string(1401, 'p')}})), "代理密码不能超过 1400 字节");
    EXPECT_EQ(db().query<ai::Proxy>().count(), 0);
    // Well-formed JSON, but an array where an object is expected.
    EXPECT_EQ(postRaw("proxy/save", "[]").msg, "代理节点参数解析失败");

    // An empty scheme falls back to "http".
    saveOk("proxy", proxyBody({{"scheme", ""}}));
    auto p = only<ai::Proxy>();
    EXPECT_EQ(p.Scheme, "http");
    int64_t provider = makeProvider("pp");
    // A disabled channel blocks the deletion of its proxy just as it does for its provider.
    makeChannel(provider, "via-proxy", {{"proxyId", idText(p.ID)}, {"status", 2}});
    EXPECT_EQ(refusal("proxy/delete", {{"ids", {idText(p.ID)}}}), "代理仍有关联渠道，不能删除");
    EXPECT_EQ(refusal("proxy/change-status", {{"id", "5"}, {"status", 2}}), "IP 代理不存在");
    // Only deletion is blocked by the channel; the proxy can still be disabled while in use.
    EXPECT_EQ(post("proxy/change-status", {{"id", idText(p.ID)}, {"status", 2}}).code, "1");
    // "example" occurs in the host, not in the name "hk", so the keyword covers the host as well.
    EXPECT_EQ(post("proxy/page", {{"status", 2}, {"keyword", "example"}}).data["total"], 1);
    EXPECT_EQ(post("proxy/page", {{"region", "nowhere"}}).data["total"], 0);
}

DV_ALL_DATABASES(ProviderHttpTest);
DV_ALL_DATABASES(ProxyHttpTest);

}  // namespace
}  // namespace dv::test

namespace dv::test {
namespace {

// Its own suite, because the routes it probes span several resources.
class GatewayRoutesTest : public GatewayAdminTest {};

// Every administration route of providers, channels, channel accounts and
// proxies answers with the envelope; none falls through to a 404.
TEST_P(GatewayRoutesTest, EveryRouteAnswersInTheEnvelope) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "provider/save"},        {"POST", "provider/change-status"},
        {"POST", "provider/delete"},      {"GET", "provider/get?id=1"},
        {"POST", "provider/list"},        {"POST", "provider/page"},
        {"POST", "channel/save"},         {"POST", "channel/change-status"},
        {"POST", "channel/delete"},       {"GET", "channel/get?id=1"},
        {"POST", "channel/page"},         {"POST", "channel-account/save"},
        {"POST", "channel-account/change-status"}, {"POST", "channel-account/delete"},
        {"GET", "channel-account/get?id=1"},       {"POST", "channel-account/page"},
        {"POST", "proxy/save"},           {"POST", "proxy/change-status"},
        {"POST", "proxy/delete"},         {"GET", "proxy/get?id=1"},
        {"POST", "proxy/page"},
    };
    for (const auto& [method, path] : routes) {
        // The POST paths are sent in mixed case and with a trailing slash, so the routing has to
        // tolerate both. The GET paths are sent as they are.
        auto r = method == "GET" ? get(port, "/v1/ai/gateway/" + path)
                                 : postJson(port, "/v1/AI/Gateway/" + path + "/", "{}");
        auto e = parseEnvelope(r);
        // A refusal with code "0" is fine, since most of these requests carry no usable data; what
        // matters is that a handler answered.
        EXPECT_TRUE(e.code == "0" || e.code == "1") << method << " " << path << ": " << r.body;
    }
    EXPECT_EQ(post("provider/page", nlohmann::json::object()).code, "1");
    // Also confirms that the empty save above created no provider, and that an empty list is sent
    // as an array.
    EXPECT_EQ(post("provider/list", nlohmann::json::object()).data, nlohmann::json::array());
    // The path exists for POST alone; the wrong method gives a plain 404.
    EXPECT_EQ(get(port, "/v1/ai/gateway/provider/list").status, 404);
}

DV_ALL_DATABASES(GatewayRoutesTest);

}  // namespace
}  // namespace dv::test
