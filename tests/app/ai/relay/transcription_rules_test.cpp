// The transcription upload check and the Qwen adaptation both ways.
#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_transcription.h"
#include "audio_fixture.h"
#include "core/error.h"
#include "toolkit/base64.h"

using namespace dv;
using namespace dv::ai;
using nlohmann::json;

namespace {

struct Field {
    std::string name;
    std::string value;
    std::string filename = {};
    std::string type = {};
};

std::string form(const std::vector<Field>& fields, const std::string& b = "bNd") {
    std::string out;
    for (const auto& f : fields) {
        out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
        if (!f.filename.empty()) out += "; filename=\"" + f.filename + "\"";
        out += "\r\n";
        if (!f.type.empty()) out += "Content-Type: " + f.type + "\r\n";
        out += "\r\n" + f.value + "\r\n";
    }
    return out + "--" + b + "--\r\n";
}
const std::string kType = "multipart/form-data; boundary=bNd";

std::pair<int, std::string> failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const dv::Error& e) {
        return {e.status(), e.what()};
    }
    return {0, ""};
}

}  // namespace

TEST(TranscriptionCheck, UploadForm) {
    struct Case {
        const char* name;
        std::string body, type;
        int status;
        std::string message;
    };
    std::string wav = test::makeWav();
    const Case cases[] = {
        {"ok", form({{"file", wav, "a.wav"}, {"model", "whisper-1"}}), kType, 0, ""},
        {"model before file", form({{"model", "m"}, {"file", wav, "a.wav"}}), kType, 0, ""},
        {"blank model passes here", form({{"model", "  "}, {"file", wav, "a.wav"}}), kType, 0, ""},
        {"empty file counts", form({{"model", "m"}, {"file", "", "a.wav"}}), kType, 0, ""},
        {"no content type", form({{"file", wav}}), "", 415, "语音识别请求必须使用 multipart/form-data"},
        {"no boundary", form({{"file", wav}}), "multipart/form-data", 415, "语音识别请求必须使用 multipart/form-data"},
        {"json", "{}", "application/json", 415, "语音识别请求必须使用 multipart/form-data"},
        {"25 MiB exactly", form({{"file", std::string(kTranscriptionMaxFileBytes, 'a'), "a.wav"}, {"model", "m"}}), kType, 0, ""},
        {"one byte more", form({{"file", std::string(kTranscriptionMaxFileBytes + 1, 'a'), "a.wav"}, {"model", "m"}}), kType,
         413, "语音识别文件不能超过 25 MiB"},
        {"only a file", form({{"file", wav, "a.wav"}}), kType, 400, "请求体缺少 model 字段"},
        {"only a model", form({{"model", "m"}}), kType, 400, "请求体缺少 file 字段"},
        {"malformed", "--bNd\r\nno colon here\r\n\r\nx", kType, 400, "multipart/form-data 请求体无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, message] = failure([&] { validateAudioTranscriptionRequest(c.body, c.type); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message, c.message);
    }
}

TEST(TranscriptionMediaType, OwnTypeThenExtensionThenSniffing) {
    std::string wav = test::makeWav(10);
    EXPECT_EQ(qwenASRAudioMediaType(" Audio/MPEG; x=1 ", "a.wav", wav), "audio/mpeg");
    EXPECT_EQ(qwenASRAudioMediaType("application/octet-stream", "dir/REC.WAV", "x"), "audio/wav");
    EXPECT_EQ(qwenASRAudioMediaType("", "C:\\rec\\take.Mp3", "x"), "audio/mpeg");
    EXPECT_EQ(qwenASRAudioMediaType("", "noext", wav), "audio/wave");
    EXPECT_EQ(qwenASRAudioMediaType("", "x.unknownext", std::string("ID3\x03", 4)), "audio/mpeg");
    EXPECT_EQ(qwenASRAudioMediaType("", "", std::string("\x01\x02\x03", 3)), "application/octet-stream");
    EXPECT_EQ(qwenASRAudioMediaType("not a type", "", "OggS" + std::string(1, '\0')), "application/ogg");
}

TEST(TranscriptionMediaType, SniffingFollowsTheStandardTable) {
    struct Case {
        std::string bytes, type;
    };
    for (const auto& c : std::vector<Case>{
             {"plain words", "text/plain"},
             {std::string("\x1A\x45\xDF\xA3", 4), "video/webm"},
             {" \n<html><body>", "text/html"},
             {"<!doctype html>", "text/html"},
             {"<!-- c -->", "text/html"},
             {"<Bold>", "text/plain"},  // "<B" must be followed by a space or ">"
             {"\t<?xml version=\"1.0\"?>", "text/xml"},
             {std::string("\x00\x01\x00\x00rest", 8), "font/ttf"},
             {"wOF2....", "font/woff2"},
             {"fLaC" + std::string(4, '\0'), "application/octet-stream"},  // not in the table
         }) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(sniffContentType(c.bytes), c.type);
    }
}

TEST(QwenAdaptation, FormBecomesAChatRequest) {
    std::string wav = test::makeWav(40);
    auto body = form({{"asr_options", R"({"enable_lid":true,"language":"en"})"},
                      {"file", wav, "a.wav", "application/octet-stream"},
                      {"model", " qwen3-asr-flash "},
                      {"language", "zh"},
                      {"enable_itn", "True"},
                      {"asr_options", R"({"extra":1})"},
                      {"asr_options", "null"},
                      {"stream", "false"},
                      {"response_format", "TEXT "}});
    auto adapted = adaptQwenTranscriptionRequest(body, kType);
    EXPECT_EQ(adapted.path, "/chat/completions");
    EXPECT_EQ(adapted.contentType, "application/json");
    EXPECT_EQ(adapted.responseFormat, "text");
    EXPECT_EQ(adapted.body,
              R"({"asr_options":{"enable_itn":true,"enable_lid":true,"extra":1,"language":"zh"},"messages":[{"content":[{"input_audio":{"data":"data:audio/wav;base64,)" +
                  toolkit::base64StdEncode(wav) + R"("},"type":"input_audio"}],"role":"user"}],"model":"qwen3-asr-flash","stream":false})");

    auto plain = adaptQwenTranscriptionRequest(form({{"file", wav, "a.wav"}, {"model", "m"}}), kType);
    EXPECT_EQ(plain.responseFormat, "json");
    EXPECT_EQ(json::parse(plain.body).count("asr_options"), 0u);

    struct Case {
        std::vector<Field> fields;
        std::string message;
    };
    const Case refusals[] = {
        {{{"file", wav, "a.wav"}, {"model", "m"}, {"stream", "true"}}, "Qwen ASR 暂不支持通过 audio/transcriptions 流式返回"},
        {{{"file", wav, "a.wav"}, {"model", "m"}, {"stream", "yes"}}, "stream 必须是布尔值"},
        {{{"file", wav, "a.wav"}, {"model", "m"}, {"enable_itn", "on"}}, "enable_itn 必须是布尔值"},
        {{{"file", wav, "a.wav"}, {"model", "m"}, {"asr_options", "[1]"}}, "asr_options 必须是 JSON 对象"},
        {{{"file", wav, "a.wav"}, {"model", "m"}, {"response_format", " SRT"}}, "Qwen ASR 不支持 response_format=srt，仅支持 json 或 text"},
        {{{"file", wav, "a.wav"}, {"model", "m"}, {"prompt", std::string(65537, 'p')}}, "表单字段 prompt 过长"},
        {{{"file", "", "a.wav"}, {"model", "m"}}, "请求体缺少有效的 file 字段"},
        {{{"file", wav, "a.wav"}, {"model", " "}}, "请求体缺少 model 字段"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.message);
        auto [status, message] = failure([&] { adaptQwenTranscriptionRequest(form(c.fields), kType); });
        EXPECT_EQ(status, 400);
        EXPECT_EQ(message, c.message);
    }
}

TEST(QwenAdaptation, ChatAnswerBecomesATranscription) {
    llm::Headers headers = {{"Content-Type", "application/json"}, {"Content-Length", "99"}, {"X-Req", "r1"}};
    auto ok = adaptQwenTranscriptionResponse(
        R"({"choices":[{"message":{"content":[{"type":"text","text":"你好"},{"type":"audio"},{"type":"text","text":"<世界>"}]}}],"usage":{"total_tokens":7}})",
        headers, "json");
    EXPECT_EQ(ok.body, R"({"text":"你好\u003c世界\u003e","usage":{"total_tokens":7}})");
    ASSERT_EQ(ok.headers.size(), 2u);
    EXPECT_EQ(ok.headers[0].name, "X-Req");
    EXPECT_EQ(ok.headers[1].value, "application/json");

    auto text = adaptQwenTranscriptionResponse(R"({"choices":[{"message":{"content":"hello"}}],"usage":null})", headers, "text");
    EXPECT_EQ(text.body, "hello");
    EXPECT_EQ(text.headers.back().value, "text/plain; charset=utf-8");
    EXPECT_EQ(adaptQwenTranscriptionResponse(R"({"choices":[{"message":{"content":null}}]})", headers, "json").body,
              R"({"text":""})");

    const std::pair<const char*, const char*> bad[] = {
        {"not json", "Qwen ASR 返回了无效的聊天响应"},
        {R"({"choices":[]})", "Qwen ASR 返回了无效的聊天响应"},
        {R"({"choices":[{"message":{"content":5}}]})", "Qwen ASR 响应缺少文本内容"},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":""}]}}]})", "Qwen ASR 响应缺少文本内容"},
    };
    for (const auto& [body, message] : bad) {
        auto [status, got] = failure([&] { adaptQwenTranscriptionResponse(body, headers, "json"); });
        EXPECT_EQ(status, 502);
        EXPECT_EQ(got, message);
    }
    EXPECT_TRUE(isQwenTranscriptionTarget("/audio/transcriptions", " DashScope "));
    EXPECT_FALSE(isQwenTranscriptionTarget("/audio/transcriptions?x=1", "qwen"));
    EXPECT_FALSE(isQwenTranscriptionTarget("/audio/transcriptions", "openai"));
}
