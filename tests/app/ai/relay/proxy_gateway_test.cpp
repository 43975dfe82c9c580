// The raw pass-through and the standard OpenAI endpoints over HTTP: bodies
// relayed byte for byte or remapped, the four forwarded headers, the
// answer's headers, size limits, refusals in both error styles, accounting,
// and a transcription through the Qwen adaptation.
#include <gtest/gtest.h>

#include <set>

#include "app/ai/service/relay/gateway_proxy.h"
#include "audio_fixture.h"
#include "gateway_fixture.h"
#include "toolkit/base64.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Gives these tests a suite name of their own, which the instantiation at the end of the file
// needs to make them run.
class ProxyGateway : public GatewayFixture {};

const char* kEmbedding = R"({"object":"list","data":[{"embedding":[0.1]}],"usage":{"prompt_tokens":4,"total_tokens":4}})";
// Three entries but two images: the one with an empty url must not be counted. input_tokens is the
// other spelling of prompt_tokens, so 7 is expected as PromptTokens.
const char* kImages = R"({"data":[{"url":"https://x/1.png"},{"b64_json":"aQ=="},{"url":""}],"usage":{"input_tokens":7}})";

// Also serves as the expected result of a rewritten upload, so the part order, header spelling and
// line ends here must match what the gateway writes, not merely be valid multipart.
std::string multipart(const std::string& b, const std::string& model, const std::string& file) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
           file + "\r\n--" + b + "--\r\n";
}

}  // namespace

TEST_P(ProxyGateway, RelaysTheRequestAndTheAnswer) {
    FakeUpstream up([](const RecordedRequest& q) {
        Reply r = Reply::text(200, q.target == "/images/generations" ? kImages : kEmbedding, "application/json");
        r.headers.push_back({"X-Multi", "one"});
        r.headers.push_back({"X-Multi", "two"});
        r.headers.push_back({"Set-Cookie", "upstream=1"});
        r.headers.push_back({"Date", "Tue, 01 Dec 2026 08:00:00 GMT"});
        return r;
    });
    // The slash at the end of the base URL must not double: the targets below begin with a single
    // one. Mapping "emb" to itself leaves the body with nothing to rewrite.
    int64_t ch = addRoute("openai", up.url() + "/", R"({"emb":"emb"})");
    auto k = addKey("sk-client");
    // The odd spacing, the bare "<" and the 1.50 would not all survive parsing and writing again,
    // so equality below shows that the bytes were passed on untouched.
    const std::string body = "{ \"model\" : \"emb\",\n  \"input\": [\"<a>\", 1.50] }";

    // Raw route: path and sorted query, body byte for byte.
    auto r = post("/v1/ai-gateway/openai/v1/embeddings?z=1&a=x%20y", body,
                  {{"Authorization", "Bearer sk-client"},
                   {"X-API-Key", "sk-client"},
                   {"X-Request-ID", "rid-1"},
                   {"Cookie", "session=client"},
                   {"User-Agent", "client/1.0"}},
                  "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kEmbedding);
    // Both values of a repeated header arrive, the upstream's cookie is held back, and Date is the
    // upstream's own.
    EXPECT_EQ(r.header("X-Multi"), "one, two");
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
    EXPECT_EQ(r.header("Date"), "Tue, 01 Dec 2026 08:00:00 GMT");
    // The client's X-Request-ID is adopted as the gateway's ID, and the call log has the same one.
    EXPECT_EQ(r.header("X-AI-Gateway-Request-ID"), "rid-1");
    RecordedRequest got = up.last();
    // Only the four forwarded headers, beside what the HTTP client itself
    // writes (the client's cookie and agent stay here).
    std::set<std::string> names;
    for (const auto& h : got.headers) names.insert(h.first);
    // The whole set is compared, so an additional header reaching the upstream fails the test.
    // X-API-Key and X-Request-ID were sent by the client and are absent too.
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Accept-Encoding", "Authorization", "Content-Length",
                                            "Content-Type", "Host", "X-AI-Gateway-Channel"}));
    EXPECT_EQ(got.header("X-AI-Gateway-Channel"), db().getById<ai::Channel>(ch).Name);
    // What follows the "openai" segment goes behind the base URL. The query is decoded, sorted by
    // name and encoded again: z=1&a=x%20y becomes a=x+y&z=1, with the space now a plus sign.
    EXPECT_EQ(got.target, "/v1/embeddings?a=x+y&z=1");
    EXPECT_EQ(got.body, body);
    // The client's key is replaced by the account's, here addRoute's default.
    EXPECT_EQ(got.header("Authorization"), "Bearer sk-upstream-secret");
    // The post named neither a Content-Type nor an Accept, yet both reach the upstream as JSON.
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Accept"), "application/json");
    EXPECT_EQ(got.header("X-API-Key"), "");

    // Standard endpoint, the client's Accept passed on.
    r = post("/v1/embeddings", body, {{"Authorization", "Bearer sk-client"}, {"Accept", "application/x-ndjson"}});
    ASSERT_EQ(r.status, 200);
    // A standard endpoint loses its /v1, whereas the raw route above kept the one that stood
    // behind "openai".
    EXPECT_EQ(up.last().target, "/embeddings");
    EXPECT_EQ(up.last().header("Accept"), "application/x-ndjson");

    // The answer's usage and images, both read from its one decoding.
    r = post("/v1/images/generations", R"({"model":"emb","prompt":"p"})", {{"Authorization", "Bearer sk-client"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kImages);

    auto all = waitLogs(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].PromptTokens, 7);
    EXPECT_EQ(all[2].OutputImages, 2);
    EXPECT_EQ(all[0].Path, "/v1/embeddings?a=x+y&z=1");
    EXPECT_EQ(all[0].RequestId, "rid-1");
    EXPECT_EQ(all[0].ChannelId, ch);
    EXPECT_EQ(all[0].PromptTokens, 4);
    EXPECT_EQ(all[0].Success, 1u);
    EXPECT_EQ(all[1].Path, "/embeddings");
    // Read afresh from the database, since `k` is a copy from before the calls.
    EXPECT_EQ(key(k.ID).SuccessCount, 3);
}

TEST_P(ProxyGateway, RemappedModelsRewriteTheBody) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::text(200, kEmbedding, "application/json"); });
    // Both names change on the way up, so relaying the original bytes is not possible in this
    // test.
    addRoute("compat", up.url(), R"({"emb":"up-emb","asr":"up-asr"})");
    addKey("sk-client");
    auto r = post("/v1/embeddings", R"({ "model": "emb", "input": "<x>", "dimensions": 1.0 })", bearer("sk-client"));
    ASSERT_EQ(r.status, 200);
    // The rewritten body has sorted members, no white space and "<" and ">" as escapes, but 1.0
    // keeps its digits and does not become 1.
    EXPECT_EQ(up.last().body, R"({"dimensions":1.0,"input":"\u003cx\u003e","model":"up-emb"})");

    std::string wav = makeWav(20);
    r = post("/v1/ai-gateway/openai/audio/translations", multipart("cLiEnT", "asr", wav), bearer("sk-client"),
             "multipart/form-data; boundary=cLiEnT");
    ASSERT_EQ(r.status, 200) << r.body;
    auto sent = up.last();
    std::string type = sent.header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
    // The prefix "multipart/form-data; boundary=" is 30 characters long. The new boundary cannot
    // be known beforehand, so it is taken from the header and used to build the expected body.
    std::string nb = type.substr(30);
    EXPECT_EQ(nb.size(), 60u);
    // Only the boundary and the model differ from the upload; part headers, order and the binary
    // audio are the same.
    EXPECT_EQ(sent.body, multipart(nb, "up-asr", wav));
}

TEST_P(ProxyGateway, SameNameMappingKeepsTheMultipartBytes) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, {{"text", "hi"}}); });
    // With equal names on both sides there is nothing to replace, so the upload is not rebuilt.
    addRoute("openai", up.url(), R"({"whisper-1":"whisper-1"})");
    addKey("sk-client");
    std::string body = multipart("keep-me", "whisper-1", makeWav(30));
    auto r = post("/v1/audio/transcriptions", body, bearer("sk-client"), "multipart/form-data; boundary=keep-me");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(up.last().target, "/audio/transcriptions");
    EXPECT_EQ(up.last().body, body);
    // The header has to keep the client's boundary as well, or the unchanged body could not be
    // split into its parts.
    EXPECT_EQ(up.last().header("Content-Type"), "multipart/form-data; boundary=keep-me");
}

TEST_P(ProxyGateway, LimitsAndRefusals) {
    std::string big(32u << 20, 'x');
    size_t answerSize = big.size();
    // The handler reads `big` and `answerSize` by reference, so the test resizes the answer
    // between calls without a new server.
    FakeUpstream up([&](const RecordedRequest& req) {
        // The message quotes the account's key on purpose: the client must get it as it stands,
        // while the log must not hold it.
        if (req.path == "/missing") return Reply::json(404, {{"error", {{"message", "no such thing for sk-upstream-secret"}}}});
        if (req.path == "/redirect") {
            Reply r = Reply::text(302, "");
            r.headers.push_back({"Location", "https://elsewhere/"});
            return r;
        }
        return Reply::text(200, big.substr(0, answerSize), "application/octet-stream");
    });
    addRoute("openai", up.url());
    addKey("sk-client");
    const std::string model = R"({"model":"m"})";

    // Request bodies: exactly 8 MiB passes (and fails later on its JSON), one
    // byte more is refused before the key is looked at.
    std::string eight(8u << 20, ' ');
    // Replacing as many bytes as are inserted keeps the size at 8388608: 13 bytes of JSON followed
    // by spaces, which JSON allows after a value.
    eight.replace(0, model.size(), model);
    auto r = post("/v1/ai-gateway/openai/x", eight, bearer("sk-client"));
    EXPECT_EQ(r.status, 200);
    r = post("/v1/ai-gateway/openai/x", eight + " ", {});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "请求体超过端点大小限制");
    r = post("/v1/embeddings", eight + " ", {});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json::parse(r.body)["error"]["message"], "请求体超过端点大小限制");

    // Upstream answers: 32 MiB exactly passes, one byte more is a 502.
    r = post("/v1/ai-gateway/openai/x", model, bearer("sk-client"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 32u << 20);
    // One byte past the limit, 33554433 in all. The size has to be updated too, as the handler
    // cuts the answer to answerSize.
    big += "y";
    answerSize = big.size();
    r = post("/v1/ai-gateway/openai/x", model, bearer("sk-client"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "上游响应体超过 32 MiB 限制");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    r = post("/v1/embeddings", model, bearer("sk-client"));
    // The same oversized answer as on the raw route, now reported as an OpenAI error instead of
    // plain text.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json::parse(r.body)["error"]["type"], "api_error");

    // Upstream errors pass through; redirects are not followed.
    r = post("/v1/ai-gateway/openai/missing", model, bearer("sk-client"));
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("sk-upstream-secret"), std::string::npos) << "upstream bodies reach the client unchanged";
    r = post("/v1/ai-gateway/openai/redirect", model, bearer("sk-client"));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "https://elsewhere/");

    // Refusals: plain text on the raw route, OpenAI errors on the others.
    const struct {
        // The expected message is the same text in both styles; only its wrapping depends on the
        // path.
        std::string path, body;
        Headers headers;
        int status;
        std::string message;
    } refusals[] = {
        {"/v1/ai-gateway/openai/x", model, bearer("sk-wrong"), 401, "网关访问 Token 无效或已禁用"},
        {"/v1/ai-gateway/openai/a/%2e%2e/b", model, bearer("sk-client"), 400, "上游路径不允许包含上级目录"},
        // Dot segments reach the check as sent, not resolved into a route of their own.
        {"/v1/ai-gateway/openai/a/%2e%2e/embeddings", model, bearer("sk-client"), 400, "上游路径不允许包含上级目录"},
        {"/v1/ai-gateway/openai/a/../embeddings", model, bearer("sk-client"), 400, "上游路径不允许包含上级目录"},
        {"/v1/ai-gateway/openai/../../embeddings", model, bearer("sk-client"), 400, "上游路径不允许包含上级目录"},
        {"/v1/ai-gateway/openai/x", "", bearer("sk-client"), 400, "请求体不是有效的 JSON"},
        {"/v1/rerank", model, bearer("sk-wrong"), 401, "网关访问 Token 无效或已禁用"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.path + " " + c.message);
        r = post(c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        // The path's prefix decides which style is expected: the bare message on the raw route, an
        // error object elsewhere.
        if (c.path.rfind("/v1/ai-gateway/", 0) == 0) {
            EXPECT_EQ(r.body, c.message);
        } else {
            // Compares the whole object, so "code" must be present as null and not left out.
            EXPECT_EQ(json::parse(r.body), json({{"error", {{"code", nullptr}, {"message", c.message}, {"type", "invalid_request_error"}}}}));
        }
    }

    auto all = waitLogs(1);
    // Rows are found by status or message rather than position, and the flags make a row that is
    // absent fail the test, not just one with wrong contents.
    bool saw404 = false, sawTooLarge = false, saw302 = false;
    for (const auto& log : all) {
        EXPECT_EQ(log.ErrorMessage.find("sk-upstream-secret"), std::string::npos);
        if (log.StatusCode == 404) {
            saw404 = true;
            EXPECT_EQ(log.Success, 2u);
            // The key is replaced by eight asterisks while the words around it stay readable.
            EXPECT_NE(log.ErrorMessage.find("no such thing for ********"), std::string::npos);
        }
        if (log.ErrorMessage == "上游响应体超过 32 MiB 限制") sawTooLarge = log.StatusCode == 502 && log.Success == 2;
        // A redirect passed back to the client counts as a successful call.
        if (log.StatusCode == 302) saw302 = log.Success == 1;
    }
    EXPECT_TRUE(saw404);
    EXPECT_TRUE(sawTooLarge);
    EXPECT_TRUE(saw302);
}

TEST_P(ProxyGateway, AudioChatGoesThroughThePassThrough) {
    FakeUpstream up([](const RecordedRequest&) {
        return Reply::json(200, {{"choices", {{{"message", {{"content", "heard"}}}}}}, {"usage", {{"prompt_tokens", 3}}}});
    });
    // Without a model map the account accepts "m" and sends it on under the same name.
    addRoute("openai", up.url());
    addKey("sk-client");
    std::string body = R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAAA","format":"wav"}}]}]})";
    auto r = post("/v1/chat/completions", body, bearer("sk-client"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(up.last().target, "/chat/completions");
    // The audio part is relayed as written, with no decoding or reordering of the chat body.
    EXPECT_EQ(up.last().body, body);
    r = post("/v1/chat/completions", body, bearer("sk-wrong"));
    EXPECT_EQ(r.status, 401);
    // The refusal is plain text, as on the raw route, although /v1/rerank answers a wrong key with
    // an OpenAI error object.
    EXPECT_EQ(r.body, "网关访问 Token 无效或已禁用");
}

TEST_P(ProxyGateway, QwenTranscriptionRunsAsAChat) {
    FakeUpstream up([](const RecordedRequest&) {
        // "usage" goes back as written: member order and digits kept, white space dropped.
        return Reply::text(200, R"({"choices":[{"message":{"role":"assistant","content":"你好 <世界>"}}],
            "usage":{"prompt_tokens":12, "completion_tokens":4,"total_tokens":16.0}})",
                           "application/json");
    });
    addRoute("qwen", up.url(), R"({"whisper-1":"qwen3-asr-flash"})");
    auto k = addKey("sk-client");
    std::string wav = makeWav(160);
    std::string b = "qwenB";
    // Builds the upload with the file ahead of the model, so the model cannot be assumed to come
    // first. A non-empty `extra` becomes the value of a "stream" field, used for the refusal
    // below.
    auto upload = [&](const std::string& extra) {
        std::string out = "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.WAV\"\r\nContent-Type: "
                          "application/octet-stream\r\n\r\n" +
                          wav + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + b +
                          "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n";
        if (!extra.empty()) out += "--" + b + "\r\nContent-Disposition: form-data; name=\"stream\"\r\n\r\n" + extra + "\r\n";
        return out + "--" + b + "--\r\n";
    };
    std::string body = upload("");
    auto r = post("/v1/audio/transcriptions", body, bearer("sk-client"), "multipart/form-data; boundary=" + b);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"text":"你好 \u003c世界\u003e","usage":{"prompt_tokens":12,"completion_tokens":4,"total_tokens":16.0}})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    RecordedRequest sent = up.last();
    // The upload turns into a JSON chat request: the language field moves to asr_options, and the
    // audio to the first content part of the first message.
    EXPECT_EQ(sent.target, "/chat/completions");
    json chat = sent.json();
    EXPECT_EQ(chat["model"], "qwen3-asr-flash");
    EXPECT_EQ(chat["stream"], false);
    EXPECT_EQ(chat["asr_options"], json({{"language", "zh"}}));
    // The data URL says audio/wav although the part was declared application/octet-stream. The 160
    // samples make 364 bytes, a 44-byte header and 320 of sound, or 488 characters of base64.
    EXPECT_EQ(chat["messages"][0]["content"][0]["input_audio"]["data"], "data:audio/wav;base64," + toolkit::base64StdEncode(wav));

    auto all = waitLogs(1);
    ASSERT_EQ(all.size(), 1u);
    // The log keeps the endpoint and model the client asked for, not /chat/completions and
    // qwen3-asr-flash, which the upstream saw.
    EXPECT_EQ(all[0].Path, "/audio/transcriptions");
    EXPECT_EQ(all[0].Model, "whisper-1");
    EXPECT_EQ(all[0].PromptTokens, 12);
    EXPECT_EQ(all[0].Success, 1u);

    // Checks of the upload come before the key; the adaptation refuses in OpenAI style.
    r = post("/v1/audio/transcriptions", "{}", {}, "application/json");
    EXPECT_EQ(r.status, 415);
    r = post("/v1/audio/transcriptions", upload("true"), bearer("sk-client"), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], "Qwen ASR 暂不支持通过 audio/transcriptions 流式返回");
    // A chat answer without text is a failed call.
    up.setHandler([](const RecordedRequest&) { return Reply::json(200, {{"choices", {{{"message", {{"content", 5}}}}}}}); });
    r = post("/v1/audio/transcriptions", body, bearer("sk-client"), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json::parse(r.body)["error"]["message"], "Qwen ASR 响应缺少文本内容");
    all = waitLogs(2);
    // Four uploads were posted but two rows are expected: the 415 and the 400 were refused before
    // an upstream call and leave none.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].StatusCode, 502);
    EXPECT_EQ(all[1].Success, 2u);
    // The refused stream request carried this key too, yet only the failed upstream call counts
    // against it.
    EXPECT_EQ(key(k.ID).FailureCount, 1);
}

DV_SQLITE_ONLY(ProxyGateway);
