/*
 * Runs the config loader on YAML files in temporary directories: reading, decoding into a Server
 * with defaults and environment overrides, and reloading when the file changes. The decoding tests
 * share a helper that starts from an empty Server, so what they see comes from the file, the
 * environment or the defaults. Reloads happen in the background, so the watching tests poll for a
 * value or wait on a callback counter, and lock what the callback writes. Tests that go through
 * loadConfig deal with the process-wide record; the one that replaces it puts the earlier record
 * back.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "config/config.h"
#include "config/loader.h"
#include "core/error.h"
#include "test_util.h"
#include "toolkit/time.h"
#include "support/eventually.h"

using dv::config::Loader;
using dv::config::Server;
using dv::test::ScopedEnv;
using dv::test::TempDir;
using dv::test::writeFile;

namespace {
// Reads and decodes in one step. The Server is returned by value because the directory and the
// loader end with this call. Conversion errors go to errors and do not throw, so a test can check
// the fields and the messages together.
Server decodeFile(const std::string& yaml, std::string* errors = nullptr) {
    TempDir dir;
    writeFile(dir.file("config.yaml"), yaml);
    Loader loader(dir.file("config.yaml"));
    loader.read();
    return loader.decode(Server{}, errors);
}

// Counts watcher callbacks and lets a test wait for the next one.
struct Changes {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    void hit() {
        std::lock_guard lock(mu);
        ++count;
        cv.notify_all();
    }
    // Waits for at least n, not exactly n, since one write can cause several callbacks. The
    // condition is checked before sleeping, so a hit that came earlier still counts. Returns false
    // when the limit passes first.
    bool waitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return count >= n; });
    }
};
}  // namespace

TEST(ConfigLoader, DefaultsForAFileWithoutSystemSection) {
    Server s = decodeFile("version: 1.2.3\njwt:\n  signing-key: abc\n");
    EXPECT_EQ(s.system.port, 0);
    EXPECT_EQ(s.system.node, 0);
    EXPECT_EQ(s.system.version, "1.0.0");  // the top-level version belongs to no section
    EXPECT_EQ(s.system.sessionCron, "*/5 * * * *");
    EXPECT_TRUE(s.system.enableSwagger);
    EXPECT_FALSE(s.system.printRoute);
    EXPECT_EQ(s.system.allowOrigins, "*");
    EXPECT_EQ(s.jwt.signingKey, "abc");
    EXPECT_EQ(s.database.maxIdleConns, 10);
    EXPECT_EQ(s.database.maxOpenConns, 100);
    EXPECT_EQ(s.database.logMode, "error");
    EXPECT_EQ(s.ai.logQueueSize, 2048);
    EXPECT_EQ(s.ai.logBatchSize, 100);
    EXPECT_EQ(s.ai.logFlushIntervalMs, 1000);
    EXPECT_EQ(s.remoteAgent.heartbeatTimeoutSeconds, 30);
    EXPECT_EQ(s.remoteAgent.commandPollTimeoutSeconds, 25);
    EXPECT_EQ(s.remoteAgent.dispatchLeaseSeconds, 30);
    EXPECT_EQ(s.codeReview.workerCount, 0);
}

TEST(ConfigLoader, EnvironmentOverrides) {
    // The section dot and the dashes both become underscores, so the variable name alone does not
    // show where the section ends.
    EXPECT_EQ(dv::config::envName("ai.encryption-key"), "DORVEX_AI_ENCRYPTION_KEY");
    EXPECT_EQ(dv::config::envName("remote-agent.dispatch-lease-seconds"), "DORVEX_REMOTE_AGENT_DISPATCH_LEASE_SECONDS");

    // The port counts from the environment only when the file names the key, while max-open-conns
    // has a default and takes its variable without a file entry. Two file texts are needed to show
    // both sides.
    const std::string withPort = "system:\n  port: 9000\njwt:\n  check-ip: false\n";
    const std::string withoutPort = "jwt:\n  check-ip: false\n";
    // One variable set over one file. The variable replaces the file's value before conversion, so
    // "80a" leaves the port at the 0 of the empty Server and not at the file's 9000. Integers also
    // read in other notations: 0x1F90 is 4096 + 3840 + 144 = 8080.
    struct Case {
        const char* name;
        std::string yaml;
        const char* var;
        std::optional<std::string> value;
        std::function<void(const Server&)> check;
        // Part of the expected error text. Left empty, it demands that decoding reports no error
        // at all.
        const char* error = "";
    } cases[] = {
        {"port from env when the file names it", withPort, "DORVEX_SYSTEM_PORT", "8080",
         [](const Server& s) { EXPECT_EQ(s.system.port, 8080); }},
        {"port env ignored when the file lacks it", withoutPort, "DORVEX_SYSTEM_PORT", "8080",
         [](const Server& s) { EXPECT_EQ(s.system.port, 0); }},
        {"empty variable counts as unset", withPort, "DORVEX_SYSTEM_PORT", "",
         [](const Server& s) { EXPECT_EQ(s.system.port, 9000); }},
        {"defaulted key without file entry", withoutPort, "DORVEX_DATABASE_MAX_OPEN_CONNS", "7",
         [](const Server& s) { EXPECT_EQ(s.database.maxOpenConns, 7); }},
        {"hex text for an integer", withPort, "DORVEX_SYSTEM_PORT", "0x1F90",
         [](const Server& s) { EXPECT_EQ(s.system.port, 8080); }},
        {"digits with underscores", withPort, "DORVEX_SYSTEM_PORT", "8_080",
         [](const Server& s) { EXPECT_EQ(s.system.port, 8080); }},
        {"boolean written as text", withPort, "DORVEX_JWT_CHECK_IP", "true",
         [](const Server& s) { EXPECT_TRUE(s.jwt.checkIp); }},
        {"boolean as digit", withoutPort, "DORVEX_SYSTEM_ENABLE_SWAGGER", "0",
         [](const Server& s) { EXPECT_FALSE(s.system.enableSwagger); }},
        {"text key", withoutPort, "DORVEX_AI_ENCRYPTION_KEY", "k3y",
         [](const Server& s) { EXPECT_EQ(s.ai.encryptionKey, "k3y"); }},
        {"unconvertible integer leaves the field", withPort, "DORVEX_SYSTEM_PORT", "80a",
         [](const Server& s) { EXPECT_EQ(s.system.port, 0); },
         "cannot parse 'system.port' as int: strconv.ParseInt: parsing \"80a\": invalid syntax"},
        {"unconvertible boolean leaves the field", withPort, "DORVEX_JWT_CHECK_IP", "maybe",
         [](const Server& s) { EXPECT_FALSE(s.jwt.checkIp); },
         "cannot parse 'jwt.check-ip' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        {"integer beyond 64 bits", withPort, "DORVEX_SYSTEM_PORT", "99999999999999999999",
         [](const Server& s) { EXPECT_EQ(s.system.port, 0); }, "value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before decoding and scoped to the loop body, so one case's variable does not carry
        // over to the next.
        ScopedEnv env(c.var, c.value);
        std::string errors;
        c.check(decodeFile(c.yaml, &errors));
        if (*c.error)
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        else
            EXPECT_EQ(errors, "");
    }
}

TEST(ConfigLoader, LaxConversionOfFileValues) {
    std::string errors;
    Server s = decodeFile(R"(
System:
  Port: "8081"
  print-route: "true"
  version: 2
  node: ~
  allow-origins: https://a.example,https://b.example
jwt:
  expires-time: 30.0
  check-ip: 1
database:
  db-name: true
  port: 5432
  max-idle-conns: yes
  max-open-conns: [1, 2]
code-review:
  max-diff-bytes: 0o1000
remote-agent: 5
)",
                          &errors);
    EXPECT_EQ(s.system.port, 8081);  // section and key names in any case
    EXPECT_TRUE(s.system.printRoute);
    EXPECT_EQ(s.system.version, "2");
    // The tilde is YAML's null, which leaves the number at 0 and counts as no error.
    EXPECT_EQ(s.system.node, 0);
    // A comma does not split the value; the field keeps the whole text.
    EXPECT_EQ(s.system.allowOrigins, "https://a.example,https://b.example");
    // A float is accepted for an integer field here, as 30.0 has no fraction to lose.
    EXPECT_EQ(s.jwt.expiresTime, 30);
    EXPECT_TRUE(s.jwt.checkIp);
    // A boolean put into a text field turns into "1", not "true".
    EXPECT_EQ(s.database.dbName, "1");
    EXPECT_EQ(s.database.port, "5432");
    EXPECT_EQ(s.database.maxIdleConns, 0);  // "yes" is text that no integer reads
    // A list cannot become an integer. The field stays at the empty Server's 0 and does not fall
    // back to the default of 100.
    EXPECT_EQ(s.database.maxOpenConns, 0);
    // Octal notation: 0o1000 is 8 * 8 * 8 = 512.
    EXPECT_EQ(s.codeReview.maxDiffBytes, 512);
    EXPECT_EQ(s.remoteAgent.heartbeatTimeoutSeconds, 30);  // a broken section falls back to defaults
    // The three are max-idle-conns, max-open-conns and remote-agent. Errors are collected and do
    // not stop at the first, so the good keys of the same file still load.
    EXPECT_NE(errors.find("3 error(s) decoding:"), std::string::npos) << errors;
    EXPECT_NE(errors.find("cannot parse 'database.max-idle-conns' as int"), std::string::npos);
    EXPECT_NE(errors.find("'database.max-open-conns' expected type 'int64'"), std::string::npos);
    EXPECT_NE(errors.find("'remote-agent' expected a map"), std::string::npos);
}

TEST(ConfigLoader, UnreadableOrInvalidFile) {
    TempDir dir;
    Loader missing(dir.file("nope.yaml"));
    try {
        missing.read();
        ADD_FAILURE();
    } catch (const dv::Error& e) {
        // A file that cannot be opened is reported with its path and the system's reason, without
        // the parsing prefix that bad contents get.
        EXPECT_EQ(std::string(e.what()), "open " + dir.file("nope.yaml") + ": no such file or directory");
    }
    // The first two texts leave a bracket or brace open. The last two are valid YAML, but a list
    // or a bare text at the top level is no set of sections and is refused as well.
    for (const char* bad : {"system:\n  port: [1,\n", "system: {port: 1\n", "- a\n- b\n", "just text\n"}) {
        writeFile(dir.file("bad.yaml"), bad);
        Loader loader(dir.file("bad.yaml"));
        try {
            loader.read();
            ADD_FAILURE() << bad;
        } catch (const dv::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("While parsing config: ", 0), 0u) << e.what();
        }
    }
    // loadConfig wraps the reason in its fatal message.
    try {
        // The file still holds the last text of the loop, so this load fails in parsing too.
        dv::config::loadConfig(dir.file("bad.yaml"));
        ADD_FAILURE();
    } catch (const dv::Error& e) {
        std::string what = e.what();
        EXPECT_EQ(what.rfind("Fatal error config file: While parsing config: ", 0), 0u) << what;
        EXPECT_EQ(what.substr(what.size() - 2), " \n");
    }
}

TEST(ConfigLoader, NodeOutOfRangeIsRefused) {
    TempDir dir;
    auto before = dv::config::get();
    // The nearest values outside the range on either side.
    for (const char* node : {"1024", "-1"}) {
        writeFile(dir.file("config.yaml"), std::string("system:\n  node: ") + node + "\n");
        try {
            dv::config::loadConfig(dir.file("config.yaml"));
            ADD_FAILURE() << node;
        } catch (const dv::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Node number must be between 0 and 1023"), std::string::npos);
        }
    }
    // Compares which record is published, not its contents: a refused load must not publish even
    // an equal copy.
    EXPECT_EQ(dv::config::get(), before);
}

TEST(ConfigLoader, LiveReloadAfterWrite) {
    TempDir dir;
    const std::string path = dir.file("config.yaml");
    writeFile(path, "jwt:\n  signing-key: one\ncode-review:\n  git-timeout-sec: 120\nsystem:\n  node: 3\n");
    Loader loader(path);
    loader.read();
    Server current = loader.decode(Server{});
    // Guards current, which the callback rewrites while the test reads it.
    std::mutex mu;
    Changes changes;
    loader.watch([&] {
        std::lock_guard lock(mu);
        // Decodes onto the previous result and not onto an empty Server. That is how a key without
        // a default keeps its value after it leaves the file.
        current = loader.decode(current);
        // Counted after decoding and with mu still held, so a test woken by the count has to wait
        // for the lock and then sees the new value.
        changes.hit();
    });
    ASSERT_TRUE(loader.watching());
    // A write can be seen half done (truncated, then filled): the callbacks
    // go on until the watcher has read the whole file.
    auto keyBecomes = [&](const std::string& key) {
        return dv::test::eventually([&] {
            std::lock_guard lock(mu);
            return current.jwt.signingKey == key;
        });
    };

    // The key without a default keeps its value when removed; the defaulted
    // one falls back to its default.
    writeFile(path, "jwt:\n  signing-key: two\n");
    ASSERT_TRUE(keyBecomes("two"));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(current.jwt.signingKey, "two");
        EXPECT_EQ(current.codeReview.gitTimeoutSec, 120);
        EXPECT_EQ(current.system.node, 0);
    }

    // An invalid file keeps the previous contents; the callback still runs.
    int seen = changes.count;
    writeFile(path, "jwt: [\n");
    ASSERT_TRUE(changes.waitFor(seen + 1));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(current.jwt.signingKey, "two");
    }

    // Replaced through a rename.
    seen = changes.count;
    writeFile(dir.file("next.yaml"), "jwt:\n  signing-key: three\n");
    // The rename puts a different file under the same path, so following only the file first
    // opened would miss the change.
    std::filesystem::rename(dir.file("next.yaml"), path);
    ASSERT_TRUE(changes.waitFor(seen + 1));
    EXPECT_TRUE(keyBecomes("three"));

    // Removal ends watching.
    std::filesystem::remove(path);
    EXPECT_TRUE(dv::test::eventually([&] { return !loader.watching(); }));
}

// The path resolves in two steps, config.yaml to data/config.yaml and data to v1. Only the middle
// link changes: the watched link and both real files stay untouched, so the loader has to notice
// that the path now leads elsewhere.
TEST(ConfigLoader, ReloadWhenLinkIsRetargeted) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "v1");
    std::filesystem::create_directories(dir.path() / "v2");
    writeFile(dir.file("v1/config.yaml"), "jwt:\n  signing-key: first\n");
    writeFile(dir.file("v2/config.yaml"), "jwt:\n  signing-key: second\n");
    std::filesystem::create_directory_symlink("v1", dir.path() / "data");
    std::filesystem::create_symlink("data/config.yaml", dir.path() / "config.yaml");

    Loader loader(dir.file("config.yaml"));
    loader.read();
    EXPECT_EQ(loader.decode(Server{}).jwt.signingKey, "first");
    Changes changes;
    loader.watch([&] { changes.hit(); });

    // Swap the directory link atomically, as configuration mounts do.
    std::filesystem::create_directory_symlink("v2", dir.path() / "data.tmp");
    std::filesystem::rename(dir.path() / "data.tmp", dir.path() / "data");
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(loader.decode(Server{}).jwt.signingKey, "second");
    // Stopped by hand while the counter still exists: it was declared after the loader, so it is
    // destroyed first, and the callback refers to it.
    loader.stop();
    EXPECT_FALSE(loader.watching());
}

TEST(ConfigLoader, LoadConfigPublishesAndReloads) {
    TempDir dir;
    auto before = dv::config::get();
    const std::string path = dir.file("config.yaml");
    writeFile(path, "system:\n  port: 8123\njwt:\n  signing-key: a\n");
    testing::internal::CaptureStdout();
    dv::config::loadConfig(path);
    EXPECT_EQ(dv::config::get()->system.port, 8123);
    // Changes the key and sets a bad node in the same write. Unlike the first load, which throws
    // on such a node, a reload takes the key and drops the node.
    writeFile(path, "system:\n  port: 8123\n  node: 5000\njwt:\n  signing-key: b\n");
    bool reloaded = dv::test::eventually([] { return dv::config::get()->jwt.signingKey == "b"; });
    // Ends the capture before the checks, so their failure messages are not swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(dv::config::get()->system.node, 0);  // an out-of-range node is not taken over
    EXPECT_NE(out.find("config file changed: " + path), std::string::npos) << out;
    std::filesystem::remove(path);  // ends that watcher
    dv::config::publish(before);
}

TEST(ConfigLoader, ExpiresTimeCutoff) {
    // The first call fixes the lifetime for the process, so an earlier value must be cleared
    // before this test can set its own.
    dv::config::detail::resetExpiresTime();
    dv::config::Jwt jwt;
    jwt.expiresTime = 30;
    int64_t before = dv::toolkit::getNowUnixMilli();
    int64_t cutoff = jwt.getExpiresTime();
    int64_t after = dv::toolkit::getNowUnixMilli();
    // The cutoff is the current time minus the lifetime in minutes, 30 * 60000 = 1800000 ms. The
    // clock readings on both sides bound it without assuming how long the call took.
    EXPECT_GE(cutoff, before - 30 * 60000);
    EXPECT_LE(cutoff, after - 30 * 60000);
    // The lifetime is kept for the process.
    jwt.expiresTime = 60;
    // With 60 minutes in force the cutoff would lie about 1800000 ms below this bound, so passing
    // shows that the first 30 still holds.
    EXPECT_GE(jwt.getExpiresTime(), before - 30 * 60000);
    dv::config::detail::resetExpiresTime();
}
