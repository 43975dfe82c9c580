/*
 * Runs a test HTTP server with the gateway administration routes and offers helpers to call them.
 * SetUp migrates the tables, then builds the vault, the services, the handlers and the routes,
 * each from the one before, and starts the server last. The request helpers send JSON and parse
 * the answer envelope. The make helpers save over HTTP but find the new ID in the database,
 * because a successful save answers only true.
 */
#pragma once
// Gateway administration over real HTTP on a fresh database of each kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/api/ai_api.h"
#include "app/ai/model/ai_models.h"
#include "app/ai/router/ai_router.h"
#include "app/ai/service/ai_service_group.h"
#include "middleware/auth.h"
#include "support/db_fixture.h"
#include "support/envelope.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace dv::test {

class GatewayAdminTest : public DbTest {
protected:
    static constexpr int64_t kCallerId = 7001;
    static constexpr const char* kKey = "gateway-admin-test-master-key-0123456789";

    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<ai::Provider, ai::Channel, ai::ChannelAccount, ai::Proxy, ai::AccessToken, ai::AccessTokenTag,
                ai::AccessTokenTagRelation, ai::CallLog>();
        *key = kKey;
        // The lambda shares the string and reads it whenever it is called, so a test that assigns
        // to *key changes what later calls return.
        vault = std::make_shared<ai::AesCredentialVault>([k = key] { return *k; });
        services = ai::NewAIServiceGroup(vault);
        handlers = std::make_unique<ai::AiApiGroup>(ai::NewAiApiGroup(*services));
        auto aiGroup = server.root().group("/v1/ai");
        // The helpers send no token, so the caller of their requests comes from here.
        signInAs(aiGroup, kCallerId);
        ai::aiRouter().InitProviderRouter(aiGroup, *handlers);
        ai::aiRouter().InitChannelRouter(aiGroup, *handlers);
        ai::aiRouter().InitChannelAccountRouter(aiGroup, *handlers);
        ai::aiRouter().InitProxyRouter(aiGroup, *handlers);
        ai::aiRouter().InitAccessTokenRouter(aiGroup, *handlers);
        ai::aiRouter().InitAccessTokenTagRouter(aiGroup, *handlers);
        port = server.start();
    }
    void TearDown() override {
        // The server stops before the base class takes the database down, so that no request is
        // still using it.
        server.stop();
        DbTest::TearDown();
    }

    Envelope post(const std::string& path, const nlohmann::json& body) {
        return parseEnvelope(postJson(port, "/v1/ai/gateway/" + path, body.dump()));
    }
    // Sends the text unchanged, for bodies that a json object cannot produce, such as broken JSON
    // or a repeated key.
    Envelope postRaw(const std::string& path, const std::string& body) {
        return parseEnvelope(postJson(port, "/v1/ai/gateway/" + path, body));
    }
    Envelope getPath(const std::string& pathAndQuery) {
        return parseEnvelope(get(port, "/v1/ai/gateway/" + pathAndQuery));
    }
    // Saves and expects success.
    void saveOk(const std::string& resource, const nlohmann::json& body) {
        auto e = post(resource + "/save", body);
        // A failed ASSERT leaves only saveOk. The make helpers carry on and still do their lookup.
        ASSERT_EQ(e.code, "1") << e.raw;
        EXPECT_EQ(e.data, true);
    }
    // The message of a refused request.
    std::string refusal(const std::string& path, const nlohmann::json& body) {
        auto e = post(path, body);
        // These checks are not fatal because ASSERT cannot be used in a function that returns a
        // value, so the message is returned even if they fail.
        EXPECT_EQ(e.code, "0") << e.raw;
        EXPECT_TRUE(e.data.is_null());
        return e.msg;
    }
    // Read it before and after a request to see whether the route targets were invalidated.
    uint64_t invalidations() const { return services->gatewayService->routeTargetsGeneration(); }

    template <class T>
    T only(const std::string& where = "1 = 1") {
        // The condition goes in as plain SQL text, so callers quote their own values. With no
        // match the test fails but still gets a default record, and with several it gets the
        // first.
        auto rows = db().query<T>().where(where).all();
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? T{} : rows.front();
    }
    static std::string idText(int64_t id) { return std::to_string(id); }

    // A provider, returning its ID.
    int64_t makeProvider(const std::string& code, const std::string& models = "") {
        saveOk("provider", {{"name", code}, {"code", code}, {"baseUrl", "https://api.example.com/v1"},
                            {"models", models}});
        return only<ai::Provider>("code = '" + code + "'").ID;
    }
    int64_t makeChannel(int64_t providerId, const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
        // providerId and name are set after extra is taken, so they win over the same fields in
        // it.
        extra["providerId"] = idText(providerId);
        extra["name"] = name;
        saveOk("channel", extra);
        return only<ai::Channel>("name = '" + name + "'").ID;
    }
    int64_t makeAccount(int64_t channelId, const std::string& name, const std::string& key,
                        const std::string& models = "*") {
        saveOk("channel-account", {{"channelId", idText(channelId)}, {"name", name}, {"apiKey", key}, {"models", models}});
        // The lookup goes by name alone, so accounts need different names even when they belong to
        // different channels.
        return only<ai::ChannelAccount>("name = '" + name + "'").ID;
    }

    // Members are destroyed from the last to the first, so the server goes before the handlers and
    // services behind its routes.
    std::shared_ptr<std::string> key = std::make_shared<std::string>();
    std::shared_ptr<ai::CredentialVault> vault;
    std::shared_ptr<ai::AiServiceGroup> services;
    std::unique_ptr<ai::AiApiGroup> handlers;
    TestServer server;
    int port = 0;
};

}  // namespace dv::test
