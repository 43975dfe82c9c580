// A gateway for load tests (disabled, so the suite never runs it): SQLite on
// disk, one key, one channel pointing at a local fake upstream. Started by
// bench/relay.sh (wrk) and bench/relay-stream.sh (bench/stream_bench), which
// runs the fake in a process of its own so the gateway's memory is its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/router/gateway_router.h"
#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/keys/call_log_sink.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/vault.h"
#include "config/config.h"
#include "core/db/db.h"
#include "core/db/open.h"
#include "support/db_fixture.h"
#include "core/housekeeping.h"
#include "support/fake_upstream.h"
#include "support/test_server.h"
#include "test_util.h"

namespace {

int benchSeconds() {
    const char* v = std::getenv("DORVEX_BENCH_SECONDS");
    return v ? std::atoi(v) : 60;
}

nlohmann::json benchChunk(const nlohmann::json& choices) {
    return {{"id", "chatcmpl-bench"}, {"object", "chat.completion.chunk"}, {"model", "bench-up"}, {"choices", choices}};
}

// A whole answer, or for "stream": true the OpenAI chunks asked for by the
// last message, "<events> <interval ms>": each chunk's content is the
// monotonic clock in nanoseconds when it left, so the client can tell each
// chunk's delay on the way; then a usage chunk and "[DONE]".
dv::test::Reply benchReply(const dv::test::RecordedRequest& req) {
    auto body = req.json();
    if (!body.is_object() || !body.value("stream", false)) {
        nlohmann::json answer = {
            {"id", "chatcmpl-bench"},
            {"object", "chat.completion"},
            {"model", "bench-up"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "pong"}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
        return dv::test::Reply::json(200, answer);
    }
    int events = 20, interval = 50;
    if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
        std::istringstream in(body["messages"].back().value("content", std::string()));
        in >> events >> interval;
    }
    dv::test::Reply r;
    r.streamed = true;
    r.headers = {{"Content-Type", "text/event-stream"}};
    for (int i = 0; i < events; ++i) {
        dv::test::Step step;
        step.delay = std::chrono::milliseconds(i == 0 ? 0 : interval);
        step.make = [] {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
            return dv::test::sseData(benchChunk(
                {{{"index", 0}, {"delta", {{"content", std::to_string(ns)}}}, {"finish_reason", nullptr}}}));
        };
        r.steps.push_back(std::move(step));
    }
    r.steps.push_back(
        {{}, dv::test::sseData(benchChunk({{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}))});
    auto usage = benchChunk(nlohmann::json::array());
    usage["usage"] = {{"prompt_tokens", 12}, {"completion_tokens", events}, {"total_tokens", 12 + events}};
    r.steps.push_back({{}, dv::test::sseData(usage)});
    r.steps.push_back({{}, dv::test::sseData(std::string("[DONE]"))});
    return r;
}

void writePorts(const std::string& ports) {
    if (const char* file = std::getenv("DORVEX_BENCH_PORTS_FILE")) std::ofstream(file) << ports;
    std::printf("%s", ports.c_str());
    std::fflush(stdout);
}

}  // namespace

// The fake upstream alone, for a gateway in another process.
TEST(RelayBench, DISABLED_ServeUpstream) {
    dv::test::FakeUpstream upstream(benchReply);
    writePorts(std::to_string(upstream.port()) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(benchSeconds()));
}

// DORVEX_BENCH_UPSTREAM: the base URL of an upstream started elsewhere;
// without it the fake runs in this process.
TEST(RelayBench, DISABLED_ServeGateway) {
    int seconds = benchSeconds();
    // SIGTERM or SIGINT ends the run early, as a server's shutdown does: the
    // open requests finish, the call-log writer drains, the counters print.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
    dv::core::startHousekeeping();  // as the server does at start

    dv::test::TempDir dir;
    dv::config::Database section;
    section.dbType = "sqlite";
    section.logMode = "silent";
    // The pool of a server on its defaults.
    section.maxIdleConns = 10;
    section.maxOpenConns = 100;
    // DORVEX_BENCH_SQLITE_OPTIONS, e.g. "?_journal_mode=WAL&_synchronous=NORMAL".
    const char* options = std::getenv("DORVEX_BENCH_SQLITE_OPTIONS");
    // DORVEX_BENCH_SQLITE_FILE: a database file kept between runs; one that
    // already holds the bench's rows is served as it is (a restart).
    const char* kept = std::getenv("DORVEX_BENCH_SQLITE_FILE");
    section.sqlitePath = (kept ? std::string(kept) : dir.file("bench.db")) + (options ? options : "");
    // DORVEX_BENCH_DB=postgres: a fresh database on the server of
    // scripts/testdb.sh instead of the SQLite file.
    const char* kind = std::getenv("DORVEX_BENCH_DB");
    std::unique_ptr<dv::test::FreshDatabase> fresh;
    std::shared_ptr<dv::db::Database> handle;
    if (kind && std::string(kind) == "postgres") {
        std::string why;
        fresh = dv::test::FreshDatabase::create(dv::test::DbKind::Postgres, why);
        ASSERT_TRUE(fresh) << why;
        handle = fresh->open();
        handle->setPoolLimits(section.maxIdleConns, section.maxOpenConns);
    } else {
        handle = dv::db::OpenDatabase(section);
    }
    dv::db::setDB(handle);
    dv::ai::registerAITables();
    dv::db::autoMigrate(*handle);

    const char* external = std::getenv("DORVEX_BENCH_UPSTREAM");
    std::unique_ptr<dv::test::FakeUpstream> local;
    if (!external) local = std::make_unique<dv::test::FakeUpstream>(benchReply);
    std::string upstreamUrl = external ? external : local->url();

    auto vault = std::make_shared<dv::ai::AesCredentialVault>([] { return std::string("bench-master-key-0123456789abcdef0123"); });
    dv::ai::AccessTokenIndex index;
    auto repo = std::make_shared<dv::ai::OrmGatewayRepository>(dv::ai::globalDatabase, vault, &index);
    dv::ai::AccessToken t;
    auto existing = handle->query<dv::ai::AccessToken>().where("name = ?", "bench").all();
    if (!existing.empty()) {
        t = existing.front();
    } else {
        dv::ai::Provider p;
        p.Name = p.Code = "bench";
        p.Protocol = "compat";
        p.BaseUrl = upstreamUrl + "/v1";
        p.Status = 1;
        handle->create(p);
        dv::ai::Channel c;
        c.ProviderId = p.ID;
        c.Name = "bench";
        c.Weight = 1;
        c.ModelPricing = R"([{"model":"bench","tokenPriceUnit":"perMillion","inputPricePerMTokens":1,"outputPricePerMTokens":2}])";
        c.Status = 1;
        handle->create(c);
        dv::ai::ChannelAccount a;
        a.ChannelId = c.ID;
        a.Name = "bench";
        a.ApiKey = vault->Encrypt("sk-upstream-bench");
        a.Status = 1;
        handle->create(a);
        t.Name = "bench";
        t.Token = vault->Encrypt("sk-bench-key");
        t.Status = 1;
        handle->create(t);
        // No per-minute limit: the table's default of 60 would cap the run.
        handle->query<dv::ai::AccessToken>().where("id = ?", t.ID).update({{"rpm", 0}});
        // DORVEX_BENCH_KEYS: enabled keys in all, the bench's and others.
        const char* keys = std::getenv("DORVEX_BENCH_KEYS");
        std::vector<dv::ai::AccessToken> others;
        for (long i = 1; keys && i < std::atol(keys); ++i) {
            dv::ai::AccessToken o;
            o.Name = "other-" + std::to_string(i);
            o.Token = vault->Encrypt("sk-other-" + std::to_string(i));
            o.Status = 1;
            others.push_back(std::move(o));
        }
        if (!others.empty()) handle->createBatch(others);
    }
    // The upstream's port changes from run to run.
    handle->query<dv::ai::Provider>().where("code = ?", "bench").update({{"base_url", upstreamUrl + "/v1"}});

    // As the server's start step does: the key index read by a thread of its own.
    auto keyPoll = index.pollInBackground(dv::ai::globalDatabase, vault);
    dv::ai::GatewayService service;
    service.vault = vault;
    service.repository = repo;
    service.logSink = std::make_shared<dv::ai::AsyncCallLogSink>(repo);
    dv::test::TestServer server;
    auto base = server.root().group("/v1");
    dv::ai::InitProtocolRouter(base, service);
    // DORVEX_BENCH_RUN_LIMIT: worker jobs running at once (default one per core).
    dv::http::Server::Options serverOptions;
    if (const char* limit = std::getenv("DORVEX_BENCH_RUN_LIMIT")) serverOptions.workers.runLimit = std::strtoul(limit, nullptr, 10);
    if (const char* us = std::getenv("DORVEX_BENCH_STALL_US")) serverOptions.workers.stallAfter = std::chrono::microseconds(std::atol(us));
    server.start(serverOptions);

    writePorts(std::to_string(server.port) + " " + (local ? std::to_string(local->port()) : "0") + "\n");
    // A debugger or profiler attaching interrupts the wait; only a signal or
    // the end of the run ends it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count() + 1;
        timespec wait{static_cast<time_t>(left), 0};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
    }
    server.stop();
    service.logSink->Close(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto key = handle->getById<dv::ai::AccessToken>(t.ID);
    auto sums = handle->raw<int64_t, int64_t, int64_t, int64_t>(
        "SELECT COUNT(*), COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0), "
        "COALESCE(SUM(cost_micro_usd), 0) FROM dv_ai_call_log WHERE success = 1");
    auto [logs, prompt, completion, cost] = sums.front();
    std::printf("key success count %lld, failure count %lld, spend %lld micro-USD; call logs %lld\n",
                static_cast<long long>(key.SuccessCount), static_cast<long long>(key.FailureCount),
                static_cast<long long>(key.UsedMicroUsd),
                static_cast<long long>(handle->query<dv::ai::CallLog>().count()));
    std::printf("key tokens %lld prompt, %lld completion; successful call logs sum to %lld calls, %lld prompt, "
                "%lld completion, %lld micro-USD: %s\n",
                static_cast<long long>(key.PromptTokensTotal), static_cast<long long>(key.CompletionTokensTotal),
                static_cast<long long>(logs), static_cast<long long>(prompt), static_cast<long long>(completion),
                static_cast<long long>(cost),
                logs == key.SuccessCount && prompt == key.PromptTokensTotal &&
                        completion == key.CompletionTokensTotal && cost == key.UsedMicroUsd
                    ? "equal"
                    : "DIFFERENT");
}
