// What a hostile body costs the relay: refused before a document is built,
// so the memory it takes is about its own size.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/router/gateway_router.h"
#include "app/ai/service/relay/gateway_service.h"
#include "support/http_client.h"
#include "support/process_memory.h"
#include "support/test_server.h"

namespace {

TEST(RelayHostileBody, OverDeepBodyIsRefusedAtAboutItsOwnSize) {
    // The body is refused before the key is looked at: no database needed.
    dv::ai::GatewayService service;
    dv::test::TestServer server;
    auto base = server.root().group("/v1");
    dv::ai::InitProtocolRouter(base, service);
    server.start();
    // The first request starts the server's workers and buffers.
    dv::test::postJson(server.port, "/v1/chat/completions", "{}");

    // 1,000,000 nested arrays: 2 MB of text, some 60 MB as a document.
    std::string body(1'000'000, '[');
    body.append(1'000'000, ']');
    const bool peakKnown = dv::test::resetPeakResident();
    const long beforeKb = dv::test::residentKb();
    auto r = dv::test::postJson(server.port, "/v1/chat/completions", body);
    const long afterKb = peakKnown ? dv::test::peakResidentKb() : dv::test::residentKb();

    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["error"]["message"],
              "请求体不是有效 JSON: nesting deeper than 512 levels")
        << r.body;
    // The body's own copies (client, read buffer, handler) are a few times
    // 2 MB; a document built from it would be many times this bound.
    EXPECT_LT(afterKb - beforeKb, 24 * 1024) << (peakKnown ? "peak" : "resident") << " grew by " << afterKb - beforeKb
                                             << " kB";
}

}  // namespace
