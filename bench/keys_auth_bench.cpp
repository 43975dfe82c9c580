// Gateway key authentication with 10, 5,000 and 50,000 enabled keys on a
// SQLite file: the indexed lookup (cold and warm) against opening every key,
// texts that match no key, and the periodic read of changed keys.
//
//   cmake -B build -DDORVEX_BUILD_BENCH=ON && cmake --build build --target keys_auth_bench
//   build/bench/keys_auth_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <algorithm>
#include <vector>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/keys/access_token_service.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/vault.h"
#include "config/config.h"
#include "core/db/db.h"
#include "toolkit/time.h"

namespace ai = dv::ai;
namespace db = dv::db;
using Clock = std::chrono::steady_clock;

namespace {

double usSince(Clock::time_point t0, int n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

void run(int keys) {
    auto dir = std::filesystem::temp_directory_path() / ("keys_auth_bench_" + std::to_string(keys));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dv::config::Database section;
    section.dbType = "sqlite";
    section.sqlitePath = (dir / "bench.db").string();
    section.logMode = "silent";
    auto handle = db::OpenDatabase(section);
    handle->setPoolLimits(10, 100);
    db::setDB(handle);
    db::migrate<ai::AccessToken>(*handle);

    auto vault = std::make_shared<ai::AesCredentialVault>([] { return std::string("bench-master-key-0123456789abcdefgh"); });
    std::vector<std::string> texts;
    std::vector<ai::AccessToken> rows;
    for (int i = 0; i < keys; ++i) {
        texts.push_back(ai::generateSecureGatewayToken());
        ai::AccessToken t;
        t.Name = "key-" + std::to_string(i);
        t.Token = vault->Encrypt(texts.back());
        t.Status = 1;
        t.Models = "*";
        rows.push_back(std::move(t));
    }
    handle->createBatch(rows);

    ai::AccessTokenIndex index;
    ai::OrmGatewayRepository repo(ai::globalDatabase, vault, &index);
    ai::AccessTokenService service(vault, ai::globalDatabase, &index);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, keys - 1);

    // Full scan: what every request cost without the index (random key).
    const int scans = keys >= 10000 ? 10 : keys >= 1000 ? 50 : 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < scans; ++i) repo.scanAccessTokens(texts[static_cast<size_t>(pick(rng))]);
    double scan = usSince(t0, scans);

    // First lookup on an empty index (one scan that fills it as it goes).
    t0 = Clock::now();
    service.Authenticate(texts.back(), "127.0.0.1");
    double cold = usSince(t0, 1);

    // Warm: every key indexed, each lookup one read by ID and one opening.
    for (const auto& t : texts) repo.FindAccessToken({t});
    const int warmN = 5000;
    t0 = Clock::now();
    for (int i = 0; i < warmN; ++i) service.Authenticate(texts[static_cast<size_t>(pick(rng))], "127.0.0.1");
    double warm = usSince(t0, warmN);

    // Unknown keys: one text asked again and again (a remembered miss), and
    // texts never seen before (what random keys from outside cost); medians.
    std::string unknown = ai::generateSecureGatewayToken();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto missOnce = [&](const std::string& text) {
        auto t = Clock::now();
        try {
            repo.FindAccessToken({text});
        } catch (const std::exception&) {
        }
        return usSince(t, 1);
    };
    std::vector<double> times;
    for (int i = 0; i < warmN; ++i) times.push_back(missOnce(unknown));
    double miss = median(times);
    times.clear();
    const int freshN = keys >= 5000 ? 21 : 501;
    for (int i = 0; i < freshN; ++i) times.push_back(missOnce(ai::generateSecureGatewayToken()));
    double freshMiss = median(times);

    // The periodic read (the server's own thread, once a second) after one
    // key was used, and a look-up right after it: the read's cost follows
    // the changed rows, and no look-up waits for it.
    const int polls = 21;
    times.clear();
    std::vector<double> after;
    for (int i = 0; i < polls; ++i) {
        const int64_t used = repo.FindAccessToken({texts[static_cast<size_t>(pick(rng))]}).ID;
        handle->query<ai::AccessToken>().where("id = ?", used).update({{"last_used_at", dv::toolkit::getNowUnixMilli()}});
        t0 = Clock::now();
        index.poll(*handle, *vault);
        times.push_back(usSince(t0, 1));
        t0 = Clock::now();
        service.Authenticate(texts[static_cast<size_t>(pick(rng))], "127.0.0.1");
        after.push_back(usSince(t0, 1));
    }
    double poll = median(times), afterPoll = median(after);

    std::printf("%6d keys: full scan %10.1f us | indexed cold %10.1f us | indexed warm %6.1f us | unknown, repeated %6.1f us"
                " | unknown, never seen (p50) %10.1f us | periodic read, one key used (p50) %8.1f us"
                " | look-up after it (p50) %6.1f us\n",
                keys, scan, cold, warm, miss, freshMiss, poll, afterPoll);
    db::setDB(nullptr);
    handle.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
    for (int keys : {10, 5000, 50000}) run(keys);
    return 0;
}
