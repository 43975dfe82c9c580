/*
 * Fills the system tables with the administrator, its role, the menu tree and the links between
 * them, and can be run again on a database that already holds them. The menu table is turned into
 * resources, checked for faults and then written row by row under fixed IDs. Missing rows are
 * inserted, existing menu entries are reset to their seeded values, and the administrator's links
 * are rebuilt last, since they refer to the rows before them. Registration hands this work to the
 * migration as a seed callback.
 */
#include "app/sys/service/seed.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "app/sys/service/password.h"
#include "app/sys/service/session_guard.h"
#include "core/db/migrate.h"
#include "core/error.h"
#include "core/log.h"
#include "toolkit/crypto.h"

namespace dv::sys {

namespace {

// A constant instead of the clock, so that each run writes the same creation and update times.
constexpr int64_t kSeedTime = 1781936428406;
constexpr int64_t kAdminId = 1;
constexpr int64_t kAdminRoleId = 1;
constexpr int64_t kAdminLinkId = 2068217399865245703;
// Menu links are numbered from here by position in kMenus: the first entry gets 11001, the
// nineteenth 11019.
constexpr int64_t kFirstMenuLinkId = 11001;

// One menu entry as literals. The fields it lacks, such as code, color and hidden, keep the
// defaults of Resource.
struct SeedRow {
    int64_t id, pid;
    const char *title, *alias, *path, *redirect, *icon;
    int64_t sort;
    const char* component;
    bool keepAlive;
};

// Children name their parent's ID in pid, and top-level entries carry pid 1, which is not itself a
// row here. The position of a row decides the ID of its role link, so inserting or moving a row
// renumbers the links after it; the menu IDs need not be in order. A pid without a matching row is
// not detected by the validation.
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

// Escapes only double quotes and backslashes: a"b becomes "a\"b". Other characters, including
// control characters, pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Makes 20 characters, one for each random byte. The alphabet leaves out I, O, l, 0 and 1, which
// are easily misread when the password is copied from the log.
std::string randomPassword() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string out;
    // The size less one excludes the terminating NUL, leaving 57 characters: byte 60 gives index
    // 3, the letter D.
    for (unsigned char b : toolkit::randomBytes(20)) out.push_back(alphabet[b % (sizeof alphabet - 1)]);
    return out;
}

// The password of an administrator that the seed itself creates: the
// operator's, or a random one to be shown once the account exists.
std::string initialAdminPassword(bool& generated) {
    const char* env = std::getenv("DORVEX_ADMIN_PASSWORD");
    // A variable that is set but empty counts as unset, so the account never gets an empty
    // password from it. The flag tells the caller that the password exists nowhere else and has to
    // be printed.
    generated = env == nullptr || *env == '\0';
    return generated ? randomPassword() : std::string(env);
}

}  // namespace

// Builds a fresh list on each call, in table order, which seedSystem relies on when it numbers the
// role links.
std::vector<Resource> currentMenuResources() {
    std::vector<Resource> out;
    for (const auto& m : kMenus) {
        Resource r;
        r.ID = m.id;
        r.CreatedId = 1;
        r.CreatedBy = "admin";
        r.CreatedAt = kSeedTime;
        r.UpdatedBy = "admin";
        r.UpdatedAt = kSeedTime;
        r.Pid = m.pid;
        r.Title = m.title;
        r.Alias = m.alias;
        r.Type = 1;
        r.Redirect = m.redirect;
        r.Path = m.path;
        r.Icon = m.icon;
        r.Status = 1;
        r.Sort = m.sort;
        r.Component = m.component;
        r.KeepAlive = m.keepAlive;
        r.Query = "{}";
        out.push_back(r);
    }
    return out;
}

// Paths must be unique as well as IDs, because seedSystem looks up the entries whose role links it
// replaces by path. The checks run row by row, so the error names the first faulty row, and a row
// with an empty field is reported before any duplicate.
void validateCurrentMenuResources(const std::vector<Resource>& menus) {
    std::set<int64_t> ids;
    std::set<std::string> paths;
    for (const auto& m : menus) {
        if (m.ID == 0 || m.Path.empty() || m.Title.empty() || m.Alias.empty()) {
            throw Error("invalid seed menu: " + quoted(m.Title));
        }
        if (!ids.insert(m.ID).second) throw Error("duplicate seed menu id: " + std::to_string(m.ID));
        if (!paths.insert(m.Path).second) throw Error("duplicate seed menu path: " + m.Path);
    }
}

void seedSystem(db::Database& db, const std::optional<SetupAdmin>& setup) {
    // Checked before the transaction opens, so a faulty table fails without touching the database.
    // The overload below checks again because it can also be called directly.
    validateCurrentMenuResources(currentMenuResources());
    db.transaction([&](db::Tx& tx) { seedSystem(tx, setup); });
}

void seedSystem(db::Tx& tx, const std::optional<SetupAdmin>& setup) {
    const auto menus = currentMenuResources();
    validateCurrentMenuResources(menus);
    const std::string adminName = setup ? setup->username : "admin";
    // Deleted rows count as present: a deleted administrator, role or menu
    // entry is not created again. Every insert leaves a row that is already
    // there untouched, should another instance have written it meanwhile.
    const bool adminMissing = !tx.query<User>().unscoped().whereEq("id", kAdminId).exists();
    bool generated = false;
    // Stays empty when the wizard supplied an account or the administrator exists; the environment
    // variable is not read then.
    const std::string initialPassword = adminMissing && !setup ? initialAdminPassword(generated) : "";
    const std::string adminHash = adminMissing ? hashPassword(setup ? setup->password : initialPassword) : "";
    // A new account reuses the hash just made from the same wizard password; an existing one needs
    // its own. Without setup data nothing is hashed here.
    const std::string setupHash = setup ? (adminMissing ? adminHash : hashPassword(setup->password)) : "";
    if (adminMissing) {
        User u;
        u.ID = kAdminId;
        u.CreatedAt = kSeedTime;
        u.UpdatedAt = kSeedTime;
        u.Username = adminName;
        u.Password = adminHash;
        u.Sex = 1;
        u.PhoneVerified = 1;
        u.EmailVerified = 1;
        u.Status = 1;
        // A result other than 1 means that the row was already there, so this password is not in
        // force and must not be printed. A password taken from the environment is not printed
        // either.
        if (tx.insertOrIgnore(u) == 1 && generated) {
            log::println("Created the administrator account \"" + adminName + "\" with the password: " + initialPassword);
            log::println("Sign in and change it; it is not shown again.");
        }
    }
    if (!tx.query<Role>().unscoped().whereEq("id", kAdminRoleId).exists()) {
        Role r;
        r.ID = kAdminRoleId;
        r.CreatedAt = kSeedTime;
        r.UpdatedAt = kSeedTime;
        r.Name = "系统管理员";
        r.Alias = "systemAdmin";
        r.Status = 1;
        r.Sort = 1;
        tx.insertOrIgnore(r);
    }
    for (auto m : menus) {
        // Only a row inserted just now skips the update. An entry that existed, or that another
        // instance inserted after the check, goes on to be reset below.
        if (!tx.query<Resource>().unscoped().whereEq("id", m.ID).exists() && tx.insertOrIgnore(m) == 1) continue;
        // Restores the entry as seeded, deleted or not; its creator and
        // creation time stay.
        tx.query<Resource>()
            .unscoped()
            .whereEq("id", m.ID)
            .update({{"pid", m.Pid},
                     {"title", m.Title},
                     {"alias", m.Alias},
                     {"type", m.Type},
                     {"code", m.Code},
                     {"redirect", m.Redirect},
                     {"path", m.Path},
                     {"icon", m.Icon},
                     {"status", m.Status},
                     {"sort", m.Sort},
                     {"component", m.Component},
                     {"color", m.Color},
                     {"hidden", m.Hidden},
                     {"parent_route", m.ParentRoute},
                     {"keep_alive", m.KeepAlive},
                     {"query", m.Query},
                     {"deleted_at", 0},
                     {"updated_at", m.UpdatedAt}});
    }
    // Clears both possible conflicts before the insert: a row that holds the fixed ID for some
    // other pair, and the same pair stored under another ID.
    tx.query<UserRole>()
        .where("id = ?", kAdminLinkId)
        .orWhere("user_id = ? AND role_id = ?", kAdminId, kAdminRoleId)
        .remove();
    UserRole link;
    link.ID = kAdminLinkId;
    link.UserId = kAdminId;
    link.RoleId = kAdminRoleId;
    tx.insertOrIgnore(link);

    // The administrator role's links to live entries on the seed paths are
    // replaced; its links to other entries stay.
    std::vector<std::string> paths;
    for (const auto& m : menus) paths.push_back(m.Path);
    // Runs after the menu loop, so entries that were deleted and have just been restored are found
    // too. Entries that share a seed path under another ID are included, and the role loses its
    // links to them.
    const auto onSeedPaths = tx.query<Resource>().whereIn("path", paths).pluck<int64_t>("id");
    tx.query<RoleResource>().whereEq("role_id", kAdminRoleId).whereIn("resource_id", onSeedPaths).remove();
    std::vector<RoleResource> links;
    for (size_t i = 0; i < menus.size(); ++i) {
        RoleResource rr;
        // For example, index 9 is menu 10017, so its link gets ID 11010.
        rr.ID = kFirstMenuLinkId + static_cast<int64_t>(i);
        rr.RoleId = kAdminRoleId;
        rr.ResourceId = menus[i].ID;
        links.push_back(rr);
    }
    tx.insertOrIgnore(links);
    if (setup) {
        // Gives an administrator that already existed the name and password from the wizard; for
        // one created above, it writes the same values again.
        tx.query<User>().whereEq("id", kAdminId).update({{"username", setup->username}, {"password", setupHash}});
    }
    sessionGuard().invalidate();
}

// The callback turns the optional account into setup data. A null pointer leaves it empty, which
// leads seedSystem to the environment variable or a random password if the administrator is
// missing.
void registerSystemSchema() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerSysTables();
        db::registerSeed("system administration", [](db::Tx& tx, const db::AdminAccount* admin) {
            std::optional<SetupAdmin> setup;
            if (admin != nullptr) setup = SetupAdmin{admin->username, admin->password};
            seedSystem(tx, setup);
        });
    });
}

}  // namespace dv::sys
