#pragma once
// Provider wire formats, shared by the chat model and its codecs only.
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/chat_model.h"
#include "llm/sse.h"
#include "toolkit/json_scan.h"

namespace dv::llm::detail {

using nlohmann::json;

// Turns the events of one upstream stream into chunks.
class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;
    virtual void onEvent(const SseEvent& event, std::vector<StreamChunk>& out) = 0;
    // The upstream body ended: complete what was finished.
    virtual void onEnd(std::vector<StreamChunk>& out) = 0;
};

class Codec {
public:
    virtual ~Codec() = default;
    virtual HttpRequest encode(const ModelConfig& config, const GenerateParams& params, bool stream) const = 0;
    virtual GenerateResult decode(const json& answer) const = 0;
    // The same result read straight from the answer's text, without its
    // tree; false when the text holds something only `decode` may judge (an
    // error, a duplicate member it reads, text that is not JSON), and then
    // `decode` is called on the tree.
    virtual bool decodeText(std::string_view answer, GenerateResult& out) const {
        (void)answer;
        (void)out;
        return false;
    }
    virtual std::unique_ptr<StreamDecoder> decoder() const = 0;
};

std::unique_ptr<Codec> makeOpenAIChatCodec(bool openAI);
std::unique_ptr<Codec> makeOpenAIResponsesCodec();
std::unique_ptr<Codec> makeGeminiCodec();
std::unique_ptr<Codec> makeAnthropicCodec();
std::unique_ptr<Codec> makeCodec(const ModelConfig& config, const GenerateParams& params);

// Whole answers are read from their text by readers built on this.
using toolkit::AnswerScan;
using toolkit::memberIndex;

// Shared helpers.
std::string trimSlashes(std::string base);
// JSON text to a value; empty text or text that is not JSON gives `fallback`.
json parseObjectOr(const std::string& text, json fallback);
int64_t intAt(const json& j, const char* key);
// intAt's reading of one value: integers (unsigned ones capped), floats cut
// toward zero when they fit, 0 for anything else.
int64_t intOf(const json& value);
std::string strAt(const json& j, const char* key);
bool isDataURL(const std::string& url, std::string* mediaType, std::string* data);
std::string newCallId();
std::string joinText(const std::vector<ContentPart>& parts);
// The error message inside a provider's error body, or the body's text.
std::string errorMessage(const json& body);

// Builds the chunks of one stream: tool calls by provider key (index or item
// ID) with their IDs, one complete call each, and one finish at the end.
class ChunkBuilder {
public:
    explicit ChunkBuilder(std::vector<StreamChunk>*& out) : out_(out) {}

    ResponseMetadata meta;
    Usage usage;
    std::string finishReason;

    void text(const std::string& t);
    void reasoning(const std::string& t);
    void error(const std::string& message);
    // Opens a call under `key`; an empty ID gets one made up. Known keys are
    // ignored (the start is sent once).
    void startCall(const std::string& key, std::string id, const std::string& name, const std::string& input = {});
    bool hasCall(const std::string& key) const { return byKey_.count(key) > 0; }
    void callDelta(const std::string& key, const std::string& piece);
    // The complete call, once; `input` replaces the gathered pieces when set.
    void completeCall(const std::string& key, const std::string* input = nullptr);
    // A call that arrived whole.
    void wholeCall(std::string id, const std::string& name, const std::string& input);
    bool finished() const { return finished_; }
    bool sawToolCalls() const { return !calls_.empty(); }
    // Completes open calls and sends the one finish chunk.
    void finish();

private:
    void emitComplete(size_t index);
    struct Call {
        std::string id, name, input;
        bool done = false;
    };
    std::vector<StreamChunk>*& out_;
    std::vector<Call> calls_;
    std::map<std::string, size_t> byKey_;
    bool finished_ = false;
};

}  // namespace dv::llm::detail
