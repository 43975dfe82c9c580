#include "app/sys/service/seed.h"

#include <cstdlib>
#include <set>

#include "app/sys/service/common.h"
#include "app/sys/service/password.h"
#include "app/sys/service/session_guard.h"
#include "core/error.h"
#include "core/log.h"
#include "toolkit/crypto.h"

namespace dv::sys {

namespace {

constexpr int64_t kSeedTime = 1781936428406;
constexpr int64_t kAdminId = 1;
constexpr int64_t kAdminRoleId = 1;
constexpr int64_t kAdminLinkId = 2068217399865245703;
constexpr int64_t kFirstMenuLinkId = 11001;

struct SeedRow {
    int64_t id, pid;
    const char *title, *alias, *path, *redirect, *icon;
    int64_t sort;
    const char* component;
    bool keepAlive;
};

constexpr SeedRow kMenus[] = {
    {10001, 1, "仪表盘", "Dashboard", "/dashboard", "", "lucide:layout-dashboard", 300, "views/Dashboard", true},
    {10002, 1, "AI 网关", "AiGateway", "/ai-gateway", "/ai-gateway/overview", "lucide:bot", 200, "layout.base", false},
    {10003, 10002, "数据概览", "AiGatewayOverview", "/ai-gateway/overview", "", "lucide:bot", 700,
     "views/ai-gateway/overview/Overview", false},
    {10004, 10002, "LLM 供应商", "AiGatewayProviders", "/ai-gateway/providers", "", "lucide:network", 600,
     "views/ai-gateway/providers/ProviderManagement", false},
    {10005, 10002, "渠道号池", "AiGatewayChannels", "/ai-gateway/channels", "", "lucide:route", 500,
     "views/ai-gateway/channels/ChannelManagement", false},
    {10006, 10002, "账户管理", "AiGatewayChannelAccounts", "/ai-gateway/channel-accounts", "", "lucide:users", 400,
     "views/ai-gateway/channel-accounts/ChannelAccountManagement", false},
    {10007, 10002, "API 密钥", "AiGatewayTokens", "/ai-gateway/tokens", "", "lucide:key-round", 300,
     "views/ai-gateway/tokens/AccessTokenManagement", false},
    {10008, 10002, "IP 代理池", "AiGatewayProxies", "/ai-gateway/proxies", "", "lucide:cable", 200,
     "views/ai-gateway/proxies/ProxyManagement", false},
    {10009, 10002, "调用日志", "AiGatewayLogs", "/ai-gateway/logs", "", "lucide:activity", 100,
     "views/ai-gateway/calllogs/CallLogsManagement", false},
    {10017, 1, "AI 应用", "AiApplications", "/ai-applications", "/ai-applications/code-review", "lucide:server", 150,
     "layout.base", false},
    {10016, 10017, "AI 代码评审", "CodeReview", "/ai-applications/code-review", "/ai-applications/code-review/projects",
     "lucide:git-pull-request", 100, "layout.base", false},
    {10018, 10017, "Remote Agent", "RemoteAgent", "/ai-applications/remote-agent",
     "/ai-applications/remote-agent/agents", "lucide:monitor-cog", 90, "layout.base", false},
    {10019, 10017, "微信 Bot", "WechatBot", "/ai-applications/wechat-bot", "", "lucide:message-circle", 80,
     "views/ai-applications/wechat-bot/WechatBotManagement", false},
    {10010, 1, "系统设置", "Settings", "/settings", "/settings/users", "lucide:settings", 100, "layout.base", false},
    {10011, 10010, "用户管理", "SettingsUsers", "/settings/users", "", "lucide:users", 500,
     "views/settings/users/UserManagement", true},
    {10012, 10010, "角色管理", "SettingsRoles", "/settings/roles", "", "lucide:shield", 400,
     "views/settings/roles/RoleManagement", true},
    {10013, 10010, "菜单管理", "SettingsMenus", "/settings/menus", "", "lucide:list-tree", 300,
     "views/settings/menus/MenuManagement", true},
    {10014, 10010, "账户设置", "SettingsAccount", "/settings/account", "", "lucide:user-cog", 200,
     "views/settings/account/AccountSettings", true},
    {10015, 10010, "我的消息", "MyMessages", "/settings/messages", "", "lucide:bell", 100,
     "views/settings/messages/MyMessages", true},
};

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string randomPassword() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string out;
    for (unsigned char b : toolkit::randomBytes(20)) out.push_back(alphabet[b % (sizeof alphabet - 1)]);
    return out;
}

// The password of an administrator that the seed itself creates.
std::string initialAdminPassword(const std::string& username) {
    const char* env = std::getenv("DORVEX_ADMIN_PASSWORD");
    if (env != nullptr && *env != '\0') return env;
    const std::string pw = randomPassword();
    log::println("Created the administrator account \"" + username + "\" with the password: " + pw);
    log::println("Sign in and change it; it is not shown again.");
    return pw;
}

}  // namespace

std::vector<Resource> currentMenuResources() {
    std::vector<Resource> out;
    for (const auto& m : kMenus) {
        Resource r;
        r.id = m.id;
        r.createdId = 1;
        r.createdBy = "admin";
        r.createdAt = kSeedTime;
        r.updatedBy = "admin";
        r.updatedAt = kSeedTime;
        r.pid = m.pid;
        r.title = m.title;
        r.alias = m.alias;
        r.type = 1;
        r.redirect = m.redirect;
        r.path = m.path;
        r.icon = m.icon;
        r.status = 1;
        r.sort = m.sort;
        r.component = m.component;
        r.keepAlive = m.keepAlive;
        r.query = "{}";
        out.push_back(r);
    }
    return out;
}

void validateCurrentMenuResources(const std::vector<Resource>& menus) {
    std::set<int64_t> ids;
    std::set<std::string> paths;
    for (const auto& m : menus) {
        if (m.id == 0 || m.path.empty() || m.title.empty() || m.alias.empty()) {
            throw Error("invalid seed menu: " + quoted(m.title));
        }
        if (!ids.insert(m.id).second) throw Error("duplicate seed menu id: " + std::to_string(m.id));
        if (!paths.insert(m.path).second) throw Error("duplicate seed menu path: " + m.path);
    }
}

void seedSystem(store::Database& db, const std::optional<SetupAdmin>& setup) {
    validateCurrentMenuResources(currentMenuResources());
    db.transaction([&](store::Conn& c) { seedSystem(c, setup); });
}

void seedSystem(store::Conn& c, const std::optional<SetupAdmin>& setup) {
    const auto menus = currentMenuResources();
    validateCurrentMenuResources(menus);
    const std::string adminName = setup ? setup->username : "admin";
    const bool adminMissing = c.query("SELECT id FROM dv_user WHERE id = ?", {kAdminId}).empty();
    const std::string adminHash =
        adminMissing ? hashPassword(setup ? setup->password : initialAdminPassword(adminName)) : "";
    const std::string setupHash = setup ? (adminMissing ? adminHash : hashPassword(setup->password)) : "";
    {
        if (adminMissing) {
            c.exec("INSERT INTO dv_user (id, created_id, created_by, created_at, updated_by, updated_at, deleted_at, "
                   "username, password, real_name, nick_name, avatar, sex, phone, phone_verified, email, "
                   "email_verified, status, job_num, login_time, pwd_time) "
                   "VALUES (?, 0, '', ?, '', ?, 0, ?, ?, '', '', '', 1, '', 1, '', 1, 1, '', 0, 0)",
                   {kAdminId, kSeedTime, kSeedTime, adminName, adminHash});
        }
        if (c.query("SELECT id FROM dv_role WHERE id = ?", {kAdminRoleId}).empty()) {
            c.exec("INSERT INTO dv_role (id, created_id, created_by, created_at, updated_by, updated_at, deleted_at, "
                   "name, alias, remark, status, sort) VALUES (?, 0, '', ?, '', ?, 0, ?, ?, '', 1, 1)",
                   {kAdminRoleId, kSeedTime, kSeedTime, "系统管理员", "systemAdmin"});
        }
        for (const auto& m : menus) {
            const std::vector<store::Value> values{m.pid,       m.title,
                                                   m.alias,     m.type,
                                                   m.code,      m.redirect,
                                                   m.path,      m.icon,
                                                   m.status,    m.sort,
                                                   m.component, m.color,
                                                   int64_t{m.hidden}, m.parentRoute,
                                                   int64_t{m.keepAlive}, m.query};
            if (c.query("SELECT id FROM dv_resource WHERE id = ?", {m.id}).empty()) {
                std::vector<store::Value> p{m.id, m.createdId, m.createdBy, m.createdAt, m.updatedBy, m.updatedAt};
                p.insert(p.end(), values.begin(), values.end());
                c.exec("INSERT INTO dv_resource (id, created_id, created_by, created_at, updated_by, updated_at, "
                       "pid, title, alias, type, code, redirect, path, icon, status, sort, component, color, "
                       "hidden, parent_route, keep_alive, query, deleted_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                       p);
            } else {
                std::vector<store::Value> p = values;
                p.emplace_back(m.updatedAt);
                p.emplace_back(m.id);
                c.exec("UPDATE dv_resource SET pid = ?, title = ?, alias = ?, type = ?, code = ?, redirect = ?, "
                       "path = ?, icon = ?, status = ?, sort = ?, component = ?, color = ?, hidden = ?, "
                       "parent_route = ?, keep_alive = ?, query = ?, deleted_at = 0, updated_at = ? WHERE id = ?",
                       p);
            }
        }
        c.exec("DELETE FROM dv_user_role WHERE id = ? OR (user_id = ? AND role_id = ?)",
               {kAdminLinkId, kAdminId, kAdminRoleId});
        c.exec("INSERT INTO dv_user_role (id, user_id, role_id) VALUES (?, ?, ?)", {kAdminLinkId, kAdminId, kAdminRoleId});

        std::vector<store::Value> p{kAdminRoleId};
        for (const auto& m : menus) p.emplace_back(m.path);
        c.exec("DELETE FROM dv_role_resource WHERE role_id = ? AND resource_id IN (SELECT id FROM dv_resource WHERE "
               "deleted_at = 0 AND path IN " +
                   store::inList(menus.size()) + ")",
               p);
        for (size_t i = 0; i < menus.size(); ++i) {
            c.exec("INSERT INTO dv_role_resource (id, role_id, resource_id) VALUES (?, ?, ?)",
                   {kFirstMenuLinkId + static_cast<int64_t>(i), kAdminRoleId, menus[i].id});
        }
        if (setup) {
            c.exec("UPDATE dv_user SET username = ?, password = ?, updated_at = ? WHERE id = ? AND deleted_at = 0",
                   {setup->username, setupHash, nowMilli(), kAdminId});
        }
    }
    sessionGuard().invalidate();
}

}  // namespace dv::sys
