// Both client dialects over each upstream dialect: a real chat model reads
// the fake provider's stream and the writer's bytes are compared with the
// golden files.
#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_stream.h"
#include "llm/chat_model.h"
#include "stream_support.h"
#include "stream_upstreams.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;

// Runs the upstream scripts through a real chat model, once for each client dialect, and checks
// the bytes against a golden file named after the pair, such as anthropic_over_gemini.sse. One
// fake provider serves all runs: its handler returns whatever reply holds when a request comes in.
TEST(StreamGolden, ClientDialectsOverEveryUpstream) {
    Reply reply;
    FakeUpstream fake([&](const RecordedRequest&) { return reply; });
    for (const auto& script : upstreamScripts()) {
        for (bool anthropic : {false, true}) {
            std::string name = std::string(anthropic ? "anthropic" : "openai") + "_over_" + script.name + ".sse";
            SCOPED_TRACE(name);
            // Set before the model sends its request, since the handler reads this variable by
            // reference.
            reply = Reply::sse(script.events);
            llm::ModelConfig cfg;
            cfg.kind = script.kind;
            cfg.model = "up-model";
            cfg.apiKey = "sk-up";
            cfg.baseURL = fake.url();
            llm::GenerateParams p;
            p.messages = {{llm::Role::User, {llm::ContentPart::textPart("hi")}}};
            auto source = ai::chunkSource(llm::ChatModel(cfg).stream({}, p));
            ai::StreamWriterSettings s;
            s.requestId = "req-golden";
            s.model = "gw-model";
            std::string bytes;
            ai::StreamSink sink = [&](std::string_view b) {
                bytes.append(b);
                // True tells the writer that the client is still there; false would end the stream
                // as a client gone.
                return true;
            };
            auto outcome = anthropic ? ai::writeAnthropicStream(*source, sink, s) : ai::writeOpenAIStream(*source, sink, s);
            EXPECT_TRUE(outcome.finished);
            EXPECT_FALSE(outcome.error);
            // The timestamp and generated IDs change from run to run, so they are zeroed before
            // the comparison.
            expectGolden(name, stable(bytes));
        }
    }
}
