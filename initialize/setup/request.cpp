// The wizard's submission: parsing, defaults, validation, redirect address.
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http/context.h"
#include "initialize/setup/setup.h"
#include "toolkit/strings.h"

namespace dv::initialize::setup {
namespace {

// Shared by metaDefaultsJson() and applyDefaults(), so the form's suggestion and the fallback for
// a blank field stay the same.
constexpr std::string_view kDefaultSqlitePath = "dorvex.db?_busy_timeout=30000";

// Length of the white-space code point that starts s[i], or 0. The set is
// Unicode's White_Space property, as users expect a trim to remove.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then never
    // equal 0xC2 or 0xE1.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    // U+0085 and U+00A0, the two-byte members of the set.
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;                                                  // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;    // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;    // U+3000
    return 0;
}

// Cuts white space from both ends by whole code points; white space inside the text stays.
std::string trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto n = spaceAt(s, b);
        if (n == 0) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last code point.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        auto n = spaceAt(s, k);
        // The space must reach exactly to the end. For the bytes 61 20 80 the step back lands on
        // 20, whose length 1 ends before the stray 80, so nothing is cut.
        if (n == 0 || k + n != e) break;
        e = k;
    }
    return std::string(s.substr(b, e - b));
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a three-byte Chinese
// character counts as one. validate() relies on this for limits in characters rather than bytes.
std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Folds ASCII letters only; all other bytes must be identical.
bool equalsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

[[noreturn]] void badRequest() { throw Error("初始化参数格式错误", 400); }

// As in the two readers below, null counts as an absent member and leaves the field as it was,
// while a wrong type rejects the whole submission.
void readText(const nlohmann::json& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) badRequest();
    out = v.get<std::string>();
}
void readInt(const nlohmann::json& v, int64_t& out) {
    if (v.is_null()) return;
    // Only JSON integers pass: 9527.0 and "9527" are both refused.
    if (v.is_number_integer()) {
        // Values above INT64_MAX are held as unsigned and would turn negative in the conversion
        // below; 9223372036854775808 is therefore refused.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) badRequest();
        out = v.get<int64_t>();
        return;
    }
    badRequest();
}
void readBool(const nlohmann::json& v, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) badRequest();
    out = v.get<bool>();
}

// The member names are those parseRequest() accepts, so the defaults can be sent back as a
// submission. A new field of Request needs an entry in both.
nlohmann::json toJson(const Request& r) {
    return nlohmann::json{
        {"version", r.version},
        {"port", r.port},
        {"dbType", r.dbType},
        {"sqlitePath", r.sqlitePath},
        {"host", r.host},
        {"databasePort", r.databasePort},
        {"dbName", r.dbName},
        {"username", r.username},
        {"password", r.password},
        {"dbConfig", r.dbConfig},
        {"adminUsername", r.adminUsername},
        {"adminPassword", r.adminPassword},
        {"maxIdleConns", r.maxIdleConns},
        {"maxOpenConns", r.maxOpenConns},
        {"logMode", r.logMode},
        {"enableSwagger", r.enableSwagger},
        {"printRoute", r.printRoute},
        {"allowOrigins", r.allowOrigins},
    };
}

}  // namespace

// Members that are not sent keep the zero or empty value of a new Request, which applyDefaults()
// then takes as "not given".
Request parseRequest(std::string_view body) {
    nlohmann::json doc;
    if (!http::parseJson(body, doc) || !doc.is_object()) badRequest();
    Request r;
    // Member names match without regard to letter case; unknown ones are ignored.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // Keys are visited in byte order, capitals first, so when two spellings of a name occur
        // the later one wins: with both "PORT" and "port", the value of "port" stays.
        const std::string& k = it.key();
        const auto& v = it.value();
        if (equalsFold(k, "version")) readText(v, r.version);
        else if (equalsFold(k, "port")) readInt(v, r.port);
        else if (equalsFold(k, "dbType")) readText(v, r.dbType);
        else if (equalsFold(k, "sqlitePath")) readText(v, r.sqlitePath);
        else if (equalsFold(k, "host")) readText(v, r.host);
        else if (equalsFold(k, "databasePort")) readText(v, r.databasePort);
        else if (equalsFold(k, "dbName")) readText(v, r.dbName);
        else if (equalsFold(k, "username")) readText(v, r.username);
        else if (equalsFold(k, "password")) readText(v, r.password);
        else if (equalsFold(k, "dbConfig")) readText(v, r.dbConfig);
        else if (equalsFold(k, "adminUsername")) readText(v, r.adminUsername);
        else if (equalsFold(k, "adminPassword")) readText(v, r.adminPassword);
        else if (equalsFold(k, "maxIdleConns")) readInt(v, r.maxIdleConns);
        else if (equalsFold(k, "maxOpenConns")) readInt(v, r.maxOpenConns);
        else if (equalsFold(k, "logMode")) readText(v, r.logMode);
        else if (equalsFold(k, "enableSwagger")) readBool(v, r.enableSwagger);
        else if (equalsFold(k, "printRoute")) readBool(v, r.printRoute);
        else if (equalsFold(k, "allowOrigins")) readText(v, r.allowOrigins);
    }
    return r;
}

// Suggestions for the form; adminPassword stays empty, so the user has to choose one.
// applyDefaults() repeats these values as literals, so a change here must be made there as well.
std::string metaDefaultsJson() {
    Request d;
    d.version = "1.0.0";
    d.port = 9527;
    d.dbType = "sqlite";
    d.sqlitePath = std::string(kDefaultSqlitePath);
    d.host = "127.0.0.1";
    d.databasePort = "5432";
    d.dbName = "dorvex";
    d.username = "postgres";
    d.adminUsername = "admin";
    d.maxIdleConns = 10;
    d.maxOpenConns = 100;
    d.logMode = "error";
    d.allowOrigins = "*";
    return toJson(d).dump();
}

// Must run before validate(), which compares exact lower-case names. Both passwords are left
// untouched, so spaces typed in them are kept.
void applyDefaults(Request& r) {
    auto orDefault = [](std::string& field, std::string_view fallback) {
        field = trim(field);
        if (field.empty()) field = std::string(fallback);
    };
    orDefault(r.version, "1.0.0");
    // Only 0 means "not given"; a negative port stays and is refused by validate().
    if (r.port == 0) r.port = 9527;
    r.dbType = toolkit::asciiLower(trim(r.dbType));
    if (r.dbType.empty()) r.dbType = "sqlite";

    r.sqlitePath = trim(r.sqlitePath);
    r.host = trim(r.host);
    r.databasePort = trim(r.databasePort);
    r.dbName = trim(r.dbName);
    r.username = trim(r.username);
    r.dbConfig = trim(r.dbConfig);
    // For sqlite the server fields are only trimmed, as buildConfig() does not copy them. An
    // unknown type takes the PostgreSQL defaults below and is then refused by validate().
    if (r.dbType == "sqlite") {
        if (r.sqlitePath.empty()) r.sqlitePath = std::string(kDefaultSqlitePath);
    } else {
        const bool mysql = r.dbType == "mysql";
        orDefault(r.host, "127.0.0.1");
        orDefault(r.databasePort, mysql ? "3306" : "5432");
        orDefault(r.dbName, "dorvex");
        orDefault(r.username, mysql ? "root" : "postgres");
        orDefault(r.dbConfig,
                  mysql ? "charset=utf8mb4&parseTime=True&loc=Local" : "sslmode=disable TimeZone=Asia/Shanghai");
    }

    orDefault(r.adminUsername, "admin");
    // Each limit is filled in by itself: with only maxOpenConns sent as 5, the idle limit becomes
    // 10 and validate() refuses the pair.
    if (r.maxIdleConns == 0) r.maxIdleConns = 10;
    if (r.maxOpenConns == 0) r.maxOpenConns = 100;
    r.logMode = toolkit::asciiLower(trim(r.logMode));
    if (r.logMode.empty()) r.logMode = "error";
    orDefault(r.allowOrigins, "*");
}

// Expects a request that went through applyDefaults(). The rules are tried in order and only the
// first broken one is reported.
std::optional<std::string> validate(const Request& r) {
    if (r.port < 1 || r.port > 65535) return "服务端口必须在 1 到 65535 之间";
    if (r.dbType != "sqlite" && r.dbType != "mysql" && r.dbType != "postgresql")
        return "仅支持 sqlite、mysql 或 postgresql 数据库";
    // The ends are already trimmed, so this search finds white space inside the name. Thirty
    // Chinese characters pass although they take 90 bytes.
    if (r.adminUsername.empty() || r.adminUsername.find_first_of(" \t\r\n") != std::string::npos ||
        codePoints(r.adminUsername) > 30)
        return "管理员账号不能为空、不能包含空白且长度不能超过 30 个字符";
    if (codePoints(r.adminPassword) < 6) return "管理员密码长度不能少于 6 个字符";
    // A positive idle limit that does not exceed the open limit makes the latter positive too.
    if (r.maxIdleConns <= 0 || r.maxOpenConns < r.maxIdleConns) return "数据库连接池参数无效";
    if (r.logMode != "info" && r.logMode != "warn" && r.logMode != "error" && r.logMode != "silent")
        return "数据库日志级别无效";
    return std::nullopt;
}

// The first entry of the forwarded list goes before Host. The port in either is dropped for the
// configured one: host "box:9527" with port 8080 leads to box on 8080.
std::string redirectAddress(std::string_view forwardedHost, std::string_view host, int64_t port) {
    std::string_view raw = host;
    if (!forwardedHost.empty()) raw = forwardedHost.substr(0, forwardedHost.find(','));
    std::string h = trim(raw);
    // A bracketed IPv6 literal: "[::1]:9527" gives "::1". Without a closing bracket, all that
    // follows the opening one is kept.
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
    } else if (auto colon = h.find(':'); colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
        h.resize(colon);  // name:port; a bare IPv6 literal has several colons and no port
    }
    // Wildcard addresses are for listening and name no host to visit, so they become localhost
    // like an empty name.
    if (h.empty() || h == "0.0.0.0" || h == "::") h = "localhost";
    // A colon left at this point means IPv6, which needs its brackets back to keep the port apart.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return "http://" + h + ":" + std::to_string(port) + "/";
}

}  // namespace dv::initialize::setup
