/*
 * Checks the rules for keys as plain functions, with no database or server: the form of a key, the
 * order of reasons for refusing it, and its IP and spend rules. Both kinds of rule are JSON text
 * that is parsed strictly, put into one normal form, validated with a message for the user, and
 * applied to a call. The two differ when the stored text is broken: the IP decision refuses the
 * call, while the spend check throws. Time, address and spend are passed in, so boundaries can be
 * tested exactly.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/keys/ip_rule.h"
#include "app/ai/service/keys/spend_rule.h"
#include "core/error.h"
#include "test_util.h"

using namespace dv::ai;

namespace {

using dv::test::errorOf;

std::string rule(bool enabled, const std::string& white, const std::string& black) {
    return std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"whitelist\":" + white +
           ",\"blacklist\":" + black + "}";
}

}  // namespace

TEST(KeysToken, GeneratedKeysHaveTheirFormAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto key = generateSecureGatewayToken();
        ASSERT_EQ(key.size(), kGatewayTokenLength);
        EXPECT_EQ(key.substr(0, 3), "sk-");
        // The part after the prefix uses only letters, digits, "-" and "_". The cast matters
        // because `isalnum` is undefined for negative `char` values.
        for (char c : key.substr(3))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key;
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(KeysToken, LookupCandidatesTrimAndRefuseBlank) {
    EXPECT_EQ(gatewayTokenLookupCandidates("  sk-abc\r\n"), std::vector<std::string>{"sk-abc"});
    // The three leading bytes are the ideographic space U+3000 in UTF-8, so trimming covers more
    // than ASCII blanks.
    EXPECT_EQ(gatewayTokenLookupCandidates("\xE3\x80\x80sk-abc\t"), std::vector<std::string>{"sk-abc"});
    // Blank text throws; it does not give an empty list of candidates.
    EXPECT_EQ(errorOf([] { gatewayTokenLookupCandidates(" \n\t"); }), "API Token 不能为空");
}

TEST(KeysToken, RefusalOrderAndExpiryBoundary) {
    const int64_t now = 1'700'000'000'000;
    const std::string refuseAll = rule(true, "[\"10.0.0.1\"]", "[]");
    // `sign` is what signing in or calling is refused with, `session` what an open session gets;
    // empty means allowed. An expiry of 0 never expires. Only the session check looks at the
    // status, and before the expiry: status 2 with a past expiry is "expired" for the first and
    // "invalid" for the second. An unreadable IP rule refuses in both.
    struct Case {
        uint32_t status;
        int64_t expireAt;
        std::string ipRule;
        std::string sign, session;
    } cases[] = {
        {1, 0, "", "", ""},
        {1, now, "", "", ""},                                  // expiring this millisecond: still valid
        {1, now - 1, refuseAll, kTokenExpired, kTokenExpired},  // expiry before the IP rule
        {1, now + 1, refuseAll, kTokenIPRefused, kTokenIPRefused},
        {1, 0, "{not json", kTokenIPRefused, kTokenIPRefused},
        {2, 0, "", "", kTokenInvalid},
        {2, now - 1, "", kTokenExpired, kTokenInvalid},
    };
    for (const auto& c : cases) {
        AccessTokenState s{c.status, c.expireAt, c.ipRule};
        EXPECT_EQ(accessTokenRefusal(s, now, "192.168.1.9"), c.sign) << c.expireAt << " " << c.ipRule;
        EXPECT_EQ(accessTokenSessionRefusal(s, now, "192.168.1.9"), c.session) << c.status;
    }
}

TEST(KeysIpRule, AddressForms) {
    // IPv4 parts may not have leading zeros, also inside an IPv6 address. A zone needs an IPv6
    // address before it and a name after it. "::" must stand for at least one group, so it may
    // follow seven groups but not eight.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.1", true},       {"0.0.0.0", true},         {"255.255.255.255", true},
        {"010.0.0.1", false},     {"10.0.0.256", false},     {"10.0.0", false},
        {"10.0.0.1.2", false},    {"10.0.0.1%eth0", false},  {" 10.0.0.1", false},
        {"::", true},             {"::1", true},             {"fe80::1%eth0", true},
        {"fe80::1%", false},      {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},       {"12345::", false},        {"::ffff:10.1.2.3", true},
        {"::ffff:010.1.2.3", false}, {"1:2:3:4:5:6:7::", true}, {"1:2:3:4:5:6:7:8::", false},
        {"1:", false},            {"", false},               {"%eth0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIpAddress(c.text).has_value(), c.ok) << c.text;

    // Parsing keeps the mapped form as IPv6; only after unmapping does it equal the plain IPv4
    // address.
    auto mapped = unmapIpAddress(*parseIpAddress("::ffff:10.1.2.3"));
    EXPECT_EQ(mapped, *parseIpAddress("10.1.2.3"));
    EXPECT_EQ(*parseIpAddress("1:0:0:0:0:0:0:2"), *parseIpAddress("1::2"));
}

TEST(KeysIpRule, EntriesAndPrefixes) {
    EXPECT_NO_THROW(parseAccessTokenIPEntry("10.1.2.3/8"));
    // The bits beyond the prefix are cleared, so an entry written with a host address covers its
    // whole network.
    EXPECT_EQ(parseAccessTokenIPEntry("10.1.2.3/8").addr, *parseIpAddress("10.0.0.0"));
    EXPECT_EQ(parseAccessTokenIPEntry("::ffff:1.2.3.4").addr, *parseIpAddress("1.2.3.4"));
    // The prefix may be at most 32 for IPv4 and 128 for IPv6, in plain digits with no sign or
    // leading zero. A zone cannot be combined with a prefix.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/+8", "fe80::%eth0/64",
                            "abc", "10.0.0.0/8/8", "10.0.0.0/-1"})
        EXPECT_THROW(parseAccessTokenIPEntry(bad), dv::Error) << bad;
    // Both ends of the range are allowed, from 0, which covers the whole family, to 32 or 128, a
    // single address.
    for (const char* good : {"0.0.0.0/0", "::/0", "2001:db8::/32", "10.0.0.0/32", "::1/128"})
        EXPECT_NO_THROW(parseAccessTokenIPEntry(good)) << good;
}

TEST(KeysIpRule, NormalisationSplitsAndDropsRepeats) {
    auto r = parseAccessTokenIPRuleJSON(
        "{\"enabled\":true,\"whitelist\":[\"10.0.0.1, 10.0.0.2;10.0.0.3  10.0.0.1\"],\"blacklist\":[\" \",\"1.1.1.1\"]}");
    EXPECT_EQ(r.Whitelist, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(r.Blacklist, (std::vector<std::string>{"1.1.1.1"}));
    EXPECT_EQ(normalizeAccessTokenIPRuleText(""), "{\"enabled\":false,\"whitelist\":[],\"blacklist\":[]}");
    EXPECT_EQ(normalizeAccessTokenIPRuleText("null"), "{\"enabled\":false,\"whitelist\":[],\"blacklist\":[]}");
    // Member names match in any letter case, a null list becomes an empty one, and "<" is written
    // as an escape. "a<b" is no address, yet it passes: normalising does not check entries,
    // validation does.
    EXPECT_EQ(normalizeAccessTokenIPRuleText("{\"Enabled\":true,\"whitelist\":null,\"blacklist\":[\"a<b\"]} \n"),
              "{\"enabled\":true,\"whitelist\":[],\"blacklist\":[\"a\\u003cb\"]}");
    // Unknown members, a top level that is no object, text after the object and wrong types all
    // give the same error.
    for (const char* bad : {"{\"enabled\":true,\"whitelist\":[],\"blacklist\":[],\"extra\":1}", "[]", "{} {}",
                            "{\"enabled\":\"yes\"}", "{\"whitelist\":[1]}", "{\"whitelist\":\"1.1.1.1\"}", "{"})
        EXPECT_EQ(errorOf([&] { parseAccessTokenIPRuleJSON(bad); }), kIPRuleInvalidJSON) << bad;
}

TEST(KeysIpRule, Validation) {
    // The entries of a disabled rule are not checked, but its text must still be readable JSON, as
    // the last check here shows.
    EXPECT_EQ(errorOf([] { validateAccessTokenIPRule(rule(false, "[\"not an ip\"]", "[]")); }), "");
    EXPECT_EQ(errorOf([] { validateAccessTokenIPRule(rule(true, "[]", "[]")); }),
              "API 密钥启用 IP 限制时白名单和黑名单不能同时为空");
    // The message names the first bad entry only.
    EXPECT_EQ(errorOf([] { validateAccessTokenIPRule(rule(true, "[\"10.0.0.1\"]", "[\"bad\",\"worse\"]")); }),
              "API 密钥 IP 或 CIDR 格式无效：bad");
    EXPECT_EQ(errorOf([] { validateAccessTokenIPRule("{x"); }), kIPRuleInvalidJSON);
}

TEST(KeysIpRule, Decisions) {
    const std::string black = rule(true, "[]", "[\"192.168.0.0/16\"]");
    const std::string both = rule(true, "[\"10.0.0.0/8\"]", "[\"192.168.0.0/16\",\"10.9.9.9\"]");
    // The zone is part of the address: only fe80::1 with the zone eth0 matches the first entry,
    // not the bare address or another zone.
    const std::string zoned = rule(true, "[\"fe80::1%eth0\",\"2001:db8::/32\"]", "[]");
    struct Case {
        std::string rule, ip;
        bool allowed;
    } cases[] = {
        {"", "anything", true},
        {rule(false, "[\"junk\"]", "[]"), "1.2.3.4", true},
        {black, "192.168.5.7", false},
        {black, "10.1.1.1", true},
        {black, " 10.1.1.1 ", true},
        {black, "not-an-ip", false},
        {both, "172.16.0.1", false},
        {both, "10.200.0.1", true},
        {both, "10.9.9.9", false},  // in both lists
        {both, "::ffff:10.1.2.3", true},
        {rule(true, "[\"10.1.2.3/8\"]", "[]"), "10.250.1.1", true},
        {zoned, "fe80::1%eth0", true},
        {zoned, "fe80::1", false},
        {zoned, "fe80::1%eth1", false},
        {zoned, "2001:db8::5", true},
        {zoned, "2001:db8::5%eth0", false},  // a zoned address never matches a prefix
        {rule(true, "[\"::ffff:10.0.0.0/104\"]", "[]"), "10.0.0.1", false},  // families differ
        {rule(true, "[\"0.0.0.0/0\"]", "[]"), "::1", false},
        {rule(true, "[]", "[]"), "1.2.3.4", false},
        {"{\"enabled\":true,\"whitelist\":[\"bad\"]}", "1.2.3.4", false},
        {"{oops", "1.2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accessTokenAllowsIP(c.ip, c.rule), c.allowed) << c.rule << " " << c.ip;
}

TEST(KeysSpendRule, ParseFormatValidate) {
    EXPECT_EQ(normalizeAccessTokenRateLimitRuleText(" "),
              "{\"enabled\":false,\"fiveHourAmount\":0,\"dayAmount\":0,\"sevenDayAmount\":0}");
    EXPECT_EQ(normalizeAccessTokenRateLimitRuleText("{\"enabled\":true,\"dayAmount\":2.50,\"sevenDayAmount\":1e2}"),
              "{\"enabled\":true,\"fiveHourAmount\":0,\"dayAmount\":2.5,\"sevenDayAmount\":100}");
    // 1e400 does not fit a double, so it counts as unreadable JSON and not as an amount over the
    // limit.
    for (const char* bad : {"{\"enabled\":true,\"hourAmount\":1}", "{\"dayAmount\":\"1\"}", "[1]", "{} x", "{\"dayAmount\":1e400}"})
        EXPECT_EQ(errorOf([&] { parseAccessTokenRateLimitRule(bad); }), kRateLimitRuleInvalidJSON) << bad;
    EXPECT_EQ(errorOf([] { validateAccessTokenRateLimitRule("{\"dayAmount\":-1}"); }),
              "API 密钥日限额不能为负数、NaN 或无穷大");
    // One above the largest amount allowed, 999999999999, which the last check accepts. Unlike IP
    // entries, amounts are checked even when the rule is not enabled.
    EXPECT_EQ(errorOf([] { validateAccessTokenRateLimitRule("{\"sevenDayAmount\":1000000000000}"); }),
              "API 密钥 7 天限额超过系统金额上限");
    // Both amounts are wrong; the five-hour one is reported because it is checked first.
    EXPECT_EQ(errorOf([] { validateAccessTokenRateLimitRule("{\"fiveHourAmount\":-2,\"dayAmount\":-1}"); }),
              "API 密钥 5 小时限额不能为负数、NaN 或无穷大");
    EXPECT_EQ(errorOf([] { validateAccessTokenRateLimitRule("{\"enabled\":false,\"sevenDayAmount\":999999999999}"); }), "");
}

TEST(KeysSpendRule, WindowBoundaries) {
    // Limits are in USD and `spent` in micro-USD, so a limit of 1 is reached at 1000000 and not at
    // 999999. The windows are asked in the order five hours, day, seven days, and the first one
    // reached gives the message. For the largest limit the product 999999999999000000 is no exact
    // double; the nearest is 999999999999000064, which is why one micro-USD less still passes.
    struct Case {
        std::string rule;
        AccessTokenCostWindows spent;
        std::string message;
    } cases[] = {
        {"{\"enabled\":true,\"fiveHourAmount\":1}", {1000000, 1000000, 1000000}, "API 密钥已达到 5 小时消费限额"},
        {"{\"enabled\":true,\"fiveHourAmount\":1}", {999999, 999999, 999999}, ""},
        {"{\"enabled\":false,\"fiveHourAmount\":1}", {5000000, 5000000, 5000000}, ""},
        {"{\"enabled\":true,\"fiveHourAmount\":1,\"sevenDayAmount\":2}", {1000000, 3000000, 3000000},
         "API 密钥已达到 5 小时消费限额"},
        {"{\"enabled\":true,\"dayAmount\":0.5,\"sevenDayAmount\":2}", {0, 400000, 2000000}, "API 密钥已达到 7 天消费限额"},
        {"{\"enabled\":true,\"dayAmount\":0.5}", {0, 500000, 500000}, "API 密钥已达到日消费限额"},
        {"{\"enabled\":true,\"dayAmount\":0.0000005}", {0, 1, 1}, "API 密钥已达到日消费限额"},  // rounds to 1
        {"{\"enabled\":true,\"dayAmount\":0.0000004}", {0, 1, 1}, ""},                      // rounds to 0: no limit
        {"{\"enabled\":true,\"dayAmount\":999999999999}", {0, 999999999999000063, 0}, ""},
        {"{\"enabled\":true,\"dayAmount\":999999999999}", {0, 999999999999000064, 0}, "API 密钥已达到日消费限额"},
    };
    for (const auto& c : cases) {
        int asked = 0;
        auto msg = accessTokenRateLimitMessage(c.rule, [&] {
            ++asked;
            return c.spent;
        });
        EXPECT_EQ(msg, c.message) << c.rule;
    }
    // The spend is fetched through a callback because it costs a query. A rule that is enabled but
    // has no amounts, or an empty rule, must return without calling it.
    int asked = 0;
    accessTokenRateLimitMessage("{\"enabled\":true}", [&] {
        ++asked;
        return AccessTokenCostWindows{};
    });
    accessTokenRateLimitMessage("", [&] {
        ++asked;
        return AccessTokenCostWindows{};
    });
    EXPECT_EQ(asked, 0) << "no spend query for a rule that limits nothing";
    // A broken spend rule throws, so callers have to expect an error here and not only a message.
    EXPECT_THROW(accessTokenRateLimitMessage("{bad", [] { return AccessTokenCostWindows{}; }), dv::Error);
}
