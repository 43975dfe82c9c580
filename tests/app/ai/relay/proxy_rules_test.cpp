// The pass-through's own rules without a network: path checks, the model of
// JSON and multipart bodies and its rewrite, the answer's header filter.
#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_multipart.h"
#include "app/ai/service/relay/gateway_proxy.h"
#include "core/error.h"
#include "core/http/context.h"
#include "test_util.h"

using namespace dv;
using namespace dv::ai;

namespace {

using dv::test::errorOf;

// Each field opens with a "--boundary" line and a blank line before its value, and "--boundary--"
// ends the body; an empty list gives just that last line. Names and values go in unescaped, so a
// value must not hold a delimiter line.
std::string form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

}  // namespace

TEST(ProxyPath, Checks) {
    // An empty second string means the path is accepted. The length limit is inclusive: 2048 bytes
    // pass, 2049 fail. Dots are judged after percent-decoding and by whole segment, so
    // "/a%2F..%2Fb" is refused as "/a/../b" while "x..y" passes; a query may hold "../..".
    const std::pair<std::string, std::string> cases[] = {
        {"/v1/chat/completions?stream=true", ""},
        {std::string(2048, '/'), ""},
        {std::string(2049, '/'), "上游路径无效或过长"},
        {"", "上游路径无效或过长"},
        {"/a\nb", "上游路径无效或过长"},
        {"/a#frag", "上游路径无效或过长"},
        {"/a\x01", "上游路径格式无效"},
        {"/a%zz", "上游路径格式无效"},
        {"/a%4", "上游路径格式无效"},
        {"models", "上游路径格式无效"},
        {"http://evil/x", "上游路径格式无效"},
        {"/a/%2e%2E/b", "上游路径不允许包含上级目录"},
        {"/a/../b", "上游路径不允许包含上级目录"},
        {"/a/x..y/b", ""},
        {"/a?next=../..", ""},
        {"/a%2F..%2Fb", "上游路径不允许包含上级目录"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(errorOf([&] { validateGatewayUpstream(path); }), want);
    }
}

TEST(ProxyModel, ReadFromJsonOrMultipart) {
    const std::string b = "XyZ";
    struct Case {
        std::string body, type, want, error;
    };
    // JSON is the fallback for text/plain and for a missing type. A model of the wrong kind, such
    // as 5, counts as invalid JSON, while a blank one counts as missing. The limit is in bytes and
    // includes 200; it holds for form fields too.
    const Case cases[] = {
        {R"({"model":" gpt-4o "})", "application/json", "gpt-4o", ""},
        {R"({"model":"m"})", "text/plain", "m", ""},
        {R"({"model":"m"})", "", "m", ""},
        {"", "application/json", "", "请求体不是有效的 JSON"},
        {"[1]", "application/json", "", "请求体不是有效的 JSON"},
        {R"({"model":5})", "application/json", "", "请求体不是有效的 JSON"},
        {R"({"input":"x"})", "application/json", "", "请求体缺少 model 字段"},
        {R"({"model":"   "})", "application/json", "", "请求体缺少 model 字段"},
        {R"({"model":")" + std::string(200, 'm') + "\"}", "application/json", std::string(200, 'm'), ""},
        {R"({"model":")" + std::string(201, 'm') + "\"}", "application/json", "", "model 不能超过 200 字节"},
        {form(b, {{"file", "abc"}, {"model", "whisper-1"}}), "multipart/form-data; boundary=" + b, "whisper-1", ""},
        {form(b, {{"model", std::string(300, 'w')}}), "multipart/form-data; boundary=" + b, "", "model 不能超过 200 字节"},
        {form(b, {{"file", "abc"}}), "multipart/form-data; boundary=" + b, "", "请求体缺少 model 字段"},
        {form(b, {{"model", "m"}}), "multipart/form-data", "", "multipart/form-data 缺少 boundary"},
        {"garbage", "multipart/form-data; boundary=" + b, "", "multipart/form-data 请求体无效"},
        {"x", "multipart/form-data; boundary=\"unterminated", "", "multipart/form-data Content-Type 无效"},
        // The model part is found before the damaged rest is read.
        {"--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm1\r\n--" + b + "\r\nbroken",
         "multipart/form-data; boundary=" + b, "m1", ""},
    };
    for (const auto& c : cases) {
        // The body is cut to 60 bytes to keep the 200- and 300-byte model names out of failure
        // messages.
        SCOPED_TRACE(c.body.substr(0, 60) + " | " + c.type);
        std::string got;
        EXPECT_EQ(errorOf([&] { got = parseRequestModelByContentType(c.body, c.type); }), c.error);
        // When the parse throws, the assignment never happens and got stays empty, which is why
        // every error row wants "".
        EXPECT_EQ(got, c.want);
    }
}

TEST(ProxyModel, JsonRewriteIsCompactSortedAndKeepsRawValues) {
    std::string body = R"({ "stream" : true, "model": "a", "temperature": 1.50, "n": 1e2,
        "messages": [ {"role":"user","content":"<x> & y"} ], "b": {"z": 1, "a": 2} })";
    EXPECT_EQ(replaceRequestModel(body, "up-model"),
              R"({"b":{"z":1,"a":2},"messages":[{"role":"user","content":"\u003cx\u003e \u0026 y"}],"model":"up-model","n":1e2,"stream":true,"temperature":1.50})");
    // A missing model is added, and a repeated one collapses into a single entry.
    EXPECT_EQ(replaceRequestModel(R"({"x":1})", "m"), R"({"model":"m","x":1})");
    EXPECT_EQ(replaceRequestModel(R"({"model":"a","model":"b"})", "m"), R"({"model":"m"})");
    EXPECT_NE(errorOf([] { replaceRequestModel("[]", "m"); }), "");
}

TEST(ProxyModel, MultipartRewriteKeepsPartsUnderANewBoundary) {
    std::string b = "----client-boundary";
    // The file's data holds a line that starts with "--" without being the delimiter, and ends in
    // its own CRLF. Both must survive; just the last CRLF before the real delimiter belongs to the
    // framing.
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
                       "RIFF\r\n--not-a-boundary\r\n" +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n--" + b + "--\r\n";
    auto out = replaceRequestModelByContentType(body, "multipart/form-data; boundary=" + b, "up-asr");
    // Fatal on mismatch, because the substr below relies on this prefix being there.
    ASSERT_TRUE(out.contentType.starts_with("multipart/form-data; boundary="));
    // The new boundary is generated, so the expected body has to be built from the one the call
    // returned.
    std::string nb = out.contentType.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(nb.size(), 60u);
    EXPECT_EQ(nb.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(out.body, "--" + nb +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
                            "RIFF\r\n--not-a-boundary\r\n" +
                            "\r\n--" + nb + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nup-asr\r\n--" + nb +
                            "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n--" + nb + "--\r\n");
    EXPECT_EQ(parseRequestModelByContentType(out.body, out.contentType), "up-asr");
    // Unlike the JSON rewrite, which adds a missing model, the form rewrite refuses a body without
    // one.
    EXPECT_EQ(errorOf([&] { replaceRequestModelByContentType(form(b, {{"x", "1"}}), "multipart/form-data; boundary=" + b, "m"); }),
              "请求体缺少 model 字段");
}

TEST(ProxyHeaders, FilterAndJoin) {
    http::Context ctx(http::Request{});
    llm::HttpResponse answer;
    // X-Multi comes three times in two spellings with values a, b, a. Names match regardless of
    // case and a repeated value is dropped, giving "a, b".
    answer.headers = {{"Content-Type", "application/json"}, {"X-Multi", "a"},       {"x-multi", "b"},
                      {"X-Multi", "a"},                     {"Set-Cookie", "s=1"},  {"Content-Length", "10"},
                      {"Transfer-Encoding", "chunked"},     {"Connection", "close"}, {"Keep-Alive", "timeout=5"},
                      {"Content-Encoding", "gzip"},         {"Location", "/next"}};
    // Must be set before the copy: a client told "gzip" would try to unpack a body that is already
    // plain.
    answer.uncompressed = true;
    copyUpstreamHeaders(ctx, answer);
    EXPECT_EQ(ctx.responseHeader("X-Multi"), "a, b");
    EXPECT_EQ(ctx.responseHeader("Location"), "/next");
    EXPECT_EQ(ctx.responseHeader("Content-Type"), "application/json");
    // A header that was not copied reads back as an empty string.
    for (const char* gone : {"Set-Cookie", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Content-Encoding"})
        EXPECT_EQ(ctx.responseHeader(gone), "") << gone;
    EXPECT_TRUE(isBlockedUpstreamResponseHeader("proxy-authenticate"));
    EXPECT_FALSE(isBlockedUpstreamResponseHeader("Content-Type"));
}

TEST(MediaTypes, Parse) {
    // The type and parameter names are lowercased, the semicolon inside quotes stays part of the
    // value, and a trailing semicolon is tolerated.
    auto m = parseMediaType("Multipart/Form-Data; Boundary=\"a;b\" ; charset=utf-8;");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "multipart/form-data");
    EXPECT_EQ(m->param("boundary"), "a;b");
    EXPECT_EQ(m->param("charset"), "utf-8");
    EXPECT_FALSE(parseMediaType(""));
    EXPECT_FALSE(parseMediaType("text/"));
    // A parameter needs "=" and may appear once; even a repeat fails the whole parse instead of
    // one value winning.
    EXPECT_FALSE(parseMediaType("text/plain; a"));
    EXPECT_FALSE(parseMediaType("text/plain; a=1; a=2"));
    // A type without a slash is accepted, so the same parser can read Content-Disposition values.
    EXPECT_TRUE(parseMediaType("form-data; name=model"));
}
