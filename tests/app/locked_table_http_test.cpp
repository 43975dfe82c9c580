// One table held by another session (on SQLite, another connection's write
// lock) while many administration requests wait on it, in the assembled
// application on each database: the requests that need none of it (health,
// a page of another table, sign-in, a relay call) are answered while the
// lock is still held, and every waiting one once it ends.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "app/ai/service/relay/gateway_service.h"
#include "core/db/conn.h"
#include "support/assembled_app.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The table the waiting requests need: the code-review projects (their
// page reads it) on PostgreSQL and MariaDB; on SQLite the whole file's
// write lock, which the proxies' saves wait for.
constexpr const char* kLockedTable = "dv_review_project";

// Holds the lock from a session of its own until release(): the test's gate.
class HeldLock {
public:
    HeldLock(const FreshDatabase& fresh, const std::string& table) : db_(fresh.open()), kind_(fresh.kind()) {
        db_->setPoolLimits(1, 1);  // every statement on the one session that holds it
        switch (kind_) {
            case DbKind::SQLite: db_->exec("BEGIN IMMEDIATE"); break;
            case DbKind::Postgres:
                db_->exec("BEGIN");
                db_->exec("LOCK TABLE " + db_->quote(table) + " IN ACCESS EXCLUSIVE MODE");
                break;
            case DbKind::MySQL: db_->exec("LOCK TABLES " + db_->quote(table) + " WRITE"); break;
        }
    }
    ~HeldLock() {
        try {
            release();
        } catch (const std::exception&) {
            // Closing the session (with the handle) ends the lock anyway.
        }
    }
    void release() {
        if (released_) return;
        released_ = true;
        db_->exec(kind_ == DbKind::MySQL ? "UNLOCK TABLES" : "COMMIT");
    }

private:
    std::shared_ptr<db::Database> db_;
    DbKind kind_;
    bool released_ = false;
};

class LockedTable : public AssembledAppTest, public ::testing::WithParamInterface<DbKind> {
protected:
    DbKind databaseKind() const override { return GetParam(); }
    // The server's default: a writer waits up to 30 s for another
    // process's write lock, longer than any answer here is waited for.
    std::string sqliteOptions() const override { return "_busy_timeout=30000"; }
    void configureApp(config::Server& c) override { c.ai.encryptionKey = "locked-table-master-key-0123456789abcd"; }

    // A route to `up` for the model "gpt-lock" and a key for it.
    void addRelay(const FakeUpstream& up) {
        auto& d = *handle_;
        ai::Provider p;
        p.Name = p.Code = "lock-provider";
        p.Protocol = "openai";
        p.BaseUrl = up.url();
        p.Models = "gpt-lock";
        p.TimeoutMs = 10000;
        p.Status = 1;
        d.create(p);
        ai::Channel c;
        c.ProviderId = p.ID;
        c.Name = "lock-channel";
        c.Priority = c.Weight = 1;
        c.ModelPricing = "[]";
        c.CostMultiplier = 1;
        c.Status = 1;
        d.create(c);
        ai::ChannelAccount a;
        a.ChannelId = c.ID;
        a.Name = "lock-account";
        // Sealed, as saved through the API: a plain one is sealed and written
        // back when the routes are built, and that write would wait for the lock.
        a.ApiKey = ai::aiServiceGroup().vault->Encrypt("sk-upstream");
        a.Status = 1;
        d.create(a);
        ai::AccessToken t;
        t.Name = "lock-key";
        t.Token = ai::aiServiceGroup().vault->Encrypt("sk-lock-key");
        t.Status = 1;
        d.create(t);
        ai::aiServiceGroup().gatewayService->invalidateRouteTargets();
    }

    // The requests that wait on the lock have reached it.
    int64_t waitingOnTheLock() {
        auto& d = *handle_;
        switch (GetParam()) {
            case DbKind::Postgres:
                return std::get<0>(d.raw<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                                  "current_database() AND wait_event_type = 'Lock'")
                                       .front());
            case DbKind::MySQL:
                return std::get<0>(d.raw<int64_t>("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                                  "DB = DATABASE() AND STATE LIKE 'Waiting for table%'")
                                       .front());
            case DbKind::SQLite: {
                // Each waiting save holds its connection (in SQLite's busy
                // wait or behind this process's writer that is in it).
                auto& impl = d.impl();
                std::lock_guard lock(impl.mu);
                return impl.openCount - static_cast<int64_t>(impl.idle.size());
            }
        }
        return 0;
    }

    std::string waitingRequest(int i) const {
        Headers h = headers_;
        h.push_back({"accessToken", admin_});
        if (GetParam() == DbKind::SQLite) {
            json proxy = {{"name", "hk" + std::to_string(i)}, {"host", "proxy.example.com"}, {"port", 8080}};
            return formatRequest("POST", "/v1/ai/gateway/proxy/save", proxy.dump(), h);
        }
        return formatRequest("POST", "/v1/ai-applications/code-review/project/page", "{}", h);
    }
};

TEST_P(LockedTable, RequestsThatNeedNoneOfItAreAnsweredWhileItIsHeld) {
    FakeUpstream up([](const RecordedRequest&) {
        return Reply::json(200, {{"id", "chatcmpl-up"},
                                 {"object", "chat.completion"},
                                 {"model", "gpt-lock"},
                                 {"choices", {{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", "relayed"}}},
                                               {"finish_reason", "stop"}}}},
                                 {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}});
    });
    addRelay(up);
    const json chat = {{"model", "gpt-lock"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

    struct Case {
        const char* name;
        int waiting;
    };
    const Case cases[] = {
        {"as many as the request workers' old bound", 32},
        {"twice that, fewer than the database pool's 100", 64},
    };
    int saved = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldLock lock(*fresh_, kLockedTable);
        std::vector<std::unique_ptr<Connection>> waiting;
        for (int i = 0; i < c.waiting; ++i) {
            waiting.push_back(std::make_unique<Connection>(port_, 120s));
            ASSERT_TRUE(waiting.back()->send(waitingRequest(saved + i)));
        }
        ASSERT_TRUE(eventually([&] { return waitingOnTheLock() >= c.waiting; }, 60s)) << waitingOnTheLock();

        // Each answered while the lock is held (the client gives up after 10 s).
        auto health = get(port_, "/healthz");
        EXPECT_EQ(health.status, 200) << health.body;
        EXPECT_EQ(json::parse(health.body, nullptr, false), json({{"status", "ok"}, {"database", "ok"}}));
        auto page = json::parse(request("POST", "ai/gateway/provider/page", "{}", admin_).body, nullptr, false);
        EXPECT_EQ(page.value("code", ""), "1") << page.dump();
        EXPECT_EQ(page.is_object() ? page["data"]["records"].size() : 0u, 1u) << page.dump();
        // On SQLite a sign-in writes its session: it waits for the write lock, as it must.
        if (GetParam() != DbKind::SQLite) {
            auto signIn = json::parse(login("admin", kAdminPassword).body, nullptr, false);
            EXPECT_EQ(signIn.value("code", ""), "1") << signIn.dump();
        }
        auto relayed = postJson(port_, "/v1/chat/completions", chat.dump(), {{"Authorization", "Bearer sk-lock-key"}});
        EXPECT_EQ(relayed.status, 200) << relayed.body;
        EXPECT_EQ(json::parse(relayed.body, nullptr, false)["choices"][0]["message"]["content"], "relayed")
            << relayed.body;

        lock.release();
        for (int i = 0; i < c.waiting; ++i) {
            auto r = waiting[i]->readResponse();
            auto body = json::parse(r.body, nullptr, false);
            // SQLite: a save that outwaited the busy time-out (a machine slowed past 30 s) is refused.
            bool answered = body.value("code", "") == "1" ||
                            (GetParam() == DbKind::SQLite && r.body.find("database is locked") != std::string::npos);
            EXPECT_TRUE(r.status == 200 && answered) << "waiting request " << i << ": " << r.status << " " << r.body;
        }
        saved += c.waiting;
    }
}

DV_ALL_DATABASES(LockedTable);

}  // namespace
}  // namespace dv::test
