// The gateway administration inside the assembled application: behind the
// token check, signed in the way the browser does it.
#include <gtest/gtest.h>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "support/assembled_app.h"

namespace dv::ai {
namespace {

using json = nlohmann::json;

class GatewayAssembly : public test::AssembledAppTest {
protected:
    // The vault needs a master key to seal an account's API key, so the account save below depends
    // on this setting.
    void configureApp(config::Server& c) override { c.ai.encryptionKey = "gateway-assembly-master-key-0123456789"; }

    json call(const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
        auto r = request(method, path, body, token);
        // Refusals also come with status 200. The outcome is in the code of the body: "1" for
        // success, "2" when the token is missing or unknown.
        EXPECT_EQ(r.status, 200) << r.body;
        // Exceptions are switched off here, so a body that is not JSON gives a discarded value
        // instead of a throw.
        return json::parse(r.body, nullptr, false);
    }
    json post(const std::string& path, const json& body, const std::string& token) {
        return call("POST", path, body.dump(), token);
    }
};

TEST_F(GatewayAssembly, AdministrationRoutesBehindTheTokenCheck) {
    EXPECT_EQ(post("ai/gateway/provider/page", json::object(), "")["code"], "2");
    EXPECT_EQ(post("ai/gateway/proxy/page", json::object(), "bogus")["code"], "2");

    // Read after the refused calls and just before the save, so the increase of 1 belongs to the
    // save alone.
    uint64_t before = aiServiceGroup().gatewayService->routeTargetsGeneration();
    auto saved = post("ai/gateway/provider/save",
                      {{"name", "OpenAI"}, {"code", "openai"}, {"baseUrl", "https://api.example.com/v1"},
                       {"models", "gpt-4o"}},
                      admin_);
    ASSERT_EQ(saved["code"], "1") << saved.dump();
    EXPECT_EQ(aiServiceGroup().gatewayService->routeTargetsGeneration(), before + 1);
    // There is no filter, so this finds the right row only while the table holds just the provider
    // saved above.
    auto provider = db::GetDB().query<Provider>().first();
    // The body named no creator, so both values come from the signed-in user.
    EXPECT_EQ(provider.CreatedBy, "admin");
    EXPECT_NE(provider.CreatedId, 0);

    auto channel = post("ai/gateway/channel/save", {{"providerId", std::to_string(provider.ID)}, {"name", "main"}}, admin_);
    ASSERT_EQ(channel["code"], "1") << channel.dump();
    auto channelId = db::GetDB().query<Channel>().first().ID;
    auto account = post("ai/gateway/channel-account/save",
                        {{"channelId", std::to_string(channelId)}, {"name", "k1"}, {"apiKey", "sk-assembly-secret"},
                         {"models", "gpt-4o"}},
                        admin_);
    ASSERT_EQ(account["code"], "1") << account.dump();
    // Sealed under the configured master key, masked in every answer.
    auto stored = db::GetDB().query<ChannelAccount>().first();
    EXPECT_TRUE(stored.ApiKey.starts_with("enc:v1:"));
    // The prefix alone would not prove that the key can be recovered, so the stored text is opened
    // and compared with what was sent.
    EXPECT_EQ(aiServiceGroup().vault->Decrypt(stored.ApiKey), "sk-assembly-secret");
    auto page = post("ai/gateway/channel-account/page", json::object(), admin_);
    EXPECT_EQ(page["data"]["records"][0]["apiKey"], "********");
    // Searches the whole answer, so the key cannot slip out through some other field.
    EXPECT_EQ(page.dump().find("sk-assembly"), std::string::npos);
    auto got = call("GET", "ai/gateway/channel-account/get?id=" + std::to_string(stored.ID), "", admin_);
    EXPECT_EQ(got["data"]["apiKey"], "********");

    auto channels = post("ai/gateway/channel/page", json::object(), admin_);
    // The channel was saved without models of its own; gpt-4o was named on its provider and its
    // account.
    EXPECT_EQ(channels["data"]["records"][0]["availableModels"], json({"gpt-4o"}));
    EXPECT_EQ(post("ai/gateway/provider/list", json::object(), admin_)["data"].size(), 1u);
}

}  // namespace
}  // namespace dv::ai
