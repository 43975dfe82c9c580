#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "test_util.h"
#include "toolkit/process.h"
#include "support/eventually.h"

using namespace dv::toolkit;
using dv::llm::Context;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> pathOnly() { return {std::string("PATH=") + std::getenv("PATH")}; }

// A process that is gone or only waits to be reaped by init.
bool deadOrZombie(pid_t pid) {
    std::string stat = dv::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The kernel delivers SIGKILL asynchronously; give it a bounded moment.
bool becomesDead(pid_t pid) { return dv::test::eventually([&] { return deadOrZombie(pid); }, 5s); }

}  // namespace

TEST(Process, OutcomesOfShortRuns) {
    dv::test::TempDir dir;
    int leaked = ::open(dir.file("leak").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string dir;
        std::string out;
        std::string error;  // errorText(), or its start when it names a system reason
    } cases[] = {
        {"exit 0 with output", {"sh", "-c", "printf hi"}, pathOnly(), "", "hi", ""},
        {"exit status", {"sh", "-c", "echo oops >&2; exit 3"}, pathOnly(), "", "", "exit status 3"},
        {"signal", {"sh", "-c", "kill -TERM $$"}, pathOnly(), "", "", "signal: 15"},
        // The environment is exactly the one given; the program is found on
        // this process's PATH when the given one has none.
        {"own environment", {"sh", "-c", "printf \"$FOO:$HOME\""}, {"FOO=bar"}, "", "bar:", ""},
        {"working directory", {"sh", "-c", "pwd"}, pathOnly(), dir.path().string(), dir.path().string() + "\n", ""},
        {"stdin is empty", {"cat"}, pathOnly(), "", "", ""},
        // Descriptors of the server (sockets, files) stay out of the child.
        {"no inherited descriptor",
         {"sh", "-c", "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo leaked"},
         pathOnly(), "", "", "exit status 1"},
        {"missing program", {"no-such-program-dv"}, pathOnly(), "", "",
         "start no-such-program-dv: executable file not found in PATH"},
        {"missing directory", {"true"}, pathOnly(), dir.file("gone"), "",
         "start true: chdir " + dir.file("gone") + ": no such file or directory"},
        {"not executable", {dir.file("leak")}, pathOnly(), "", "", "start " + dir.file("leak") + ": permission denied"},
    };
    for (const auto& c : cases) {
        auto r = runProcess(c.argv, c.dir, c.env, Context());
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.errorText(), c.error) << c.name;
        EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
    }
    EXPECT_EQ(runProcess({"sh", "-c", "echo oops >&2; exit 3"}, "", pathOnly(), Context()).err, "oops\n");
    ::close(leaked);
}

TEST(Process, DrainsBothPipesTogetherAndCapsWhatItKeeps) {
    // 1 MiB on each stream at once: reading one pipe to its end first would
    // leave the child blocked on the other.
    std::vector<std::string> argv = {"sh", "-c",
                                     "head -c 1048576 /dev/zero | tr '\\0' o & "
                                     "head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"};
    ProcessCaps all;
    all.maxStderr = 2 << 20;
    auto r = runProcess(argv, "", pathOnly(), Context().withTimeout(60s), all);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r.out, std::string(1 << 20, 'o'));
    EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
    EXPECT_FALSE(r.outTruncated);

    // Past the caps the output is read and dropped: the child still ends well.
    ProcessCaps small;
    small.maxStdout = 1000;
    r = runProcess(argv, "", pathOnly(), Context().withTimeout(60s), small);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r.out, std::string(1000, 'o'));
    EXPECT_TRUE(r.outTruncated);
    EXPECT_EQ(r.err.size(), 64u * 1024);
}

TEST(Process, ContextEndKillsTheWholeGroup) {
    dv::test::TempDir dir;
    std::string pidFile = dir.file("pid");
    Context ctx = Context().withCancel();
    std::thread canceller([&] {
        dv::test::eventually([&] { return std::filesystem::exists(pidFile); });
        ctx.cancel();
    });
    // The grandchild would hold the pipes open for a minute.
    auto r = runProcess({"sh", "-c", "sleep 60 & echo $! > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                         "; wait"},
                        "", pathOnly(), ctx);
    canceller.join();
    EXPECT_TRUE(r.contextEnded);
    EXPECT_EQ(r.errorText(), "context canceled");
    pid_t grandchild = std::stoi(dv::test::readFile(pidFile));
    EXPECT_TRUE(becomesDead(grandchild));

    r = runProcess({"sleep", "60"}, "", pathOnly(), Context().withTimeout(50ms));
    EXPECT_EQ(r.errorText(), "context deadline exceeded");
    // An ended context starts nothing.
    Context gone = Context().withCancel();
    gone.cancel();
    EXPECT_EQ(runProcess({"sh", "-c", "touch " + dir.file("ran")}, "", pathOnly(), gone).errorText(), "context canceled");
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

TEST(Process, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string word = std::to_string(t) + "-" + std::to_string(i);
                auto r = runProcess({"sh", "-c", "printf %s \"$W\""}, "", {"W=" + word}, Context());
                if (!r.ok() || r.out != word) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
