// The bot runtime under load (disabled, so the suite never runs it):
// DORVEX_BENCH_BOTS (1,000) enabled bots on SQLite on disk against the fake
// platform in this process, which holds every poll 35 s; during the load
// phase it delivers DORVEX_BENCH_RATE (100) messages a second, round robin
// over the bots, for DORVEX_BENCH_SECONDS (30). Run by hand:
//   DORVEX_BENCH_SECONDS=30 build/bench/dorvex_bench --gtest_also_run_disabled_tests \
//       --gtest_filter='WechatBench.*'
// DORVEX_BENCH_SQLITE_OPTIONS adds options to the SQLite file's name.
// It prints threads, resident memory, idle CPU, the inbound latency from
// queueing a message to its stored row, and the shutdown time. The fake
// serves each held poll on a thread of its own; those are not counted.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/ai/service/vault.h"
#include "app/apps/wechat-bot/service/runtime.h"
#include "config/config.h"
#include "core/db/db.h"
#include "support/db_fixture.h"
#include "support/fake_ilink.h"

using namespace dv;
using namespace std::chrono_literals;

namespace {

std::string procStatus(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "?";
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

static int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : fallback;
}

TEST(WechatBench, DISABLED_BotsOnLongPolls) {
    const int bots = envInt("DORVEX_BENCH_BOTS", 1000);
    const int seconds = envInt("DORVEX_BENCH_SECONDS", 30);
    const int rate = envInt("DORVEX_BENCH_RATE", 100);

    std::string why;
    auto fresh = test::FreshDatabase::create(test::DbKind::SQLite, why);
    ASSERT_TRUE(fresh) << why;
    // DORVEX_BENCH_SQLITE_OPTIONS ("_synchronous=OFF") opens the file with
    // those options instead of SQLite's defaults, to tell the disk's share
    // of the tail from the rest.
    const char* options = std::getenv("DORVEX_BENCH_SQLITE_OPTIONS");
    auto handle = fresh->open(options ? options : "");
    db::setDB(handle);
    db::migrate<wechat::Bot>(*handle);
    db::migrate<wechat::Contact>(*handle);
    db::migrate<wechat::Message>(*handle);

    test::FakeILink fake;
    fake.setHold(35000ms);
    auto vault = std::make_shared<ai::AesCredentialVault>([] { return std::string("bench-master-key-0123456789abcdef"); });
    for (int i = 0; i < bots; ++i) {
        wechat::Bot b;
        b.Name = "bench " + std::to_string(i);
        b.BotID = "bench-" + std::to_string(i);
        b.BotToken = vault->Encrypt("tok-" + std::to_string(i));
        b.BaseURL = fake.url();
        b.Status = wechat::kStatusConnecting;
        handle->create(b);
    }
    // The process's threads less the fake's: its accept thread and one a
    // connection.
    auto ownThreads = [&] { return std::stoi(procStatus("Threads")) - 1 - int(fake.upstream().openConnections()); };
    const int threadsBefore = ownThreads();
    const std::string rssBefore = procStatus("VmRSS");

    std::mutex mu;
    std::map<int64_t, std::chrono::steady_clock::time_point> queued;
    std::vector<double> latenciesMs;
    auto runtime = std::make_shared<wechat::Runtime>(vault);
    // The hook runs right after the message's transaction committed.
    runtime->SetInboundHandler([&](int64_t, const std::string&, const std::string& text) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu);
        auto it = queued.find(std::stoll(text));
        if (it != queued.end()) latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    });
    runtime->StartAll();
    ASSERT_TRUE(fake.waitFor(
        [&] {
            int open = 0;
            for (int i = 0; i < bots; ++i) open += fake.openPolls("tok-" + std::to_string(i));
            return open == bots;
        },
        60s));
    std::this_thread::sleep_for(1s);
    const int threadsIdle = ownThreads();
    const std::string rssIdle = procStatus("VmRSS");
    double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(5s);
    double idleCpu = (cpuSeconds() - cpu0) / 5.0 * 100.0;

    int64_t next = 1;
    auto start = std::chrono::steady_clock::now();
    int threadsLoaded = 0;
    for (int s = 0; s < seconds; ++s) {
        for (int n = 0; n < rate; ++n) {
            int64_t id = next++;
            int i = int(id % bots);
            {
                std::lock_guard lock(mu);
                queued[id] = std::chrono::steady_clock::now();
            }
            fake.queue("tok-" + std::to_string(i), test::textMessage(id, "user-" + std::to_string(i), std::to_string(id)));
            // Spread over the second.
            std::this_thread::sleep_until(start + std::chrono::seconds(s) + std::chrono::microseconds(1000000 / rate * (n + 1)));
        }
        threadsLoaded = std::max(threadsLoaded, ownThreads());
    }
    fake.waitFor(
        [&] {
            std::lock_guard lock(mu);
            return latenciesMs.size() == queued.size();
        },
        30s);
    const std::string rssLoaded = procStatus("VmRSS");

    auto stop0 = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime->Shutdown(stop0 + 10s), "");
    double shutdownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop0).count();

    std::lock_guard lock(mu);
    std::sort(latenciesMs.begin(), latenciesMs.end());
    auto pct = [&](double p) {
        return latenciesMs.empty() ? 0.0 : latenciesMs[std::min(latenciesMs.size() - 1, size_t(p * latenciesMs.size()))];
    };
    std::printf("bots %d, messages %zu of %zu stored\n", bots, latenciesMs.size(), queued.size());
    std::printf("threads (fake's left out) before/idle/most under load: %d / %d / %d\n", threadsBefore, threadsIdle,
                threadsLoaded);
    std::printf("VmRSS before/idle/after load: %s / %s / %s\n", rssBefore.c_str(), rssIdle.c_str(), rssLoaded.c_str());
    std::printf("idle CPU (process, fake included): %.1f%% of one core\n", idleCpu);
    std::printf("inbound latency p50 %.1f ms, p99 %.1f ms\n", pct(0.50), pct(0.99));
    std::printf("shutdown %.0f ms\n", shutdownMs);
    EXPECT_EQ(latenciesMs.size(), queued.size());
    db::setDB(nullptr);
}
