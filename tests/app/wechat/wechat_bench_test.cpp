// The bot runtime under load (disabled, so the suite never runs it): 100
// enabled bots on SQLite on disk against the fake platform, which holds
// every poll 35 s and delivers one message per bot per second. Run by hand:
//   DORVEX_BENCH_SECONDS=30 build/dorvex_tests --gtest_also_run_disabled_tests \
//       --gtest_filter='WechatBench.*'
// It prints threads, resident memory, idle CPU, the inbound latency from
// queueing a message to its stored row, and the shutdown time.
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

// Gives the rest of the matching line as raw text, leading whitespace and unit included, since it
// is only printed. The colon added to the key keeps a short key from matching a longer name that
// starts the same way. A missing key or an unreadable file gives "?".
std::string procStatus(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "?";
}

// User plus system time of the whole process, every thread included. Microseconds are scaled to
// seconds: 2 s and 500000 us come out as 2.5.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

TEST(WechatBench, DISABLED_HundredBots) {
    const int bots = 100;
    const char* secondsText = std::getenv("DORVEX_BENCH_SECONDS");
    const int seconds = secondsText ? std::atoi(secondsText) : 30;

    std::string why;
    auto fresh = test::FreshDatabase::create(test::DbKind::SQLite, why);
    ASSERT_TRUE(fresh) << why;
    auto handle = fresh->open();
    // The runtime below is handed only the vault, so the database goes into the process-wide slot
    // before it is built. The last line of the test clears the slot again.
    db::setDB(handle);
    db::migrate<wechat::Bot>(*handle);
    db::migrate<wechat::Contact>(*handle);
    db::migrate<wechat::Message>(*handle);

    test::FakeILink fake;
    // Longer than the 1 s of settling plus the 5 s CPU sample below, so a freshly parked poll
    // stays parked while idle use is measured.
    fake.setHold(35000ms);
    auto vault = std::make_shared<ai::AesCredentialVault>([] { return std::string("bench-master-key-0123456789abcdef"); });
    for (int i = 0; i < bots; ++i) {
        wechat::Bot b;
        b.Name = "bench " + std::to_string(i);
        b.BotID = "bench-" + std::to_string(i);
        // The row holds the encrypted token, while the fake is addressed by the plain "tok-<i>".
        // The runtime gets the same vault, so it has the key to turn one into the other.
        b.BotToken = vault->Encrypt("tok-" + std::to_string(i));
        b.BaseURL = fake.url();
        b.Status = wechat::kStatusConnecting;
        handle->create(b);
    }
    // Taken with the fake and the rows already in place, so the step from here to the idle figures
    // leaves out their setup.
    const std::string threadsBefore = procStatus("Threads"), rssBefore = procStatus("VmRSS");

    std::mutex mu;
    // Send time by message id. mu guards this map and latenciesMs, because the handler uses both
    // while the test thread is still adding entries.
    std::map<int64_t, std::chrono::steady_clock::time_point> queued;
    std::vector<double> latenciesMs;
    auto runtime = std::make_shared<wechat::Runtime>(vault);
    // The hook runs right after the message's transaction committed.
    runtime->SetInboundHandler([&](int64_t, const std::string&, const std::string& text) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu);
        // The message text is its own id in decimal, which leads back to the send time.
        auto it = queued.find(std::stoll(text));
        if (it != queued.end()) latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    });
    runtime->StartAll();
    // Load and measurements start only when the open polls over all tokens add up to 100, so
    // connecting is not part of the idle figures.
    ASSERT_TRUE(fake.waitFor(
        [&] {
            int open = 0;
            for (int i = 0; i < bots; ++i) open += fake.openPolls("tok-" + std::to_string(i));
            return open == bots;
        },
        30s));
    std::this_thread::sleep_for(1s);
    const std::string threadsIdle = procStatus("Threads"), rssIdle = procStatus("VmRSS");
    double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(5s);
    // CPU seconds over wall seconds: 0.25 s of CPU in the 5 s window gives 5 %. Several busy cores
    // can push it over 100.
    double idleCpu = (cpuSeconds() - cpu0) / 5.0 * 100.0;

    int64_t next = 1;
    auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < bots; ++i) {
            // Ids run on across bots and seconds, so each message has its own entry in the map; 30
            // seconds with 100 bots make 3000.
            int64_t id = next++;
            {
                // The time must be stored before the message is queued. Delivered first, it would
                // find no entry, its latency would be dropped, and the final counts would differ.
                std::lock_guard lock(mu);
                queued[id] = std::chrono::steady_clock::now();
            }
            fake.queue("tok-" + std::to_string(i), test::textMessage(id, "user-" + std::to_string(i), std::to_string(id)));
        }
        // Sleeping to a point counted from the start keeps queueing time from adding up: a slow
        // round is followed by a shorter sleep.
        std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    }
    // A timeout here does not end the test. The figures are still printed, and the count check
    // near the end reports the missing messages.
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
    // Picks from the sorted samples by index: with 3000 of them p50 reads index 1500. The cap
    // keeps p = 1.0 inside the list, and no samples give 0.
    auto pct = [&](double p) {
        return latenciesMs.empty() ? 0.0 : latenciesMs[std::min(latenciesMs.size() - 1, size_t(p * latenciesMs.size()))];
    };
    std::printf("bots %d, messages %zu of %zu stored\n", bots, latenciesMs.size(), queued.size());
    std::printf("threads before/idle: %s / %s\n", threadsBefore.c_str(), threadsIdle.c_str());
    std::printf("VmRSS before/idle/after load: %s / %s / %s\n", rssBefore.c_str(), rssIdle.c_str(), rssLoaded.c_str());
    std::printf("idle CPU (process, fake included): %.1f%% of one core\n", idleCpu);
    std::printf("inbound latency p50 %.1f ms, p99 %.1f ms\n", pct(0.50), pct(0.99));
    std::printf("shutdown %.0f ms\n", shutdownMs);
    EXPECT_EQ(latenciesMs.size(), queued.size());
    db::setDB(nullptr);
}
