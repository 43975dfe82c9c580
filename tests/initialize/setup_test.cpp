// g++ 12 reports false -Wstringop-overflow and -Wrestrict warnings for string assignments from literals in lambdas.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/loader.h"
#include "core/error.h"
#include "initialize/initialize.h"
#include "initialize/setup/handler.h"
#include "initialize/setup/setup.h"
#include "support/eventually.h"
#include "toolkit/yaml_writer.h"

namespace fs = std::filesystem;
using namespace dv::initialize::setup;

namespace {

// Owns one fresh directory for the span of a test: the constructor creates it and the destructor
// removes the whole tree. Declare it before whatever uses the path, so that it is destroyed last.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place and returns the same buffer, so the
        // template must be a writable string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "dorvex-setup-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing. An exception leaving a
        // destructor would end the test process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads bytes without newline translation. A missing file gives the same empty string as an empty
// one, so tests that care about existence check it separately, and the browser test can poll a
// file that is not there yet.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void writeFile(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}
// The struct starts zeroed, so a failed stat yields mode 0, which no test expects. The mask drops
// the file type bits and keeps the nine permission bits, for example 0100600 becomes 0600.
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
// Looks at direct entries of the directory, not at subdirectories, so pass the directory that
// holds the written file. The tests expect an empty list once a writer has returned, whether it
// wrote or refused.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
    return names;
}

// Sets the one member that has no default. The other members stay as the struct initialises them
// until applyDefaults fills them, so a test changes the request first and then calls
// applyDefaults.
Request valid() {
    Request r;
    r.adminPassword = "secret1";
    return r;
}

// Decodes a single base64 block without line breaks. The output buffer is as long as the input,
// which is more than the three bytes per four characters that EVP_DecodeBlock writes. Malformed
// input returns an empty string, which then fails the key parsing in the caller.
std::string base64Decode(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the surplus has to be cut. "TQ=="
    // returns 3, has two padding characters and therefore shrinks to 1 byte. Leftover zeros would
    // make the end-of-data comparison in the key test fail.
    std::size_t pad = s.size() >= 2 && s[s.size() - 1] == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

// Runs the two calls in the order applyDefaults, then validate. Rows with two wrong members fix
// which rule speaks first: port 70000 with type "oracle" must report the port, and idle -1 with
// log mode "x" must report the pool.
TEST(SetupRequest, ValidationRulesInOrder) {
    struct Case {
        const char* name;
        // Applied to a valid request before the defaults, so a row can also show how a default
        // interacts with a rule: open 5 with idle left at 0 becomes idle 10 against open 5 and is
        // refused.
        std::function<void(Request&)> change;
        const char* message;  // nullptr: accepted
    };
    // The account limit counts characters, not bytes. Thirty of these characters take 90 bytes in
    // UTF-8 and must still pass, while the thirty-first must fail.
    std::string han30, han31;
    for (int i = 0; i < 30; ++i) han30 += "管";
    han31 = han30 + "理";
    std::vector<Case> cases = {
        {"empty object", [](Request& r) { r = Request{}; }, "管理员密码长度不能少于 6 个字符"},
        {"six-character password", [](Request&) {}, nullptr},
        {"port above range", [](Request& r) { r.port = 65536; }, "服务端口必须在 1 到 65535 之间"},
        {"negative port", [](Request& r) { r.port = -1; }, "服务端口必须在 1 到 65535 之间"},
        {"port checked before type", [](Request& r) { r.port = 70000, r.dbType = "oracle"; },
         "服务端口必须在 1 到 65535 之间"},
        {"postgres spelling refused", [](Request& r) { r.dbType = "postgres"; }, "仅支持 sqlite、mysql 或 postgresql 数据库"},
        {"mixed-case PostgreSQL", [](Request& r) { r.dbType = " PostgreSQL "; }, nullptr},
        {"MySQL", [](Request& r) { r.dbType = "MySQL"; }, nullptr},
        {"30 Chinese characters", [&](Request& r) { r.adminUsername = han30; }, nullptr},
        {"31 Chinese characters", [&](Request& r) { r.adminUsername = han31; },
         "管理员账号不能为空、不能包含空白且长度不能超过 30 个字符"},
        {"inner blank", [](Request& r) { r.adminUsername = "ad min"; },
         "管理员账号不能为空、不能包含空白且长度不能超过 30 个字符"},
        {"inner tab", [](Request& r) { r.adminUsername = "ad\tmin"; },
         "管理员账号不能为空、不能包含空白且长度不能超过 30 个字符"},
        {"surrounding blanks are trimmed", [](Request& r) { r.adminUsername = "  root  "; }, nullptr},
        {"five-character password", [](Request& r) { r.adminPassword = "12345"; }, "管理员密码长度不能少于 6 个字符"},
        {"six Chinese characters", [](Request& r) { r.adminPassword = "密码密码密码"; }, nullptr},
        {"idle 0 defaults to 10, above open 5", [](Request& r) { r.maxOpenConns = 5; }, "数据库连接池参数无效"},
        {"negative idle", [](Request& r) { r.maxIdleConns = -3; }, "数据库连接池参数无效"},
        {"open equal to idle", [](Request& r) { r.maxIdleConns = 7, r.maxOpenConns = 7; }, nullptr},
        {"log mode debug", [](Request& r) { r.logMode = "debug"; }, "数据库日志级别无效"},
        {"log mode Warn is lowered", [](Request& r) { r.logMode = "Warn"; }, nullptr},
        {"pool checked before log mode", [](Request& r) { r.maxIdleConns = -1, r.logMode = "x"; }, "数据库连接池参数无效"},
    };
    for (const auto& c : cases) {
        Request r = valid();
        c.change(r);
        applyDefaults(r);
        auto got = validate(r);
        if (c.message) {
            // ASSERT ends the test here because the next line dereferences the optional, which is
            // undefined when it is empty.
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.message) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
        }
    }
}

TEST(SetupRequest, DefaultsPerDatabaseType) {
    Request s = valid();
    s.host = "db.example";
    // Blank text is trimmed to empty. With SQLite it then stays empty, whereas the MySQL request
    // further down gets "dorvex" for the same member.
    s.dbName = "  ";
    applyDefaults(s);
    EXPECT_EQ(s.version, "1.0.0");
    EXPECT_EQ(s.port, 9527);
    EXPECT_EQ(s.dbType, "sqlite");
    // The default path carries its driver option after the question mark, so the value is more
    // than a plain file name.
    EXPECT_EQ(s.sqlitePath, "dorvex.db?_busy_timeout=30000");
    EXPECT_EQ(s.dbName, "");  // network members are not defaulted for SQLite
    EXPECT_EQ(s.adminUsername, "admin");
    EXPECT_EQ(s.maxIdleConns, 10);
    EXPECT_EQ(s.maxOpenConns, 100);
    EXPECT_EQ(s.logMode, "error");
    EXPECT_EQ(s.allowOrigins, "*");

    Request m = valid();
    m.dbType = "MYSQL";
    // Passwords are exempt from trimming, since blanks may be part of them. The check after
    // applyDefaults expects both ends unchanged.
    m.password = "  keep me  ";
    applyDefaults(m);
    EXPECT_EQ(m.dbType, "mysql");
    EXPECT_EQ(m.sqlitePath, "");
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.databasePort, "3306");
    EXPECT_EQ(m.dbName, "dorvex");
    EXPECT_EQ(m.username, "root");
    EXPECT_EQ(m.dbConfig, "charset=utf8mb4&parseTime=True&loc=Local");
    EXPECT_EQ(m.password, "  keep me  ");

    Request p = valid();
    p.dbType = "postgresql";
    // Trimming comes before the test for emptiness: " 6543 " turns into "6543" and is kept, so a
    // default port does not replace it.
    p.databasePort = " 6543 ";
    applyDefaults(p);
    EXPECT_EQ(p.databasePort, "6543");
    EXPECT_EQ(p.username, "postgres");
    EXPECT_EQ(p.dbConfig, "sslmode=disable TimeZone=Asia/Shanghai");
}

// Member names match without regard to case, unknown members are skipped and null is accepted for
// a number. The types themselves are strict: a quoted or fractional port is refused rather than
// converted.
TEST(SetupRequest, ParsesStrictlyTypedMembers) {
    Request r = parseRequest(R"({"PORT": 8080, "dbtype": "mysql", "enableSwagger": true, "unknown": [1],
                                 "adminPassword": " pw ", "maxIdleConns": null})");
    EXPECT_EQ(r.port, 8080);
    EXPECT_EQ(r.dbType, "mysql");
    EXPECT_TRUE(r.enableSwagger);
    EXPECT_EQ(r.adminPassword, " pw ");
    // These inputs cover empty text, a non-object, broken JSON, wrong member types and text after
    // the closing brace. They share one message, so the caller learns nothing about which member
    // was at fault.
    for (const char* bad : {"", "[]", "not json", R"({"port": "8080"})", R"({"port": 80.5})",
                            R"({"adminUsername": 5})", R"({"printRoute": "yes"})", R"({} trailing)"}) {
        try {
            parseRequest(bad);
            // Records a failure without leaving the loop, so the remaining inputs are still tried.
            // An exception of a type other than dv::Error would escape the handler and fail the
            // test.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const dv::Error& e) {
            EXPECT_STREQ(e.what(), "初始化参数格式错误") << bad;
        }
    }
}

// The forwarded host wins over the Host header, and of a comma-separated list the first entry
// counts. The port in the header is dropped and replaced by the configured one:
// "proxy.example:443, inner:9527" with 8080 gives proxy.example:8080.
TEST(SetupRequest, RedirectAddress) {
    struct Case {
        const char* forwarded;
        const char* host;
        int64_t port;
        const char* want;
    };
    // Colons inside an IPv6 address must not be taken for a port separator, so "[fe80::1]" keeps
    // its text and a bare "::1" gains brackets. Wildcard addresses and an empty host become
    // localhost, because a browser cannot usefully open a listen-on-everything address. Port 80 is
    // still written out.
    for (const auto& c : std::vector<Case>{
             {"", "127.0.0.1:9527", 8080, "http://127.0.0.1:8080/"},
             {"", "localhost:9527", 9527, "http://localhost:9527/"},
             {"", "[::1]:9527", 8080, "http://[::1]:8080/"},
             {"", "[fe80::1]", 80, "http://[fe80::1]:80/"},
             {"", "::1", 81, "http://[::1]:81/"},
             {"", "0.0.0.0:9527", 8080, "http://localhost:8080/"},
             {"", "[::]:9527", 8080, "http://localhost:8080/"},
             {"", "", 8080, "http://localhost:8080/"},
             {"proxy.example:443, inner:9527", "127.0.0.1:9527", 8080, "http://proxy.example:8080/"},
             {"setup.example", "127.0.0.1:9527", 9000, "http://setup.example:9000/"},
         }) {
        EXPECT_EQ(redirectAddress(c.forwarded, c.host, c.port), c.want) << c.forwarded << " | " << c.host;
    }
}

// The values are ones that unquoted YAML would read as another type, a comment, a list or an
// alias, or whose control characters and line breaks need escaping. A raw line break inside a
// quoted scalar would be folded to a space, for instance.
TEST(SetupYaml, QuotedTextReadsBackUnchanged) {
    const std::vector<std::string> values = {
        "", "*", "*/5 * * * *", "true", "no", "0123", "1e3", "null", "~", "a: b", "#x", "- item", "[a]",
        "{b}", "'single'", "\"double\"", "back\\slash", "line\nbreak", "tab\there", "\r", std::string("\x01\x7f", 2),
        "中文密码", "trailing  ", "  leading", "a\u2028b\u0085c\uFEFF", "@at", "`tick", "%pct", "&anchor", "!tag",
        "charset=utf8mb4&parseTime=True&loc=Local"};
    dv::toolkit::YamlWriter w;
    w.begin("s");
    // The index goes into the key to keep the keys distinct, and the same index names the failing
    // value in the check below.
    for (std::size_t i = 0; i < values.size(); ++i) w.text("k" + std::to_string(i), values[i]);
    w.end();
    YAML::Node doc = YAML::Load(w.str());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(doc["s"]["k" + std::to_string(i)].as<std::string>(), values[i]) << i;
}

TEST(SetupConfigBuild, SecretsAndFixedValues) {
    Request r = valid();
    r.port = 8080;
    r.dbType = "sqlite";
    // From here on the network members are filled on purpose. If they were left empty, the
    // expectations at the end could not show that the builder clears them for SQLite.
    r.host = "ignored";
    r.username = "ignored";
    r.password = "ignored";
    r.dbConfig = "ignored";
    r.databasePort = "1";
    r.dbName = "ignored";
    applyDefaults(r);
    // Two builds from one request must differ in their secrets, which shows that the keys are
    // generated per build and not derived from the request.
    SetupConfig a = buildConfig(r);
    SetupConfig b = buildConfig(r);
    const auto& s = a.server;
    EXPECT_EQ(s.jwt.signingKey.size(), 64u);
    EXPECT_EQ(s.system.aesKey.size(), 43u);
    EXPECT_EQ(s.ai.encryptionKey.size(), 64u);
    // A result of npos means that no character lies outside the 64 letters, digits, hyphen and
    // underscore.
    EXPECT_EQ(s.jwt.signingKey.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(s.jwt.signingKey, b.server.jwt.signingKey);
    EXPECT_NE(s.jwt.privateKey, b.server.jwt.privateKey);

    // PKCS#1 private key and PKIX public key of one 2048-bit pair.
    std::string der = base64Decode(s.jwt.privateKey);
    // d2i functions advance the pointer they are given, so a separate variable is passed and
    // der.data() remains the start. Afterwards p must equal start plus size, which proves that no
    // bytes follow the key.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* priv = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
    EXPECT_EQ(EVP_PKEY_get_bits(priv), 2048);
    std::string pub = base64Decode(s.jwt.publicKey);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(pub.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &q, static_cast<long>(pub.size()));
    ASSERT_NE(key, nullptr);
    // EVP_PKEY_eq returns 1 for a match and zero or a negative number otherwise, so the result is
    // compared with 1 instead of being treated as a boolean.
    EXPECT_EQ(EVP_PKEY_eq(priv, key), 1);
    EVP_PKEY_free(key);
    EVP_PKEY_free(priv);

    EXPECT_EQ(s.system.sessionCron, "*/5 * * * *");
    EXPECT_EQ(s.jwt.expiresTime, 30);
    EXPECT_EQ(s.codeReview.maxDiffBytes, 524288);
    // SQLite writes the network members empty, whatever the form sent.
    EXPECT_EQ(s.database.host, "");
    EXPECT_EQ(s.database.port, "");
    EXPECT_EQ(s.database.dbName, "");
    EXPECT_EQ(s.database.username, "");
    EXPECT_EQ(s.database.password, "");
    EXPECT_EQ(s.database.config, "");
}

// Compares the key order as text, because a parsed document would not show comment lines or
// indentation. Values are then checked through the YAML parser.
TEST(SetupConfigBuild, RenderedKeysInFileOrder) {
    Request r = valid();
    r.dbType = "mysql";
    // Holds a colon with a blank, a hash and a quote, which would cut or break an unquoted scalar.
    r.password = "p@ss: #word\"";
    applyDefaults(r);
    std::string yaml = renderConfig(buildConfig(r));
    std::vector<std::string> keys;
    std::istringstream in(yaml);
    // Drops a line when its first non-blank character is the hash. It also drops an empty line,
    // where both searches return npos. The password line stays, since its hash comes later than
    // its first character. The key is the text up to the first colon, with its indentation.
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(' ') != line.find('#')) keys.push_back(line.substr(0, line.find(':')));
    // Indentation is part of the expected text and tells nested keys from top-level ones:
    // "version" opens the file while "  version" belongs to system.
    const std::vector<std::string> want = {
        "version", "system", "  port", "  node", "  cluster-name", "  version", "  db-type", "  context-path",
        "  aes-key", "  session-cron", "  print-route", "  enable-swagger", "  allow-origins", "jwt",
        "  signing-key", "  expires-time", "  check-ip", "  private-key", "  public-key", "ai",
        "  encryption-key", "  log-queue-size", "  log-batch-size", "  log-flush-interval-ms", "code-review",
        "  worker-count", "  queue-size", "  workspace-root", "  git-timeout-sec", "  ai-timeout-sec",
        "  max-diff-bytes", "  max-changed-files", "remote-agent", "  heartbeat-timeout-seconds",
        "  command-poll-timeout-seconds", "  dispatch-lease-seconds", "database", "  db-type", "  host",
        "  port", "  db-name", "  username", "  password", "  config", "  max-idle-conns", "  max-open-conns",
        "  log-mode"};  // sqlite-path is left out when empty
    EXPECT_EQ(keys, want);
    YAML::Node doc = YAML::Load(yaml);
    EXPECT_EQ(doc["database"]["password"].as<std::string>(), r.password);
    EXPECT_EQ(doc["system"]["port"].as<int>(), 9527);
    EXPECT_EQ(doc["system"]["enable-swagger"].as<bool>(), false);
}

TEST(SetupFiles, ConfigurationFileModesAndNoOverwrite) {
    TempDir dir;
    Request r = valid();
    applyDefaults(r);
    SetupConfig c = buildConfig(r);

    // Missing directories are created.
    fs::path nested = dir.path / "etc" / "dorvex" / "config.yaml";
    writeSetupConfig(nested.string(), c);
    EXPECT_EQ(modeOf(nested), 0600u);
    EXPECT_EQ(modeOf(nested.parent_path()), 0755u);
    // Rendering the same SetupConfig again must give identical text. The secrets are fixed in
    // buildConfig, not during rendering, and the comparisons in the race test depend on that too.
    EXPECT_EQ(readFile(nested), renderConfig(c));
    EXPECT_TRUE(leftovers(nested.parent_path()).empty());

    // A file with content is never replaced.
    fs::path taken = dir.path / "taken.yaml";
    writeFile(taken, "system:\n  port: 1\n");
    try {
        writeSetupConfig(taken.string(), c);
        ADD_FAILURE() << "overwrote a configuration file";
    } catch (const dv::Error& e) {
        EXPECT_STREQ(e.what(), "配置文件已存在，拒绝覆盖");
    }
    // Refusing is not enough; the old bytes must also survive the attempt.
    EXPECT_EQ(readFile(taken), "system:\n  port: 1\n");

    // An empty one is.
    fs::path empty = dir.path / "empty.yaml";
    writeFile(empty, "");
    writeSetupConfig(empty.string(), c);
    EXPECT_EQ(readFile(empty), renderConfig(c));
    EXPECT_EQ(modeOf(empty), 0600u);
    EXPECT_TRUE(leftovers(dir.path).empty());
}

// Six threads write different configurations to one empty file. One must win and five must be
// refused with the usual message, and the file must hold one complete configuration rather than a
// mixture.
TEST(SetupFiles, RacingWritersLeaveExactlyOneConfiguration) {
    TempDir dir;
    fs::path target = dir.path / "config.yaml";
    writeFile(target, "");  // the empty-file path is the one with a check-then-replace step
    Request r = valid();
    applyDefaults(r);
    std::vector<SetupConfig> configs;
    // Built before the threads start, so key generation does not spread out their writes. The
    // random secrets make the six texts distinct, which lets the final count identify a single
    // winner.
    for (int i = 0; i < 6; ++i) configs.push_back(buildConfig(r));
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value because the loop goes on changing its own i while the
        // thread runs. The rest is captured by reference and outlives the threads, which are
        // joined below.
        threads.emplace_back([&, i] {
            try {
                writeSetupConfig(target.string(), configs[static_cast<std::size_t>(i)]);
                ++wins;
            } catch (const dv::Error& e) {
                EXPECT_STREQ(e.what(), "配置文件已存在，拒绝覆盖");
                ++refusals;
            }
        });
    }
    // The counters and the file are read after the joins, when no writer can still be active.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refusals.load(), 5);
    std::string content = readFile(target);
    int matches = 0;
    // The comparison yields 0 or 1, so the sum counts the matching configurations. Zero would mean
    // a partial or mixed file.
    for (const auto& c : configs) matches += content == renderConfig(c);
    EXPECT_EQ(matches, 1);
    EXPECT_TRUE(leftovers(dir.path).empty());
}

// Unlike writeSetupConfig, which throws when the target has content, the logger writer leaves
// existing content alone and returns normally. The file is also more widely readable, 0644 against
// 0600.
TEST(SetupFiles, LoggerConfiguration) {
    TempDir dir;
    fs::path logger = dir.path / "logger.json";
    writeSetupLoggerConfig(logger.string());
    std::string content = readFile(logger);
    // The exact size and the literal line searched for below pin the layout of the text, which
    // parsing as JSON would not notice.
    EXPECT_EQ(content.size(), 260u);
    EXPECT_EQ(modeOf(logger), 0644u);
    auto json = nlohmann::json::parse(content);
    EXPECT_EQ(json["level"], "error");
    EXPECT_EQ(json["outputPaths"], nlohmann::json::array({"stdout", "./logs/dorvex.log"}));
    EXPECT_EQ(json["encoderConfig"]["timeEncoder"], "iso8601");
    EXPECT_NE(content.find("  \"outputPaths\": [\"stdout\", \"./logs/dorvex.log\"],\n"), std::string::npos);

    // Existing content stays; an empty file gets the default.
    writeFile(logger, "{\"level\":\"debug\"}");
    writeSetupLoggerConfig(logger.string());
    EXPECT_EQ(readFile(logger), "{\"level\":\"debug\"}");
    writeFile(logger, "");
    writeSetupLoggerConfig(logger.string());
    EXPECT_EQ(readFile(logger), content);
    EXPECT_TRUE(leftovers(dir.path).empty());
}

// Missing and empty files both ask for setup, matching writeSetupConfig, which agrees to fill
// exactly those two.
TEST(SetupFiles, SetupRequired) {
    TempDir dir;
    fs::path p = dir.path / "config.yaml";
    EXPECT_TRUE(dv::initialize::setupRequired(p.string()));
    writeFile(p, "");
    EXPECT_TRUE(dv::initialize::setupRequired(p.string()));
    writeFile(p, "system: {}\n");
    EXPECT_FALSE(dv::initialize::setupRequired(p.string()));
    // Cannot be examined (a path below a regular file): no wizard.
    EXPECT_FALSE(dv::initialize::setupRequired((p / "x.yaml").string()));
}

// ---- request handling, without the network -------------------------------

namespace {
// Bundles one request with the storage behind it and drives Handler directly. The two lookup
// functions installed by run capture this, so a Call must stay at its address and alive for as
// long as its Exchange may use them.
struct Call {
    std::string method, path, body;
    std::map<std::string, std::string> headers, query;
    Exchange x;
    Call(std::string m, std::string p, std::string b = "") : method(std::move(m)), path(std::move(p)), body(std::move(b)) {}
    Exchange& run(Handler& h, const std::function<void()>& onSuccess = {}) {
        x.method = method;
        x.path = path;
        x.body = body;
        // Returns a view into the headers map, valid while that entry is unchanged. The lookup is
        // case-sensitive, so a test must spell a header name as the handler asks for it. An absent
        // header gives an empty view.
        x.header = [this](std::string_view n) -> std::string_view {
            auto it = headers.find(std::string(n));
            return it == headers.end() ? std::string_view() : std::string_view(it->second);
        };
        x.query = [this](std::string_view n) {
            auto it = query.find(std::string(n));
            return it == query.end() ? std::string() : it->second;
        };
        h.handle(x, onSuccess);
        return x;
    }
};
}  // namespace

TEST(SetupHandler, TokenGuardsTheApiAndPageIsOpen) {
    TempDir dir;
    int prepared = 0;
    Wizard::Options o;
    o.configPath = (dir.path / "config.yaml").string();
    o.loggerPath = (dir.path / "logger.json").string();
    o.token = "tok-123";
    // Replaces the database step with a counter, so the test can prove that refused requests never
    // get that far.
    o.prepareDatabase = [&](const Request&, const dv::config::Database&) { ++prepared; };
    Handler h(o);

    Call page("GET", "/");
    EXPECT_EQ(page.run(h).status, 200);
    EXPECT_EQ(page.x.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.x.responseBody.find("id=\"setup-form\""), std::string::npos);
    EXPECT_NE(page.x.responseBody.find("<title>DORVEX 初始化向导</title>"), std::string::npos);

    // A known API path with the wrong method is redirected to the page like an unknown path,
    // without a token being asked for.
    for (auto [m, p] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "/favicon.ico"}, {"POST", "/"}, {"PUT", "/api/init/config"}, {"POST", "/api/init/meta"}}) {
        Call other(m, p);
        EXPECT_EQ(other.run(h).status, 302) << m << " " << p;
        EXPECT_EQ(other.x.location, "/");
    }

    const std::string body = R"({"adminPassword":"secret1"})";
    // Covers a missing token, a proper prefix, an extension by one character and a difference in
    // case, so a comparison by prefix or without case would be caught.
    for (const char* wrong : {"", "tok-12", "tok-1234", "TOK-123"}) {
        Call post("POST", "/api/init/config", body);
        // For the empty value the header is left out entirely, while the meta request below sends
        // its query member with empty text. Both forms must give 401.
        if (*wrong) post.headers["X-Setup-Token"] = wrong;
        EXPECT_EQ(post.run(h).status, 401) << wrong;
        Call meta("GET", "/api/init/meta");
        meta.query["token"] = wrong;
        EXPECT_EQ(meta.run(h).status, 401) << wrong;
    }
    EXPECT_EQ(prepared, 0);
    EXPECT_FALSE(fs::exists(o.configPath));
    EXPECT_FALSE(fs::exists(o.loggerPath));

    // The trailing slash is accepted as the same route. This request passes the token in the
    // query, whereas submissions pass it in the X-Setup-Token header.
    Call meta("GET", "/api/init/meta/");
    meta.query["token"] = "tok-123";
    EXPECT_EQ(meta.run(h).status, 200);
    auto j = nlohmann::json::parse(meta.x.responseBody);
    EXPECT_EQ(j["code"], "1");
    EXPECT_EQ(j["msg"], "ok");
    EXPECT_EQ(j["data"]["configPath"], o.configPath);
    EXPECT_EQ(j["data"]["defaults"]["port"], 9527);
    EXPECT_EQ(j["data"]["defaults"]["databasePort"], "5432");
    EXPECT_EQ(j["data"]["defaults"]["username"], "postgres");
    EXPECT_EQ(j["data"]["defaults"]["dbConfig"], "");
    EXPECT_EQ(j["data"]["defaults"]["enableSwagger"], false);
}

TEST(SetupHandler, SubmissionFlowAndBusyFlag) {
    TempDir dir;
    Wizard::Options o;
    o.configPath = (dir.path / "config.yaml").string();
    o.loggerPath = (dir.path / "logger.json").string();
    o.token = "t";
    // The first promise tells the test that the database step has been entered, and the second
    // keeps that step waiting until the test lets it go. This makes the overlap certain without
    // sleeps.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Plain bools suffice because they change only while no submission is running: before the
    // runner thread starts and after it has been joined.
    bool block = false, failDb = true;
    o.prepareDatabase = [&](const Request& r, const dv::config::Database& db) {
        EXPECT_EQ(db.dbType, r.dbType);
        if (failDb) throw dv::Error("连接数据库: refused");
        if (block) {
            // A promise can be fulfilled once; a second call would throw. This is why block is
            // cleared again before the third submission.
            entered.set_value();
            released.wait();
        }
    };
    Handler h(o);
    auto post = [&](std::string body, std::string host = "127.0.0.1:9527") {
        auto c = std::make_unique<Call>("POST", "/api/init/config", std::move(body));
        c->headers["X-Setup-Token"] = "t";
        c->headers["Host"] = host;
        return c;
    };

    // Failures clear the flag and leave no file behind.
    auto bad = post("{");
    EXPECT_EQ(bad->run(h).status, 400);
    EXPECT_EQ(nlohmann::json::parse(bad->x.responseBody)["msg"], "初始化参数格式错误");
    auto invalid = post("{}");
    EXPECT_EQ(invalid->run(h).status, 400);
    EXPECT_EQ(nlohmann::json::parse(invalid->x.responseBody)["msg"], "管理员密码长度不能少于 6 个字符");
    auto dbDown = post(R"({"adminPassword":"secret1"})");
    EXPECT_EQ(dbDown->run(h).status, 400);
    // Compares the whole object, so an extra member such as data in an error reply would fail too.
    // The database error text is passed on behind a fixed prefix.
    EXPECT_EQ(nlohmann::json::parse(dbDown->x.responseBody),
              (nlohmann::json{{"code", "0"}, {"msg", "初始化失败：连接数据库: refused"}}));
    EXPECT_FALSE(fs::exists(o.configPath));
    EXPECT_FALSE(fs::exists(o.loggerPath));

    // A second submission while one runs gets 409 and does not disturb it.
    failDb = false;
    block = true;
    int successes = 0;
    auto first = post(R"({"adminPassword":"secret1","port":8080})");
    std::thread runner([&] { first->run(h, [&] { ++successes; }); });
    // Once this returns, the first submission is inside the database step and holds the busy flag.
    // Sending the second one earlier could let it win the flag instead.
    entered.get_future().wait();
    auto second = post(R"({"adminPassword":"secret1"})");
    EXPECT_EQ(second->run(h).status, 409);
    EXPECT_EQ(nlohmann::json::parse(second->x.responseBody)["msg"], "初始化正在执行，请勿重复提交");
    // Released after the second reply has been checked; otherwise the first could finish
    // beforehand and the 409 would come from the completed state.
    release.set_value();
    // The join must precede the reads below, since the exchange and the success counter are
    // written on the runner thread without a lock.
    runner.join();
    EXPECT_EQ(first->x.status, 200);
    auto ok = nlohmann::json::parse(first->x.responseBody);
    EXPECT_EQ(ok["code"], "1");
    EXPECT_EQ(ok["msg"], "初始化成功");
    EXPECT_EQ(ok["data"]["configPath"], o.configPath);
    EXPECT_EQ(ok["data"]["redirectPath"], "http://127.0.0.1:8080/");
    EXPECT_EQ(ok["data"]["autoRestart"], true);
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(modeOf(o.configPath), 0600u);
    EXPECT_EQ(modeOf(o.loggerPath), 0644u);

    // The flag stays set after a success.
    block = false;
    auto third = post(R"({"adminPassword":"secret1"})");
    EXPECT_EQ(third->run(h).status, 409);
}

// The file appears during the database step, after the request was accepted and before the
// configuration is written. The refusal must therefore come from the write itself, not from an
// earlier check.
TEST(SetupHandler, ConfigurationThatAppearedMeanwhileIsKept) {
    TempDir dir;
    Wizard::Options o;
    o.configPath = (dir.path / "config.yaml").string();
    o.loggerPath = (dir.path / "logger.json").string();
    o.token = "t";
    o.prepareDatabase = [&](const Request&, const dv::config::Database&) {
        writeFile(o.configPath, "system:\n  port: 7000\n");  // another process, during the submission
    };
    Handler h(o);
    Call c("POST", "/api/init/config", R"({"adminPassword":"secret1"})");
    c.headers["X-Setup-Token"] = "t";
    EXPECT_EQ(c.run(h).status, 400);
    EXPECT_EQ(nlohmann::json::parse(c.x.responseBody)["msg"], "初始化失败：配置文件已存在，拒绝覆盖");
    EXPECT_EQ(readFile(o.configPath), "system:\n  port: 7000\n");
    EXPECT_TRUE(leftovers(dir.path).empty());
}

// Takes a request through defaults, build, file and loader, and compares the decoded result with
// what went in. A key name or type on which writer and loader disagree shows up here.
TEST(SetupFiles, ConfigurationLoadsBackThroughTheLoader) {
    TempDir dir;
    Request r = valid();
    r.port = 18080;
    r.dbType = "MySQL";
    r.host = "db.internal";
    r.databasePort = "3307";
    // Looks like a YAML boolean but must come back as text. The password below likewise mixes
    // quotes, a backslash, a hash and a final line break.
    r.username = "true";
    r.password = "p@ss: #\"word\\ 0123\n";
    r.dbConfig = "?charset=utf8mb4";
    r.maxIdleConns = 4;
    r.maxOpenConns = 8;
    r.logMode = "Info";
    r.enableSwagger = true;
    r.printRoute = true;
    r.allowOrigins = "https://a.example, https://b.example";
    applyDefaults(r);
    SetupConfig c = buildConfig(r);
    fs::path path = dir.path / "config.yaml";
    writeSetupConfig(path.string(), c);

    dv::config::Loader loader(path.string());
    loader.read();
    std::string errors;
    // The file has to be read before decoding. Decoding starts from a default Server, and problems
    // are collected in the string, so an empty string is checked before the values.
    dv::config::Server s = loader.decode(dv::config::Server{}, &errors);
    EXPECT_EQ(errors, "");
    // The generated secrets have no fixed value to expect, so they are compared with the
    // configuration held in memory.
    const auto& w = c.server;
    EXPECT_EQ(s.system.port, 18080);
    EXPECT_EQ(s.system.node, 0);
    EXPECT_EQ(s.system.version, "1.0.0");
    EXPECT_EQ(s.system.dbType, "mysql");
    EXPECT_EQ(s.system.contextPath, "");
    EXPECT_EQ(s.system.aesKey, w.system.aesKey);
    EXPECT_EQ(s.system.sessionCron, "*/5 * * * *");
    EXPECT_TRUE(s.system.printRoute);
    EXPECT_TRUE(s.system.enableSwagger);
    EXPECT_EQ(s.system.allowOrigins, "https://a.example, https://b.example");
    EXPECT_EQ(s.jwt.signingKey, w.jwt.signingKey);
    EXPECT_EQ(s.jwt.expiresTime, 30);
    EXPECT_FALSE(s.jwt.checkIp);
    EXPECT_EQ(s.jwt.privateKey, w.jwt.privateKey);
    EXPECT_EQ(s.jwt.publicKey, w.jwt.publicKey);
    EXPECT_EQ(s.ai.encryptionKey, w.ai.encryptionKey);
    EXPECT_EQ(s.ai.logQueueSize, 2048);
    EXPECT_EQ(s.ai.logBatchSize, 100);
    EXPECT_EQ(s.ai.logFlushIntervalMs, 1000);
    EXPECT_EQ(s.codeReview.workerCount, 2);
    EXPECT_EQ(s.codeReview.queueSize, 128);
    EXPECT_EQ(s.codeReview.workspaceRoot, "");
    EXPECT_EQ(s.codeReview.gitTimeoutSec, 120);
    EXPECT_EQ(s.codeReview.aiTimeoutSec, 180);
    EXPECT_EQ(s.codeReview.maxDiffBytes, 524288);
    EXPECT_EQ(s.codeReview.maxChangedFiles, 200);
    EXPECT_EQ(s.remoteAgent.heartbeatTimeoutSeconds, 30);
    EXPECT_EQ(s.remoteAgent.commandPollTimeoutSeconds, 25);
    EXPECT_EQ(s.remoteAgent.dispatchLeaseSeconds, 30);
    EXPECT_EQ(s.database.dbType, "mysql");
    EXPECT_EQ(s.database.sqlitePath, "");
    EXPECT_EQ(s.database.host, "db.internal");
    EXPECT_EQ(s.database.port, "3307");
    EXPECT_EQ(s.database.dbName, "dorvex");
    EXPECT_EQ(s.database.username, "true");
    EXPECT_EQ(s.database.password, r.password);
    EXPECT_EQ(s.database.config, "?charset=utf8mb4");
    EXPECT_EQ(s.database.maxIdleConns, 4);
    EXPECT_EQ(s.database.maxOpenConns, 8);
    EXPECT_EQ(s.database.logMode, "info");
}

TEST(SetupBrowser, OpensWithTheAddressAsOneArgumentUnlessSwitchedOff) {
    TempDir dir;
    fs::path record = dir.path / "argv";
    fs::path opener = dir.path / "xdg-open";
    // A stand-in opener that records its arguments, one per line.
    writeFile(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done\n");
    fs::permissions(opener, fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    // Copied at once, because the pointer from getenv may become invalid when the variable is set
    // again.
    std::string savedPath = oldPath ? oldPath : "";
    const char* oldFlag = std::getenv("DORVEX_NO_BROWSER");
    // The optional keeps "not set" apart from "set to empty", so the restore at the end can choose
    // between setenv and unsetenv.
    std::optional<std::string> savedFlag = oldFlag ? std::optional<std::string>(oldFlag) : std::nullopt;
    ::setenv("PATH", (dir.path.string() + ":" + savedPath).c_str(), 1);

    // Counts line breaks, so an argument counts once its line is complete. Before the opener has
    // run the file is missing, reads as empty and gives zero.
    auto recorded = [&](std::size_t lines) {
        std::string r = readFile(record);
        return static_cast<std::size_t>(std::count(r.begin(), r.end(), '\n')) >= lines;
    };

    // Each call with its own address, the switched-off one between two that
    // open: the opener runs before the call returns, so an opening by the
    // middle call would be recorded ahead of the last one's.
    const std::string url = "http://localhost:9527/?token=a;b$(touch x)&c=`d`";
    ::setenv("DORVEX_NO_BROWSER", "true", 1);  // only "1" keeps the browser closed
    openBrowser(url + "&n=1");
    // Waiting for the first line before going on keeps the order of the record fixed, which the
    // exact comparison below relies on.
    EXPECT_TRUE(dv::test::eventually([&] { return recorded(1); }));
    ::setenv("DORVEX_NO_BROWSER", "1", 1);
    openBrowser(url + "&n=2");
    ::unsetenv("DORVEX_NO_BROWSER");
    openBrowser(url + "&n=3");
    EXPECT_TRUE(dv::test::eventually([&] { return recorded(2); }));
    EXPECT_EQ(readFile(record), url + "&n=1\n" + url + "&n=3\n");
    EXPECT_FALSE(fs::exists("x"));

    ::setenv("PATH", savedPath.c_str(), 1);
    if (savedFlag) ::setenv("DORVEX_NO_BROWSER", savedFlag->c_str(), 1);
    else ::unsetenv("DORVEX_NO_BROWSER");
}
