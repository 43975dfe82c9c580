#pragma once
// The whole application as the server assembles it (every subsystem's routes
// behind the global middleware and the token checks) on a fresh SQLite file
// (or a fresh database of another kind, databaseKind),
// served on a loopback port, with the seeded administrator signed in the way
// the browser does it: a captcha answered through the test seam, a one-time
// RSA key, credentials encrypted with it.
//
//   class MyHttp : public dv::test::AssembledAppTest {
//       void configureApp(config::Server& c) override { c.ai.encryptionKey = "..."; }
//   };
//   TEST_F(MyHttp, Works) { auto r = request("POST", "ai/gateway/provider/page", "{}", admin_); }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "core/db/db.h"
#include "initialize/initialize.h"
#include "support/config_override.h"
#include "support/db_fixture.h"
#include "support/http_client.h"

namespace dv::test {

class AssembledAppTest : public ::testing::Test {
protected:
    static constexpr const char* kAdminPassword = "Admin-Pw1";
    // The seam's answer is "Ab3d"; a sign-in types it in another letter case.
    static constexpr const char* kCaptchaTyped = "aB3D";

    void SetUp() override;
    void TearDown() override;
    // Adjusts the configuration the application is built with: a copy of the
    // current one with a JWT signing key and a 30-minute expiry. The one
    // before comes back at tear-down.
    virtual void configureApp(config::Server&) {}
    // The database the application runs on (a server kind not configured
    // skips the test, as DbTest does), and options of a SQLite file's name.
    virtual DbKind databaseKind() const { return DbKind::SQLite; }
    virtual std::string sqliteOptions() const { return {}; }

    // A request to "/v1/" + path with `headers_`, the token as "accessToken"
    // when there is one, then `more`.
    HttpResponse request(std::string_view method, const std::string& path, std::string_view body = {},
                         const std::string& token = "", const Headers& more = {});
    // The login answer for these credentials (captcha, public key, login).
    HttpResponse login(const std::string& user, const std::string& password);
    // Shuts the application down and waits for it; a second call does nothing.
    void stopApp();

    Headers headers_{{"Content-Type", "application/json"}};  // sent with every request
    std::unique_ptr<FreshDatabase> fresh_;
    std::shared_ptr<db::Database> handle_;
    std::unique_ptr<initialize::App> app_;
    int port_ = 0;
    std::string admin_;  // the administrator's token

private:
    std::thread thread_;
    ConfigOverride config_;
};

}  // namespace dv::test
