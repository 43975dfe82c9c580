/*
 * Runs the gateway service and its routers inside the test process, so that a test drives it over
 * HTTP and inspects it through the database. SetUp builds vault, repository, service and routes in
 * that order, then starts the server. A test calls addRoute and addKey, sends with post, and reads
 * the outcome with waitLogs and key. The helpers write rows directly, so addRoute and addKey also
 * reset the route targets and the key index; after addProvider, addChannel or addAccount alone,
 * the test has to call invalidateRouteTargets itself.
 */
#pragma once
// A relay on loopback over a SQLite database on disk, with helpers to add
// providers, channels, accounts and keys, and to wait for call logs (a
// stream is accounted after its last byte has gone out).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/router/gateway_router.h"
#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/vault.h"
#include "core/db/db.h"
#include "core/http/router.h"
#include "support/db_fixture.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/eventually.h"

namespace dv::test {

class GatewayFixture : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
        // checked here before db() is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ai::registerAITables();
        db::autoMigrate(db());
        vault = std::make_shared<ai::AesCredentialVault>([] { return std::string("stream-test-master-key-0123456789abcdef"); });
        // The repository gets a plain pointer to `index`, which is declared before `repo` and so
        // outlives the fixture's own reference to it.
        repo = std::make_shared<ai::OrmGatewayRepository>(ai::globalDatabase, vault, &index);
        service = std::make_unique<ai::GatewayService>();
        service->vault = vault;
        service->repository = repo;
        auto base = server.root().group("/v1");
        ai::InitProtocolRouter(base, *service);
        auto gw = base.group("ai-gateway");
        ai::InitGatewayProxyRouter(gw, *service);
        auto aiGroup = base.group("ai");
        ai::InitGatewayChatRouter(aiGroup, *service);
        server.start();
    }
    void TearDown() override {
        // Handlers use the database, so the server stops first. This also runs after an early
        // return from SetUp, when the server was never started.
        server.stop();
        DbTest::TearDown();
    }

    int64_t addProvider(const std::string& protocol, const std::string& baseUrl, int64_t timeoutMs = 10000) {
        ai::Provider p;
        p.Name = p.Code = "p" + std::to_string(++seq);
        p.Protocol = protocol;
        p.BaseUrl = baseUrl;
        p.TimeoutMs = timeoutMs;
        p.Status = 1;
        db().create(p);
        return p.ID;
    }
    int64_t addChannel(int64_t provider, const std::string& name = "") {
        ai::Channel c;
        c.ProviderId = provider;
        c.Name = name.empty() ? "ch" + std::to_string(++seq) : name;
        c.Priority = 1;
        c.Weight = 1;
        c.ModelPricing = "[]";
        c.CostMultiplier = 1;
        c.Status = 1;
        db().create(c);
        return c.ID;
    }
    int64_t addAccount(int64_t channel, const std::string& key, const std::string& models = "") {
        ai::ChannelAccount a;
        a.ChannelId = channel;
        a.Name = "acc" + std::to_string(++seq);
        a.ApiKey = key;
        a.Models = models;
        a.Status = 1;
        db().create(a);
        return a.ID;
    }
    // One provider, channel and account; returns the channel.
    int64_t addRoute(const std::string& protocol, const std::string& baseUrl, const std::string& models = "",
                     const std::string& key = "sk-upstream-secret") {
        // A given name leaves seq alone: on a new fixture the provider is p1 and the account acc2.
        int64_t ch = addChannel(addProvider(protocol, baseUrl), "chan-" + std::to_string(seq + 1));
        addAccount(ch, key, models);
        service->invalidateRouteTargets();
        return ch;
    }
    ai::AccessToken addKey(const std::string& plain) {
        ai::AccessToken t;
        t.Name = "key" + std::to_string(++seq);
        // Only the encrypted form is stored and returned; the test keeps the plain key for
        // bearer().
        t.Token = vault->Encrypt(plain);
        t.Status = 1;
        db().create(t);
        index.clear();
        return t;
    }
    ai::AccessToken key(int64_t id) { return db().getById<ai::AccessToken>(id); }
    std::vector<ai::CallLog> logs() { return db().query<ai::CallLog>().orderBy("id").all(); }
    // Waits until `n` call logs exist (at most 5 s) and returns them.
    std::vector<ai::CallLog> waitLogs(size_t n) {
        std::vector<ai::CallLog> all;
        dv::test::eventually([&] { return (all = logs()).size() >= n; }, std::chrono::seconds(5));
        return all;
    }

    HttpResponse post(const std::string& path, const std::string& body, Headers headers,
                      const std::string& type = "application/json") {
        // An empty type sends the request without this header, to show what the gateway fills in.
        if (!type.empty()) headers.push_back({"Content-Type", type});
        return request(server.port, "POST", path, body, headers);
    }
    static Headers bearer(const std::string& k) { return {{"Authorization", "Bearer " + k}}; }

    int seq = 0;
    ai::AccessTokenIndex index;
    std::shared_ptr<ai::CredentialVault> vault;
    std::shared_ptr<ai::GatewayRepository> repo;
    std::unique_ptr<ai::GatewayService> service;
    // Declared last and so destroyed first, before the service its routes refer to.
    TestServer server;
};

// Suites using TEST_P run only once instantiated; the fully qualified names let the macro be used
// outside this namespace.
#define DV_SQLITE_ONLY(Suite) \
    INSTANTIATE_TEST_SUITE_P(Db, Suite, ::testing::Values(::dv::test::DbKind::SQLite), ::dv::test::DbKindName())

}  // namespace dv::test
