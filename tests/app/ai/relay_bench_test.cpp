// A gateway for load tests (disabled, so the suite never runs it): SQLite on
// disk, one key, one channel pointing at a local fake upstream. Started by
// bench/relay.sh, which measures it with wrk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/router/gateway_router.h"
#include "app/ai/service/access_token_index.h"
#include "app/ai/service/call_log_sink.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/gateway_service.h"
#include "app/ai/service/vault.h"
#include "config/config.h"
#include "core/db/db.h"
#include "core/db/open.h"
#include "support/fake_upstream.h"
#include "support/test_server.h"
#include "test_util.h"

TEST(RelayBench, DISABLED_ServeGateway) {
    const char* secondsEnv = std::getenv("DORVEX_BENCH_SECONDS");
    const char* portsFile = std::getenv("DORVEX_BENCH_PORTS_FILE");
    int seconds = secondsEnv ? std::atoi(secondsEnv) : 60;

    dv::test::TempDir dir;
    dv::config::Database section;
    section.dbType = "sqlite";
    section.logMode = "silent";
    section.sqlitePath = dir.file("bench.db");
    auto handle = dv::db::OpenDatabase(section);
    dv::db::setDB(handle);
    dv::ai::registerAITables();
    dv::db::autoMigrate(*handle);

    nlohmann::json answer = {
        {"id", "chatcmpl-bench"},
        {"object", "chat.completion"},
        {"model", "bench-up"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "pong"}}}, {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
    dv::test::FakeUpstream upstream([&](const dv::test::RecordedRequest&) { return dv::test::Reply::json(200, answer); });

    auto vault = std::make_shared<dv::ai::AesCredentialVault>([] { return std::string("bench-master-key-0123456789abcdef0123"); });
    dv::ai::AccessTokenIndex index;
    auto repo = std::make_shared<dv::ai::OrmGatewayRepository>(dv::ai::globalDatabase, vault, &index);
    dv::ai::Provider p;
    p.Name = p.Code = "bench";
    p.Protocol = "compat";
    p.BaseUrl = upstream.url() + "/v1";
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
    dv::ai::AccessToken t;
    t.Name = "bench";
    t.Token = vault->Encrypt("sk-bench-key");
    t.Status = 1;
    handle->create(t);

    dv::ai::GatewayService service;
    service.vault = vault;
    service.repository = repo;
    service.logSink = std::make_shared<dv::ai::AsyncCallLogSink>(repo);
    dv::test::TestServer server;
    auto base = server.root().group("/v1");
    dv::ai::InitProtocolRouter(base, service);
    server.start();

    std::string ports = std::to_string(server.port) + " " + std::to_string(upstream.port()) + "\n";
    if (portsFile) std::ofstream(portsFile) << ports;
    std::printf("gateway %d upstream %d\n", server.port, upstream.port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server.stop();
    service.logSink->Close(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto key = handle->getById<dv::ai::AccessToken>(t.ID);
    std::printf("key success count %lld, spend %lld micro-USD\n", static_cast<long long>(key.SuccessCount),
                static_cast<long long>(key.UsedMicroUsd));
}
