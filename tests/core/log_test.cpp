/*
 * Checks the logger by what it leaves on disk, on standard output and on standard error. Some
 * tests write a JSON config into a temporary directory and load it with loadLogger; others build a
 * Logger directly, from a line callback or from FileOptions with a chosen path and size limit.
 * Plain log files are read back with lines, rotated ones through gunzip first, and their entries
 * are parsed as JSON. The rotation tests call sync before they list the log directory.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <zlib.h>

#include "core/error.h"
#include "core/log.h"
#include "test_util.h"

using namespace dv::log;
using dv::test::TempDir;

namespace {
// The relative log path is swapped for one in a temporary directory before loading, so its exact
// text matters to the test that searches for it. The name, caller and stacktrace keys are set here
// although the expected entries carry none of them.
const char* kWizardConfig = R"({
  "level": "error",
  "encoding": "json",
  "outputPaths": ["stdout", "./logs/dorvex.log"],
  "encoderConfig": {"messageKey": "message", "levelKey": "level", "timeKey": "time",
                    "nameKey": "logger", "callerKey": "caller", "stacktraceKey": "stacktrace",
                    "levelEncoder": "lowercase", "timeEncoder": "iso8601"}
})";

// A final newline adds no empty element, so the size equals the number of entries written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// gzread gives 0 at the end and a negative number on an error, and both stop the loop: a damaged
// file yields the bytes read up to there.
std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

// Returns "loaded" when nothing is thrown, so that a missing error shows up as a readable
// mismatch. An exception of another type passes through to the test.
std::string loadError(const std::string& content) {
    TempDir dir;
    dv::test::writeFile(dir.file("logger.json"), content);
    try {
        loadLogger(dir.file("logger.json"));
    } catch (const dv::Error& e) {
        return e.what();
    }
    return "loaded";
}
}  // namespace

TEST(Logging, WizardConfigWritesJsonLinesToSecondPathOnly) {
    TempDir dir;
    std::string cfg = kWizardConfig;
    // 17 is the length of "./logs/dorvex.log"; a different path in the config needs a different
    // count.
    cfg.replace(cfg.find("./logs/dorvex.log"), 17, dir.file("logs/dorvex.log"));
    dv::test::writeFile(dir.file("logger.json"), cfg);
    auto logger = loadLogger(dir.file("logger.json"));

    // "stdout" stands first in outputPaths, yet the capture around the writes must stay empty.
    testing::internal::CaptureStdout();
    logger->write(Level::info, "dropped", {{"k", "v"}});
    logger->write(Level::warn, "dropped too");
    logger->write(Level::error, "delete user session failed", {{"err", "database is locked"}});
    logger->write(Level::panic, "database start error", {{"error", "boom"}, {"n", 3}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Read without a sync, so an entry has to be in the file by the time write returns. Of the
    // four entries, two reach the "error" threshold.
    auto got = lines(dv::test::readFile(dir.file("logs/dorvex.log")));
    ASSERT_EQ(got.size(), 2u);
    static const std::regex first(
        R"(^\{"level":"error","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}","message":"delete user session failed","err":"database is locked"\}$)");
    EXPECT_TRUE(std::regex_match(got[0], first)) << got[0];
    // ordered_json keeps the keys in file order; plain json would sort them and hide a wrong order
    // from the check below.
    auto second = nlohmann::ordered_json::parse(got[1]);
    EXPECT_EQ(second["level"], "panic");
    EXPECT_EQ(second["n"], 3);
    std::vector<std::string> keys;
    for (auto& [k, v] : second.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "message", "error", "n"}));
}

TEST(Logging, EncoderKeysAndLevels) {
    std::string out;
    EncoderConfig enc;
    enc.timeKey.clear();  // absent or empty: left out
    enc.messageKey = "msg";
    enc.levelEncoder = "capital";
    Logger logger(Level::debug, enc, [&](std::string_view l) { out += l; });
    logger.write(Level::debug, "a \"quoted\"\nline", {{"ok", true}, {"ratio", 0.5}, {"bad", std::string("\xff")}});
    EXPECT_EQ(out, "{\"level\":\"DEBUG\",\"msg\":\"a \\\"quoted\\\"\\nline\",\"ok\":true,\"ratio\":0.5,\"bad\":\"\\ufffd\"}\n");

    // Names match in any letter case, "warning" is a second name for warn, and an unknown name
    // gives no level instead of a default.
    struct Case {
        const char* text;
        std::optional<Level> level;
    } cases[] = {{"debug", Level::debug}, {"INFO", Level::info},     {"", Level::info},
                 {"Warning", Level::warn}, {"warn", Level::warn},    {"eRRor", Level::error},
                 {"dpanic", Level::dpanic}, {"PANIC", Level::panic}, {"fatal", Level::fatal},
                 {"verbose", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseLevel(c.text), c.level) << c.text;
}

TEST(Logging, ConfigFileRules) {
    TempDir dir;
    // Three paths and "console" encoding: JSON lines, second path only.
    std::string cfg = R"({"level":"WARNING","encoding":"console","outputPaths":[")" + dir.file("a.log") + R"(",")" +
                      dir.file("b.log") + R"(",")" + dir.file("c.log") +
                      R"("],"encoderConfig":{"messageKey":"m","levelKey":"","timeKey":"t"}})";
    dv::test::writeFile(dir.file("logger.json"), cfg);
    auto logger = loadLogger(dir.file("logger.json"));
    logger->write(Level::info, "dropped");
    logger->write(Level::warn, "kept");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.log")));
    // The whole file is parsed as one JSON document, so a second line, such as the dropped info
    // entry, would make this throw.
    auto entry = nlohmann::json::parse(dv::test::readFile(dir.file("b.log")));
    EXPECT_EQ(entry["m"], "kept");
    EXPECT_FALSE(entry.contains("level"));
    EXPECT_TRUE(entry.contains("t"));

    EXPECT_EQ(loadError(R"({"level":"verbose","outputPaths":["a","b"]})"), "unrecognized level: \"verbose\"");
    EXPECT_EQ(loadError(R"({"level":"info","outputPaths":["stdout"]})"),
              "Need at least two paths for logs and error logs respectively");
    EXPECT_EQ(loadError(R"({"level":"info"})"), "Need at least two paths for logs and error logs respectively");
    EXPECT_NE(loadError("{not json").find("parse error"), std::string::npos);
    EXPECT_NE(loadError(R"({"outputPaths":"x"})").find("outputPaths must be a list"), std::string::npos);
    // Not done through loadError, which creates the file before loading it.
    try {
        loadLogger(dir.file("missing.json"));
        ADD_FAILURE();
    } catch (const dv::Error& e) {
        EXPECT_EQ(std::string(e.what()), "open " + dir.file("missing.json") + ": no such file or directory");
    }
}

TEST(Logging, RotationKeepsFiveGzipBackups) {
    TempDir dir;
    FileOptions opts;
    opts.path = dir.file("logs/app.log");
    opts.maxSizeBytes = 1000;
    Logger logger(Level::info, EncoderConfig{}, opts);
    // The padding alone comes to 200 x 60 = 12000 bytes. At 1000 bytes a file that takes at least
    // twelve files, so more than five backups arise and the surplus has to be deleted.
    const std::string filler(60, 'x');
    for (int i = 0; i < 200; ++i) {
        logger.write(Level::info, "entry", {{"i", i}, {"pad", filler}});
        if (i % 20 == 19) logger.sync();
    }
    logger.sync();

    std::vector<std::string> backups;
    // Anything beside app.log counts, so a backup left uncompressed would also break the count of
    // five.
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "logs"))
        if (e.path().filename() != "app.log") backups.push_back(e.path().string());
    ASSERT_EQ(backups.size(), 5u);
    static const std::regex name(R"(.*/app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz$)");
    // Directory order is unspecified. The timestamp in the name runs from year to millisecond, so
    // sorting by name puts the newest backup last.
    std::sort(backups.begin(), backups.end());
    for (const auto& b : backups) {
        EXPECT_TRUE(std::regex_match(b, name)) << b;
        auto content = lines(gunzip(b));
        ASSERT_FALSE(content.empty()) << b;
        // The limit applies to the unpacked size, not to the size of the .gz file.
        EXPECT_LE(gunzip(b).size(), 1000u);
        for (const auto& l : content) EXPECT_EQ(nlohmann::json::parse(l)["message"], "entry");
    }
    EXPECT_LE(std::filesystem::file_size(opts.path), 1000u);
    // The newest backup holds the entries just before the current file's.
    auto current = lines(dv::test::readFile(opts.path));
    auto newest = lines(gunzip(backups.back()));
    // Consecutive numbers across the boundary show that rotation lost no entry and repeated none.
    EXPECT_EQ(nlohmann::json::parse(newest.back())["i"].get<int>() + 1,
              nlohmann::json::parse(current.front())["i"].get<int>());
}

TEST(Logging, OldBackupsAreRemovedByAge) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "logs");
    // The file is written now, so its modification time is fresh: its age can only come from the
    // date in the name.
    dv::test::writeFile(dir.file("logs/app-2001-01-01T00-00-00.000.log.gz"), "old");
    // These 991 bytes leave room for 9 more, so the first entry must rotate a file that was there
    // before the logger.
    dv::test::writeFile(dir.file("logs/app.log"), std::string(990, 'x') + "\n");
    FileOptions opts;
    opts.path = dir.file("logs/app.log");
    opts.maxSizeBytes = 1000;
    Logger logger(Level::info, EncoderConfig{}, opts);
    logger.write(Level::info, "rotates the existing file");
    logger.sync();
    EXPECT_FALSE(std::filesystem::exists(dir.file("logs/app-2001-01-01T00-00-00.000.log.gz")));
    int gz = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "logs")) gz += e.path().extension() == ".gz";
    // The one left is the backup made by this rotation.
    EXPECT_EQ(gz, 1);
}

TEST(Logging, WriteFailureGoesToStderr) {
    TempDir dir;
    dv::test::writeFile(dir.file("blocker"), "a file where a directory should be");
    FileOptions opts;
    opts.path = dir.file("blocker/app.log");
    // The parent of the log path is a regular file, so the log cannot be opened. Construction
    // still has to succeed; the failure shows at the write.
    Logger logger(Level::info, EncoderConfig{}, opts);
    testing::internal::CaptureStderr();
    logger.write(Level::error, "lost");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" write error: "), std::string::npos) << err;
}

TEST(Logging, ConcurrentEntriesNeverInterleave) {
    TempDir dir;
    FileOptions opts;
    opts.path = dir.file("app.log");
    Logger logger(Level::info, EncoderConfig{}, opts);
    std::vector<std::thread> threads;
    const std::string pad(500, 'p');
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) logger.write(Level::info, "m", {{"t", t}, {"i", i}, {"pad", pad}});
        });
    for (auto& th : threads) th.join();
    // 8 threads x 300 entries = 2400 lines, expected in one file: the default size limit must hold
    // them, with 1.2 MB of padding alone, or some would move to a backup.
    auto got = lines(dv::test::readFile(opts.path));
    ASSERT_EQ(got.size(), 2400u);
    for (const auto& l : got) ASSERT_EQ(nlohmann::json::parse(l)["pad"], pad);
}
