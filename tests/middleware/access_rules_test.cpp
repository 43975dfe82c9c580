/*
 * Pins the access decisions taken from a request's path, method and body: the menu a gateway path
 * needs, the routes an API key session may call, the class of system and application routes, and
 * whether a body touches only the caller's own record. The functions are called directly with
 * literal input, so no server or session takes part. The table tests print the path on a failure,
 * which tells the rows apart.
 */
#include "middleware/access_rules.h"

#include <gtest/gtest.h>

namespace dv::middleware {
namespace {

TEST(AccessRules, GatewayPathsMapToTheirMenus) {
    const std::pair<const char*, const char*> cases[] = {
        {"/v1/ai/gateway/summary", "/ai-gateway/overview"},
        {"/v1/ai/gateway/chat/stream", "/ai-gateway/overview"},
        {"/v1/ai/gateway/provider/page", "/ai-gateway/providers"},
        {"/v1/ai/gateway/channel-account/save", "/ai-gateway/channel-accounts"},
        {"/v1/ai/gateway/channel", "/ai-gateway/channels"},
        {"/v1/ai/gateway/token-tag/list", "/ai-gateway/tokens"},
        {"/v1/ai/gateway/token/statistics", "/ai-gateway/tokens"},
        {"/v1/ai/gateway/proxy/delete", "/ai-gateway/proxies"},
        {"/v1/ai/gateway/log/page", "/ai-gateway/logs"},
        {"/v1/ai/gateway//log/page", "/ai-gateway/logs"},  // one leading "/" is dropped
        {"/v1/ai/gateway/summary/", nullptr},              // read as received
        {"/v1/AI/gateway/summary", nullptr},
        {"/v1/ai/gateway/tokens", nullptr},
        {"/v1/ai/other", nullptr},
    };
    // A null menu marks a path that must match nothing. Names match as whole segments:
    // "token/statistics" finds the tokens menu, while the plural "tokens" finds none.
    for (const auto& [path, menu] : cases) {
        const auto got = aiGatewayMenuPath(path);
        if (menu == nullptr) {
            EXPECT_FALSE(got.has_value()) << path;
        } else {
            // "-" stands in for a miss and equals no expected menu, so a lost mapping fails as a
            // comparison instead of reading an empty optional.
            EXPECT_EQ(got.value_or("-"), menu) << path;
        }
    }
}

TEST(AccessRules, ApiKeySessionRoutes) {
    EXPECT_TRUE(isAPITokenSessionAllowed("POST", "/v1/ai/gateway/log/page"));
    // A leading /api does not change the decision, but the method does: the GET below is refused
    // on a path that POST may use.
    EXPECT_TRUE(isAPITokenSessionAllowed("POST", "/api/v1/ai/gateway/token/statistics"));
    EXPECT_FALSE(isAPITokenSessionAllowed("GET", "/v1/ai/gateway/log/page"));
    EXPECT_FALSE(isAPITokenSessionAllowed("POST", "/v1/ai/gateway/token/page"));
    EXPECT_FALSE(isAPITokenSessionAllowed("POST", "/v1/sys/user/info"));
}

TEST(AccessRules, SystemAndApplicationRoutes) {
    using K = RouteAccess::Kind;
    struct Case {
        const char* path;
        K kind;
        std::vector<std::string> menus;
    } cases[] = {
        {"/v1/sys/user/info", K::Self, {}},
        {"/v1/SYS/Resource/List-Menu/", K::Self, {}},
        {"/v1/sys/user/update", K::SelfOrMenu, {"/settings/users"}},
        {"/v1/sys/user/reset-password", K::SelfOrMenu, {"/settings/users"}},
        {"/v1/sys/user/page", K::Menu, {"/settings/users"}},
        {"/v1/sys/role/list", K::Menu, {"/settings/users", "/settings/roles"}},
        {"/v1/sys/role/delete", K::Menu, {"/settings/roles"}},
        {"/v1/sys/resource/list-tree", K::Menu, {"/settings/roles", "/settings/menus"}},
        {"/v1/sys/resource-api/create", K::Menu, {"/settings/menus"}},
        {"/v1/sys/other", K::Refuse, {}},
        {"/v1/ai-applications/code-review/project/page", K::Menu, {"/ai-applications/code-review"}},
        {"/v1/ai-applications/remote-agent/agent/list", K::Menu, {"/ai-applications/remote-agent"}},
        {"/v1/ai-applications/wechat-bot", K::Menu, {"/ai-applications/wechat-bot"}},
        {"/v1/ai-applications/wechat-botx/list", K::Refuse, {}},
    };
    // Unlike the gateway lookup, this one ignores letter case and a trailing slash, as the
    // List-Menu row shows. An application's name must fill its segment: wechat-bot matches even
    // with nothing after it, wechat-botx is refused.
    for (const auto& c : cases) {
        const RouteAccess a = rbacRouteAccess(c.path);
        EXPECT_EQ(a.kind, c.kind) << c.path;
        // Vectors compare element by element, so the order of the menus counts too.
        EXPECT_EQ(a.menus, c.menus) << c.path;
    }
}

TEST(AccessRules, OwnRecordBodies) {
    EXPECT_TRUE(bodyNamesOnlyCaller("/v1/sys/user/update", R"({"id":"5","nickName":"x"})", 5));
    EXPECT_TRUE(bodyNamesOnlyCaller("/v1/sys/user/update", R"({"ID":"5"})", 5));
    EXPECT_FALSE(bodyNamesOnlyCaller("/v1/sys/user/update", R"({"id":"6"})", 5));
    // Keys match in any letter case, so the second spelling, naming 6, spoils the first, which
    // names 5.
    EXPECT_FALSE(bodyNamesOnlyCaller("/v1/sys/user/update", R"({"id":"5","Id":"6"})", 5));
    EXPECT_FALSE(bodyNamesOnlyCaller("/v1/sys/user/update", "not json", 5));
    EXPECT_TRUE(bodyNamesOnlyCaller("/v1/sys/user/reset-password", R"({"ids":["5"],"password":"p"})", 5));
    EXPECT_FALSE(bodyNamesOnlyCaller("/v1/sys/user/reset-password", R"({"ids":["5","6"]})", 5));
    // An empty list names nobody, and that does not pass as naming only the caller.
    EXPECT_FALSE(bodyNamesOnlyCaller("/v1/sys/user/reset-password", R"({"ids":[]})", 5));
}

}  // namespace
}  // namespace dv::middleware
