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

// Reads a whole answer from its text without building its tree: a strict
// reader that accepts no text json::parse refuses and gives the events of
// nlohmann's SAX parser with the same values. A codec names the containers it reads (`open`) and
// the members in them (`member`), takes the values it needs (`text`,
// `scalar`, `tree`, `close`) and passes over everything else; any hook may
// give up (false), and the caller then decodes the tree. A member read
// twice gives up too: the tree keeps the last, which the codec's readers
// would have to replay.
class AnswerScan {
public:
    static constexpr int kSkip = -1;  // a container passed over whole
    static constexpr int kTree = -2;  // a container built alone for `tree`
    static constexpr int kStop = -3;  // give up
    static constexpr int kRoot = -4;  // the kind of the frame under the top value

    struct Frame {
        int kind;
        bool object;
        int member = -1;       // the member being read, or -1
        uint32_t seen = 0;     // members read so far, by bit
        size_t index = 0;      // elements of an array so far
    };

    virtual ~AnswerScan() = default;
    // Runs the parse; true when every hook went through.
    bool scan(std::string_view text);

    // The events of nlohmann's SAX parser, strings as views of the text.
    bool null() { return treeDepth_ > 0 ? builder_->null() : scalarEvent(json(nullptr)); }
    bool boolean(bool v) { return treeDepth_ > 0 ? builder_->boolean(v) : scalarEvent(json(v)); }
    bool number_integer(int64_t v) { return treeDepth_ > 0 ? builder_->number_integer(v) : scalarEvent(json(v)); }
    bool number_unsigned(uint64_t v) { return treeDepth_ > 0 ? builder_->number_unsigned(v) : scalarEvent(json(v)); }
    bool number_float(double v, const std::string& s) {
        return treeDepth_ > 0 ? builder_->number_float(v, s) : scalarEvent(json(v));
    }
    bool string(std::string_view v);
    bool start_object(size_t) { return openEvent(true); }
    bool key(std::string_view name);
    bool end_object() { return closeEvent(true); }
    bool start_array(size_t) { return openEvent(false); }
    bool end_array() { return closeEvent(false); }

protected:
    // The kind of a container opening as the current member or element of
    // `at` (a kind of the codec's, >= 0, or kSkip, kTree, kStop).
    virtual int open(const Frame& at, bool object) = 0;
    // The member's number (0..31) in a container of `kind`, or -1 to pass it over.
    virtual int member(int kind, std::string_view name) = 0;
    virtual bool text(const Frame& at, std::string& value) = 0;
    virtual bool scalar(const Frame& at, const json& value) = 0;
    virtual bool tree(const Frame& at, json& value) = 0;
    // A container of the codec's kind ends.
    virtual bool close(const Frame& frame) = 0;

private:
    bool number(std::string_view token, bool integer, bool negative, size_t digits);
    bool scalarEvent(const json& value);
    bool openEvent(bool object);
    bool closeEvent(bool object);
    bool wanted(const Frame& at) const { return at.kind >= 0 && (!at.object || at.member >= 0); }
    void next() {
        if (!frames_.back().object) ++frames_.back().index;
    }

    std::vector<Frame> frames_;
    std::string text_;  // the string handed to a hook, which may take it
    json tree_;
    std::optional<nlohmann::detail::json_sax_dom_parser<json>> builder_;
    size_t treeDepth_ = 0;
    size_t skipDepth_ = 0;
};

// The position of `name` in `names`, or -1.
inline int memberIndex(std::string_view name, std::initializer_list<std::string_view> names) {
    int i = 0;
    for (std::string_view n : names) {
        if (n == name) return i;
        ++i;
    }
    return -1;
}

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
