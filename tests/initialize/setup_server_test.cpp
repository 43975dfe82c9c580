// The wizard over real HTTP on loopback, with a real SQLite file.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/loader.h"
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "initialize/setup/setup.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "app/sys/service/password.h"

namespace fs = std::filesystem;
using namespace dv::initialize::setup;
using namespace std::chrono_literals;

namespace {

// A directory of its own for each test, removed with everything in it when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable string,
        // not a literal.
        std::string tmpl = (fs::temp_directory_path() / "dorvex-wizard-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

using dv::test::HttpResponse;

// Sends one request to the wizard on loopback. The headers are taken by value, so adding Host
// leaves the caller's list unchanged.
HttpResponse call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  dv::test::Headers headers = {}) {
    headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
    return dv::test::request(port, method, target, body, headers);
}

unsigned modeOf(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits and drops the file type. The struct starts zeroed, so a path that
    // cannot be read gives 0, which matches none of the expected modes.
    return st.st_mode & 0777;
}

// Whether a fresh listener can take `port` on every IPv4 interface right now.
bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR keeps finished connections from this test, still in TIME_WAIT, from making the
    // port look taken. On Linux a socket still listening there makes the bind fail all the same.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The wildcard address conflicts with a listener on any single interface, loopback included.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Members are destroyed in reverse order, so done goes first. A future from std::async waits for
// its task, which means serve() has returned before the wizard is freed.
struct Running {
    std::unique_ptr<Wizard> wizard;
    int port = 0;
    std::future<void> done;
};

Running start(Wizard::Options o) {
    Running r;
    o.port = 0;
    r.wizard = std::make_unique<Wizard>(std::move(o));
    // Binding before the task starts makes the real port known to the caller at once.
    r.port = r.wizard->bind();
    // The task captures the wizard's raw pointer, not r, so returning or moving the struct does
    // not disturb it. An exception from serve() is kept in the future.
    r.done = std::async(std::launch::async, [w = r.wizard.get()] { w->serve(); });
    return r;
}

}  // namespace

// Walks through refusals first and one accepted submission last, all against the same wizard, so
// each refusal must leave it serving.
TEST(SetupServer, ServesThePageAndRefusesTheApiWithoutToken) {
    TempDir dir;
    Wizard::Options o;
    o.configPath = (dir.path / "config.yaml").string();
    o.loggerPath = (dir.path / "logger.json").string();
    o.token = secureRandomString(32);
    bool prepared = false;
    // Replaces the real database step, so this test opens no database and can tell whether a
    // submission got that far.
    o.prepareDatabase = [&](const Request&, const dv::config::Database&) { prepared = true; };
    // start() receives a copy, so the token and paths in o stay readable below.
    Running w = start(o);

    HttpResponse page = call(w.port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"setup-form\""), std::string::npos);

    HttpResponse other = call(w.port, "GET", "/v1/sys/user");
    EXPECT_EQ(other.status, 302);
    EXPECT_EQ(other.header("Location"), "/");

    const std::string body = R"({"adminPassword":"secret1"})";
    EXPECT_EQ(call(w.port, "GET", "/api/init/meta").status, 401);
    EXPECT_EQ(call(w.port, "POST", "/api/init/config", body).status, 401);
    EXPECT_EQ(call(w.port, "POST", "/api/init/config?token=wrong", body).status, 401);
    // A refused submission must stop before the database step and before any file is written.
    EXPECT_FALSE(prepared);
    EXPECT_FALSE(fs::exists(o.configPath));

    // The token is accepted in the query string here and in the X-Setup-Token header further down.
    HttpResponse meta = call(w.port, "GET", "/api/init/meta?token=" + o.token);
    EXPECT_EQ(meta.status, 200);
    EXPECT_EQ(nlohmann::json::parse(meta.body)["data"]["configPath"], o.configPath);

    // Past the 4 MiB body limit.
    std::string huge(4 * 1024 * 1024 + 1, ' ');
    // The token is correct, so the size alone causes the refusal. 4 MiB is 4,194,304 bytes and
    // this body is one byte longer.
    EXPECT_EQ(call(w.port, "POST", "/api/init/config", huge, {{"X-Setup-Token", o.token}}).status, 413);

    // Still serving: a valid submission ends it.
    HttpResponse ok = call(w.port, "POST", "/api/init/config", body, {{"X-Setup-Token", o.token}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(w.done.wait_for(10s), std::future_status::ready);
}

TEST(SetupServer, SqliteSubmissionPreparesEverythingAndFreesThePort) {
    TempDir dir;
    Wizard::Options o;
    // The conf directory does not exist yet; the wizard has to create it, and its mode is checked
    // below.
    o.configPath = (dir.path / "conf" / "config.yaml").string();
    o.loggerPath = (dir.path / "logger.json").string();
    o.token = secureRandomString(32);
    Running w = start(o);

    const std::string dbPath = (dir.path / "data.db").string();
    // Deliberately untidy input: mixed case in the type and log mode, spaces around the path, and
    // a host and password that SQLite has no use for. The checks on the reloaded file show what
    // becomes of each.
    nlohmann::json submission = {{"port", 18080},
                                 {"dbType", "SQLite"},
                                 {"sqlitePath", " " + dbPath + " "},
                                 {"host", "ignored.example"},
                                 {"password", "not written"},
                                 {"adminUsername", "chief"},
                                 {"adminPassword", "s3cret!"},
                                 {"maxIdleConns", 4},
                                 {"maxOpenConns", 8},
                                 {"logMode", "Silent"},
                                 {"enableSwagger", true},
                                 {"allowOrigins", "https://a.example, https://b.example"}};
    auto post = [&] {
        return call(w.port, "POST", "/api/init/config", submission.dump(),
                    {{"X-Setup-Token", o.token}, {"Content-Type", "application/json"}});
    };
    HttpResponse ok = post();
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto answer = nlohmann::json::parse(ok.body);
    EXPECT_EQ(answer["data"]["redirectPath"], "http://127.0.0.1:18080/");
    // Within the 300 ms before the server stops, a repeat is refused.
    HttpResponse again = post();
    EXPECT_EQ(again.status, 409);
    // The 409 shows that the busy flag stays set after a success, unlike after a failure, where
    // the form can be sent again.
    EXPECT_EQ(nlohmann::json::parse(again.body)["msg"], "初始化正在执行，请勿重复提交");

    ASSERT_EQ(w.done.wait_for(10s), std::future_status::ready);
    // get() rethrows anything serve() threw; waiting alone would not reveal it.
    w.done.get();
    // The listener is closed for good once serve() returns.
    EXPECT_TRUE(portFree(w.port));

    // The configuration holds the signing and encryption keys, so only its owner may read it. The
    // logger file may be read by everyone.
    EXPECT_EQ(modeOf(o.configPath), 0600u);
    EXPECT_EQ(modeOf(fs::path(o.configPath).parent_path()), 0755u);
    EXPECT_EQ(modeOf(o.loggerPath), 0644u);
    EXPECT_TRUE(fs::exists(dbPath));

    // The written file loads back to the submitted values.
    dv::config::Loader loader(o.configPath);
    loader.read();
    dv::config::Server s = loader.decode(dv::config::Server{});
    EXPECT_EQ(s.system.port, 18080);
    // The version was not submitted, nor were the session schedule and the worker and queue limits
    // below; these pin the defaults.
    EXPECT_EQ(s.system.version, "1.0.0");
    EXPECT_EQ(s.system.dbType, "sqlite");
    EXPECT_EQ(s.system.contextPath, "");
    EXPECT_EQ(s.system.sessionCron, "*/5 * * * *");
    EXPECT_TRUE(s.system.enableSwagger);
    EXPECT_FALSE(s.system.printRoute);
    EXPECT_EQ(s.system.allowOrigins, "https://a.example, https://b.example");
    // No keys were submitted, so their contents cannot be predicted; only length or presence is
    // checked.
    EXPECT_EQ(s.system.aesKey.size(), 43u);
    EXPECT_EQ(s.jwt.signingKey.size(), 64u);
    EXPECT_EQ(s.jwt.expiresTime, 30);
    EXPECT_FALSE(s.jwt.privateKey.empty());
    EXPECT_FALSE(s.jwt.publicKey.empty());
    EXPECT_EQ(s.ai.encryptionKey.size(), 64u);
    EXPECT_EQ(s.ai.logQueueSize, 2048);
    EXPECT_EQ(s.codeReview.workerCount, 2);
    EXPECT_EQ(s.codeReview.maxChangedFiles, 200);
    EXPECT_EQ(s.remoteAgent.commandPollTimeoutSeconds, 25);
    EXPECT_EQ(s.database.dbType, "sqlite");
    EXPECT_EQ(s.database.sqlitePath, dbPath);
    // The submitted host and password were dropped because the type is SQLite.
    EXPECT_EQ(s.database.host, "");
    EXPECT_EQ(s.database.password, "");
    EXPECT_EQ(s.database.maxIdleConns, 4);
    EXPECT_EQ(s.database.maxOpenConns, 8);
    EXPECT_EQ(s.database.logMode, "silent");
}

// A failed connection must leave no files behind and must not block a later attempt on the same
// wizard.
TEST(SetupServer, UnreachableDatabaseFailsWithoutWritingFiles) {
    TempDir dir;
    Wizard::Options o;
    o.configPath = (dir.path / "config.yaml").string();
    o.loggerPath = (dir.path / "logger.json").string();
    o.token = secureRandomString(32);
    Running w = start(o);

    int closed = 0;
    {
        // A port that nothing listens on.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // The kernel chose the port because sin_port was zero. getsockname returns it in network
        // byte order, so it is converted before use.
        closed = ntohs(a.sin_port);
        ::close(fd);
    }
    for (const char* type : {"mysql", "postgresql"}) {
        // databasePort goes out as a string here, while the SQLite test sends its port as a
        // number; the form accepts both.
        nlohmann::json submission = {{"dbType", type},
                                     {"databasePort", std::to_string(closed)},
                                     {"adminPassword", "s3cret!"}};
        HttpResponse r = call(w.port, "POST", "/api/init/config", submission.dump(), {{"X-Setup-Token", o.token}});
        EXPECT_EQ(r.status, 400) << type;
        std::string msg = nlohmann::json::parse(r.body)["msg"];
        // rfind with position 0 tests for a prefix only, since the database's own error text
        // follows and varies.
        EXPECT_EQ(msg.rfind("初始化失败：连接数据库: ", 0), 0u) << msg;
        EXPECT_FALSE(fs::exists(o.configPath));
        EXPECT_FALSE(fs::exists(o.loggerPath));
    }
    // The flag was cleared: the form can be sent again.
    HttpResponse ok = call(w.port, "POST", "/api/init/config",
                           nlohmann::json{{"sqlitePath", (dir.path / "d.db").string()}, {"adminPassword", "s3cret!"}}.dump(),
                           {{"X-Setup-Token", o.token}});
    // dbType is left out of this submission; a SQLite path and an administrator password are
    // enough.
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(w.done.wait_for(10s), std::future_status::ready);
}

class SetupDatabase : public ::testing::TestWithParam<dv::test::DbKind> {};

TEST_P(SetupDatabase, MigratesAndSeedsWithTheSubmittedAdministrator) {
    std::string why;
    auto fresh = dv::test::FreshDatabase::create(GetParam(), why);
    // A database kind that cannot be provided here is skipped with the reason, not failed.
    if (!fresh) GTEST_SKIP() << why;
    dv::config::Database section = fresh->section();
    section.maxIdleConns = 2;
    section.maxOpenConns = 4;
    // A repeated submission redoes every step.
    initializeSetupDatabase("chief", "first-pw", section);
    // The password differs from the first call, so the check at the end proves that the second run
    // replaced it.
    initializeSetupDatabase("chief", "s3cret!", section);

    auto handle = fresh->open();
    auto tables = dv::db::registeredTables();
    // Guards the loop below, which would pass without checking anything if no tables were
    // registered.
    EXPECT_NE(std::find(tables.begin(), tables.end(), "dv_user"), tables.end());
    for (const auto& t : tables) {
        auto rows = handle->raw<int64_t>("SELECT COUNT(*) FROM " + handle->quote(t));
        // COUNT(*) gives one row even for an empty table, so this proves that the table exists,
        // not that it has data.
        EXPECT_EQ(rows.size(), 1u) << t;
    }
    {
        auto admin = handle->raw<std::string, std::string>("SELECT username, password FROM dv_user WHERE id = 1");
        // Must stop the test here, because the next lines read admin[0].
        ASSERT_EQ(admin.size(), 1u);
        EXPECT_EQ(std::get<0>(admin[0]), "chief");
        // The stored password is checked through verifyPassword, which also takes the user name,
        // rather than compared with the plain text.
        EXPECT_TRUE(dv::sys::verifyPassword(std::get<1>(admin[0]), "s3cret!", "chief").ok);
    }
}
// A TEST_P body runs only for the parameters an instantiation supplies, so the suite needs this
// line.
DV_ALL_DATABASES(SetupDatabase);
