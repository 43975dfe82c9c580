/*
 * Gives each test a migrated database, a vault and AI service group built on it, and, once
 * startServer is called, a review service group served over real HTTP. A test can then enter at
 * three depths: through the webhook with signed deliveries, through the administration routes as a
 * signed-in user, or straight into the services and tables. The vault and AI group exist after
 * SetUp, but the review services, handlers and port only after startServer, so helpers that use
 * them must come later. Teardown runs in the reverse direction, server first and database last.
 */
#pragma once
// The code review over a fresh database of each kind: its own service and
// handler groups around a real vault, the webhook and administration routes
// on a loopback server, and helpers that add one row or one call each.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/router/review_router.h"
#include "app/apps/code-review/service/code_review_service_group.h"
#include "config/config.h"
#include "core/http/shutdown.h"
#include "middleware/auth.h"
#include "middleware/jwt.h"
#include "support/config_override.h"
#include "support/db_fixture.h"
#include "support/envelope.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "toolkit/crypto.h"

namespace dv::test {

class ReviewTest : public DbTest {
protected:
    static constexpr const char* kMasterKey = "review-test-master-key-0123456789abcdef";
    static constexpr const char* kSecret = "topsecret";

    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure in the base SetUp returns here without stopping this function,
        // so the check keeps migration from running without a usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<ai::Provider, ai::Channel, ai::ChannelAccount, ai::Proxy, ai::AccessToken, ai::AccessTokenTag,
                ai::AccessTokenTagRelation, ai::CallLog, review::Project, review::Task, review::PushChannel>();
        vault = std::make_shared<ai::AesCredentialVault>([] { return std::string(kMasterKey); });
        aiGroup = ai::NewAIServiceGroup(vault);
    }
    // The server stops first so that no request reaches services being torn down, and the task
    // service gets up to ten seconds to finish before its group is released. The database goes
    // last because tasks may still write to it until then. A test that never called startServer
    // has no services, hence the null check.
    void TearDown() override {
        server.stop();
        if (services) services->taskService->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        services.reset();
        dv::shutdown::resetForTests();
        DbTest::TearDown();
    }

    // Builds the groups (after the configuration of the pool is set) and
    // starts the server.
    void startServer(int64_t queueSize = 0, int64_t workers = 0) {
        // Queue size and worker count must be in the configuration before the service group is
        // built below; changing them afterwards is not covered by this helper.
        config_.set([&](config::Server& c) {
            c.codeReview.queueSize = queueSize;
            c.codeReview.workerCount = workers;
        });
        services = review::NewReviewServiceGroup(*aiGroup);
        // A test that wants its own executor assigns the field before calling startServer. It is
        // installed before the server accepts requests, so no delivery can start a task with the
        // default one.
        if (executor) services->taskService->runner()->setExecutor(executor);
        handlers = std::make_unique<review::ReviewApiGroup>(review::NewReviewApiGroup(*services));
        auto base = server.root().group("/v1");
        review::codeReviewRouter().InitWebhookRouter(base, *handlers);
        auto admin = base.group("/ai-applications/code-review/");
        // The sign-in is attached only to the admin group, ahead of its routes, so those handlers
        // see user 42 while the webhook routes registered on the base group stay anonymous.
        signInAs(admin, 42, "");
        review::codeReviewRouter().InitAdminRouter(admin, *handlers);
        port = server.start();
    }

    // A save as the editor sends it, straight to the service.
    review::ProjectSaveResult saveProject(const nlohmann::json& body, const std::string& target =
                                                                           "/v1/ai-applications/code-review/project/save") {
        http::Request r;
        r.method = "POST";
        r.target = target;
        r.headers = {{"Host", "review.example.com"}, {"X-Forwarded-Proto", "https"}};
        http::Context ctx(std::move(r));
        middleware::TokenClaims claims;
        claims.id = 42;
        claims.username = "admin";
        ctx.setLocal(middleware::kTokenClaimsKey, claims);
        auto req = body.get<review::ProjectSaveRequest>();
        // The parameters hold pointers to the local context and to the project inside req, so both
        // must stay alive until Save returns.
        review::ProjectSaveParams p{&ctx, &req.project, req.webhookSecret, req.repositoryToken,
                                    req.rotateWebhookSecret};
        return services->projectService->Save(p);
    }
    static nlohmann::json projectBody(const std::string& provider = "github") {
        return {{"name", "app"},       {"provider", provider}, {"repositoryUrl", "https://github.com/acme/app.git"},
                {"accessTokenId", "9"}, {"model", "gpt-4o"},   {"webhookSecret", kSecret}};
    }

    // Produces the X-Hub-Signature-256 value: the HMAC-SHA256 of the exact body bytes in hex after
    // "sha256=". A body serialized again after signing may no longer match.
    static std::string sign(const std::string& body, const std::string& secret = kSecret) {
        return "sha256=" + toolkit::toHex(toolkit::hmacSha256(secret, body));
    }
    // A signed GitHub delivery.
    HttpResponse deliver(const std::string& key, const std::string& event, const std::string& body,
                         const std::string& delivery = "") {
        Headers h = {{"X-GitHub-Event", event}, {"X-Hub-Signature-256", sign(body)}};
        if (!delivery.empty()) h.push_back({"X-GitHub-Delivery", delivery});
        return postJson(port, "/v1/apps/code-review/webhook/" + key, body, h);
    }
    static std::string pushBody(const std::string& head, const std::string& ref = "refs/heads/main") {
        return nlohmann::json{{"ref", ref}, {"before", "1111111"}, {"after", head}}.dump();
    }
    // Formats n + 1 as 40 zero-padded hex digits, so sha(0) ends in 1 instead of being all zeros
    // and sha(254) ends in ff. The buffer's 41st byte holds the terminator.
    static std::string sha(int n) {
        char buf[41];
        std::snprintf(buf, sizeof buf, "%040x", n + 1);
        return buf;
    }
    // Parsing does not throw: a body that is not JSON comes back as a discarded value, so the test
    // fails on its own expectation.
    static nlohmann::json jsonOf(const HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

    review::Task task(int64_t id) { return db().getById<review::Task>(id); }
    int64_t taskCount() { return db().query<review::Task>().count(); }
    // Writes the row directly, bypassing the webhook and the runner, so a task can start in
    // whatever status a test needs. The remainder of the id keeps the value within int for sha.
    int64_t addTask(int64_t projectId, std::string_view status, const std::string& key) {
        review::Task t;
        t.ID = db::GetId();
        t.ProjectID = projectId;
        t.EventKey = key;
        t.EventType = "push";
        t.Provider = "github";
        t.HeadSHA = sha(static_cast<int>(t.ID % 100000));
        t.Status = status;
        t.CreatedBy = "git-webhook";
        db().create(t);
        return t.ID;
    }

    std::shared_ptr<ai::CredentialVault> vault;
    std::shared_ptr<ai::AiServiceGroup> aiGroup;
    std::shared_ptr<review::ReviewServiceGroup> services;
    std::unique_ptr<review::ReviewApiGroup> handlers;
    review::TaskRunner::Executor executor;
    TestServer server;
    int port = 0;

private:
    ConfigOverride config_;
};

}  // namespace dv::test
