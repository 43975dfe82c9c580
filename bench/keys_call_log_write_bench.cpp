// Rows a second of the call-log writer's write on each database (disabled, so
// the suite never runs it): flushes of call logs with their key's usage, one
// transaction each, as the writer runs them. Prints the rows a second, this
// thread's CPU per row (statement building, binding, the driver) and the
// database server's CPU per row (PostgreSQL's backend, the whole MariaDB
// server; SQLite runs in this thread). Run by hand:
//
//   source scripts/testdb.sh && testdb_start
//   DORVEX_BENCH_ROWS=20000 build/bench/dorvex_bench --gtest_also_run_disabled_tests --gtest_filter='*CallLogWriteBench*'
//   testdb_stop
//
// DORVEX_BENCH_FLUSHES="100 150" picks the flush sizes (default 100 150 1000
// 5000) and DORVEX_BENCH_BEFORE=0 leaves out the former statement, e.g. for
// an instruction count of the writer's flushes alone under callgrind.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/db.h"

#include "app/ai/keys/keys_support.h"

namespace ai = dv::ai;

namespace {

// utime + stime of a process in microseconds, or -1 when it cannot be read.
double processCpuMicros(long pid) {
    if (pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class KeysCallLogWriteBench : public dv::test::KeysDbTest {
protected:
    // The server process doing the work: the backend of the pool's one
    // connection on PostgreSQL (a single thread reuses it), the server on
    // MariaDB, none on SQLite.
    long serverPid() {
        try {
            if (kind() == dv::test::DbKind::Postgres)
                return static_cast<long>(std::get<0>(db().raw<int64_t>("SELECT pg_backend_pid()").at(0)));
            if (kind() == dv::test::DbKind::MySQL) {
                auto file = std::get<0>(db().raw<std::string>("SELECT @@pid_file").at(0));
                long pid = 0;
                std::ifstream(file) >> pid;
                return pid;
            }
        } catch (const std::exception&) {
        }
        return 0;
    }

    // A call log as the relay fills it for a priced chat completion.
    ai::CallLog callLog(int64_t tokenId) {
        ai::CallLog l = log(tokenId, 0, 1, 1234);
        l.ProviderId = 7;
        l.ChannelId = 9;
        l.Model = "gpt-4o-mini";
        l.Path = "/v1/chat/completions";
        l.Method = "POST";
        l.ClientIp = "127.0.0.1";
        l.PromptTokens = 12;
        l.CompletionTokens = 3;
        l.TotalTokens = 15;
        l.PricingModel = "gpt-4o-mini";
        l.PricingSnapshot = R"({"model":"gpt-4o-mini","inputPrice":0.15,"outputPrice":0.6,"unit":"1M tokens"})";
        l.StandardCost = 0.001234;
        l.CostMultiplier = 1;
        l.LatencyMs = 3;
        return l;
    }
};

// The multi-row INSERT as every batch was written before: one statement
// text per chunk, each parameter bound anew.
void insertOneOff(dv::db::Executor& ex, std::vector<ai::CallLog>& logs) {
    const auto& t = ai::CallLog::table();
    const size_t per = dv::db::detail::rowsPerStatement<ai::CallLog>(ex);
    for (size_t from = 0; from < logs.size(); from += per) {
        dv::db::Stmt st;
        st.append("INSERT INTO " + ex.quote(t.name()) + " (");
        for (size_t i = 0; i < t.columns().size(); ++i) st.append((i ? ", " : "") + ex.quote(t.columns()[i].name));
        st.append(") VALUES ");
        for (size_t r = from; r < std::min(logs.size(), from + per); ++r) {
            st.append(r > from ? ", (" : "(");
            for (size_t i = 0; i < t.columns().size(); ++i) {
                if (i) st.append(", ");
                st.bind(t.columns()[i].get(logs[r]));
            }
            st.append(")");
        }
        ex.run(st);
    }
}

TEST_P(KeysCallLogWriteBench, DISABLED_RowsPerSecond) {
    const char* env = std::getenv("DORVEX_BENCH_ROWS");
    const size_t rows = env ? static_cast<size_t>(std::atol(env)) : 20000;
    const int64_t key = addKey("sk-bench");
    const long server = serverPid();
    int64_t written = 0;
    std::vector<size_t> flushes;
    std::istringstream sizes(std::getenv("DORVEX_BENCH_FLUSHES") ? std::getenv("DORVEX_BENCH_FLUSHES") : "100 150 1000 5000");
    for (size_t n; sizes >> n;) flushes.push_back(n);
    const char* withBefore = std::getenv("DORVEX_BENCH_BEFORE");
    std::vector<bool> ways{false};
    if (!withBefore || std::string(withBefore) != "0") ways.insert(ways.begin(), true);
    for (size_t flush : flushes) {
        for (bool before : ways) {
            // One flush first, so that connections and caches are in place.
            for (bool warm : {true, false}) {
                const size_t total = warm ? flush : rows;
                const double cpu0 = threadCpuMicros(), srv0 = processCpuMicros(server);
                const auto t0 = std::chrono::steady_clock::now();
                for (size_t done = 0; done < total; done += flush) {
                    std::vector<ai::CallLog> logs;
                    ai::AccessTokenUsageDelta usage{.TokenID = key};
                    for (size_t i = 0; i < flush; ++i) {
                        logs.push_back(callLog(key));
                        usage.add({.TokenID = key, .Success = true, .InputTokens = 12, .OutputTokens = 3,
                                   .EffectiveCostMicroUSD = 1234, .OccurredAt = 1});
                    }
                    if (before) {
                        db().transaction([&](dv::db::Tx& tx) {
                            for (auto& l : logs) l.ID = dv::db::GetId(), l.CreatedAt = l.UpdatedAt = 1;
                            insertOneOff(tx, logs);
                            tx.query<ai::AccessToken>().where("id = ?", key).update(
                                {{"success_count", dv::db::expr("success_count + ?", usage.SuccessCount)},
                                 {"used_micro_usd", dv::db::expr("used_micro_usd + ?", usage.CostMicroUSD)}});
                        });
                    } else {
                        repo->RecordCalls(logs, {usage});
                    }
                    written += static_cast<int64_t>(flush);
                }
                const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (warm) continue;
                const double cpu = (threadCpuMicros() - cpu0) / static_cast<double>(total);
                const double srv = server > 0 ? (processCpuMicros(server) - srv0) / static_cast<double>(total) : 0;
                std::printf("%-10s %-6s flush %5zu: %8.0f rows/s, this thread %6.1f us/row, server %6.1f us/row\n",
                            dv::test::kindName(kind()).c_str(), before ? "before" : "after", flush,
                            static_cast<double>(total) / secs, cpu, srv);
            }
        }
    }
    EXPECT_EQ(db().query<ai::CallLog>().count(), written);
}

DV_ALL_DATABASES(KeysCallLogWriteBench);

}  // namespace
