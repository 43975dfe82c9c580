/*
 * Turns OpenAI and Anthropic chat bodies into a ChatRequest and turns an llm::GenerateResult back
 * into either protocol's response. An OpenAI body is first scanned straight from its text; when
 * the scan gives up, the body is parsed into a JSON tree and read again. Both readings fill an
 * OARequest, which assembleOpenAIRequest checks and converts. Anthropic bodies are read from the
 * tree alone. Type faults travel inside as DecodeFault and leave as a dv::Error with status 400.
 * Records read from a tree hold pointers into it, so the document must outlive the conversion.
 */
#include "app/ai/service/relay/gateway_convert.h"

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/ai/service/relay/gateway_usage.h"
#include "core/error.h"
#include "core/http/context.h"
#include "toolkit/json_scan.h"
#include "toolkit/json_text.h"
#include "toolkit/strings.h"

namespace dv::ai {

using nlohmann::json;

namespace {

// A JSON type fault while decoding a body into its record; its text is the
// reader's description that follows "请求体不是有效 JSON: ".
struct DecodeFault {
    std::string what;
};

// The three number types of the library share one name, so a fault's text does not tell an integer
// from a fraction.
const char* typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "bool";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "number";
        default: return "value";
    }
}

// Only strings, numbers and booleans show their value. A role of 5 in the first message reads
// "cannot decode number 5 into field messages[0].role of type string".
[[noreturn]] void fault(const std::string& path, const json& v, const char* want) {
    throw DecodeFault{fmt::format("cannot decode {} {} into field {} of type {}", typeName(v),
                                  v.is_string() || v.is_number() || v.is_boolean() ? v.dump() : std::string(),
                                  path, want)};
}

// The two overloads build a path step by step: "messages" and 0 give "messages[0]", and adding
// "role" gives "messages[0].role". At the top level the path is empty, so the name stands alone
// without a dot.
std::string at(const std::string& path, const char* name) { return path.empty() ? name : path + "." + name; }
std::string at(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

// A member that is present and not null, else nullptr.
const json* field(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// A member held as raw JSON: nullptr when absent; the null literal stays.
const json* raw(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// Absent and null both read as the empty string, so callers can't tell a missing member from an
// empty one. A value of another type faults.
std::string str(const json& obj, const char* name, const std::string& path) {
    const json* v = field(obj, name);
    if (!v) return {};
    if (!v->is_string()) fault(at(path, name), *v, "string");
    return v->get<std::string>();
}

bool boolean(const json& obj, const char* name, const std::string& path) {
    const json* v = field(obj, name);
    if (!v) return false;
    if (!v->is_boolean()) fault(at(path, name), *v, "bool");
    return v->get<bool>();
}

// The member `name` of the object at `path` holding `v`, as an integer.
std::optional<int64_t> integerOf(const json& v, const std::string& path, const char* name) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned. One above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the cast, so it faults first.
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) fault(at(path, name), v, "int");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    // A number written with a fraction or an exponent is a float to the parser, so 100.0 faults
    // here although its value is whole.
    if (!v.is_number_integer()) fault(at(path, name), v, "int");
    return v.get<int64_t>();
}

// Integers are accepted as well as floats: a temperature of 1 reads as 1.0.
std::optional<double> numberOf(const json& v, const std::string& path, const char* name) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) fault(at(path, name), v, "float64");
    return v.get<double>();
}

// Absent and null both give nullopt, which lets later checks tell a value not given from a given
// 0.
std::optional<int64_t> integer(const json& obj, const char* name, const std::string& path) {
    auto it = obj.find(name);
    return it == obj.end() ? std::nullopt : integerOf(*it, path, name);
}

std::optional<double> number(const json& obj, const char* name, const std::string& path) {
    auto it = obj.find(name);
    return it == obj.end() ? std::nullopt : numberOf(*it, path, name);
}

// An object member (nullptr when absent or null).
const json* object(const json& obj, const char* name, const std::string& path) {
    // A null member passes as absent; the type test then ensures that a non-null result can be
    // searched as an object.
    const json* v = field(obj, name);
    if (v && !v->is_object()) fault(at(path, name), *v, "object");
    return v;
}

const json* array(const json& obj, const char* name, const std::string& path) {
    const json* v = field(obj, name);
    if (v && !v->is_array()) fault(at(path, name), *v, "array");
    return v;
}

// An element of a list of records: an object, or null for the empty record.
const json& record(const json& v, const std::string& path) {
    // Static because a reference to it is returned: a local object would be gone before the caller
    // reads its members.
    static const json empty = json::object();
    if (v.is_null()) return empty;
    if (!v.is_object()) fault(path, v, "object");
    return v;
}

// A null element becomes an empty string and keeps its place, so ["a", null] gives two entries; an
// element of another type faults with its index in the path.
std::vector<std::string> strings(const json& obj, const char* name, const std::string& path) {
    std::vector<std::string> out;
    const json* list = array(obj, name, path);
    if (!list) return out;
    for (size_t i = 0; i < list->size(); ++i) {
        const json& v = (*list)[i];
        if (v.is_null()) {
            out.emplace_back();
            continue;
        }
        if (!v.is_string()) fault(at(at(path, name), i), v, "string");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The one way a request is turned down in this code. Being noreturn, it also lets callers use a
// checked pointer right after it without a further branch.
[[noreturn]] void refuse(const std::string& message) { throw dv::Error(message, 400); }

// A decoded body as a request object: null reads as an empty one.
json requestObject(json doc) {
    // A body of null is not a type fault: as an empty object it goes on and is refused later for
    // its missing model.
    if (doc.is_null()) return json::object();
    if (!doc.is_object()) fault("", doc, "object");
    return doc;
}

// Parses the body into a JSON value; a body that is not JSON, or whose top
// level cannot take the record, is a decode fault.
json decodeBody(std::string_view body) {
    json doc;
    if (!dv::http::parseJson(body, doc)) {
        // The parser gives one false for both causes, so the syntax is tested again to choose the
        // words: valid text that failed to parse is reported as nested too deep.
        throw DecodeFault{dv::http::jsonSyntaxValid(body) ? "nesting deeper than 512 levels"
                                                           : std::string("invalid JSON syntax")};
    }
    return requestObject(std::move(doc));
}

// The trimmed name is what is returned and measured, so blanks around a name neither count towards
// the limit nor reach the request.
std::string checkedModel(std::string_view given) {
    std::string model(toolkit::trimSpace(given));
    if (model.empty()) refuse("请求体缺少 model 字段");
    if (model.size() > kMaxModelNameBytes) refuse("model 长度不能超过 200 个字符");
    return model;
}

// Text parts are joined with a newline, and images and empty texts leave no gap: "a", an image, ""
// and "b" give "a\nb".
std::string joinTexts(const std::vector<llm::ContentPart>& parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (p.type != llm::ContentPart::Type::Text || p.text.empty()) continue;
        if (!first) out += '\n';
        out += p.text;
        first = false;
    }
    return out;
}

// The parts of a message's content list, each decoded by `decode`. Shape
// first: anything but a list, or a part that does not decode, refuses the
// content as a whole with `shape`; then the number of parts is bounded.
template <class P, class Decode>
std::vector<P> contentParts(const json* content, const char* shape, Decode decode) {
    if (!content || !content->is_array()) refuse(shape);
    std::vector<P> out;
    out.reserve(content->size());
    try {
        // The path stays empty because the text of a fault in here is dropped in favour of
        // `shape`.
        for (const auto& v : *content) out.push_back(decode(record(v, "")));
    } catch (const DecodeFault&) {
        refuse(shape);
    }
    if (out.size() > kMaxContentParts) refuse(fmt::format("单条消息内容块不能超过 {}", kMaxContentParts));
    return out;
}

// A name of blanks alone is invalid, but the length is that of the untrimmed name, which is also
// the form callers pass on.
bool validToolName(const std::string& name) { return !toolkit::trimSpace(name).empty() && name.size() <= kMaxToolNameBytes; }

// ---------------------------------------------------------------- OpenAI

// What both readings of a body (its tree, its text) take from it, before
// the checks and the conversion they share.
struct OAToolCall {
    std::string id;
    std::string name;
    std::string input;  // the arguments as the upstream gets them
};

// Exactly one reading fills the content. `content` points into the parsed document and is valid
// only while that lives; `parts`, once set, is used instead of it, even when the list is empty.
struct OAMessage {
    std::string role;
    // The content: from the tree still to decode, from the text decoded already.
    const json* content = nullptr;
    std::optional<std::vector<llm::ContentPart>> parts;
    std::string toolCallId;
    std::vector<OAToolCall> toolCalls;
};

struct OATool {
    std::string type;
    std::string name;
    std::string description;
    std::string parameters;  // dumped; empty for none
};

// The optionals keep "not given" apart from zero, so that a temperature of 0 or a seed of 0
// survives the conversion.
struct OARequest {
    std::string model;
    bool stream = false;
    int64_t inputImages = 0;
    std::vector<OAMessage> messages;
    std::vector<OATool> tools;
    std::optional<int64_t> maxTokens, maxCompletionTokens, seed;
    std::optional<double> temperature, topP, frequencyPenalty, presencePenalty;
    std::vector<std::string> stop;
    std::optional<std::string> toolChoice;
};

// Part types whose values countImageValues counts.
bool isImageType(std::string_view t) {
    // The match is exact: no trimming and no folding of case.
    return t == "image" || t == "image_url" || t == "input_image" || t == "output_image";
}

std::vector<llm::ContentPart> parseOpenAIContent(const json* content) {
    std::vector<llm::ContentPart> parts;
    // Missing and null content give no parts rather than an error, as in an assistant turn that
    // holds tool calls alone.
    if (!content || content->is_null()) return parts;
    if (content->is_string()) {
        parts.push_back(llm::ContentPart::textPart(content->get<std::string>()));
        return parts;
    }
    struct Part {
        std::string type, text, url, detail;
    };
    auto decoded = contentParts<Part>(content, "message.content 必须是字符串或内容数组", [](const json& el) {
        Part p;
        p.type = str(el, "type", "");
        p.text = str(el, "text", "");
        // image_url has to be an object here. A plain string in its place faults, and contentParts
        // then refuses the whole content.
        if (const json* img = object(el, "image_url", "")) {
            p.url = str(*img, "url", "");
            p.detail = str(*img, "detail", "");
        }
        return p;
    });
    // Parts of other types are dropped silently, so a list holding one text and one unknown part
    // gives a single text part.
    for (auto& p : decoded) {
        if (p.type == "text" || p.type == "input_text")
            parts.push_back(llm::ContentPart::textPart(std::move(p.text)));
        else if (p.type == "image_url")
            parts.push_back(llm::ContentPart::imagePart(std::move(p.url), std::move(p.detail)));
    }
    return parts;
}

// Arguments that are JSON text go as they are; anything else as its dump.
std::string normalizeToolInput(const json* arguments) {
    // A call without arguments gets an empty object, so the input is JSON text in this case too.
    if (!arguments) return "{}";
    if (arguments->is_string()) {
        const std::string& inner = arguments->get_ref<const std::string&>();
        // The string {"a":1} passes unchanged, spacing included. The string hello is not JSON, so
        // the dump below gives it quotes: "hello". A null gives the text null, and an object gives
        // its dump.
        if (json::accept(inner)) return inner;
    }
    return arguments->dump();
}

std::vector<std::string> parseStopSequences(const json* stop) {
    std::vector<std::string> out;
    if (!stop) return out;
    if (stop->is_array()) {
        for (const auto& v : *stop) {
            // One element that is not a string voids the whole list: ["a", 1] gives no stop
            // sequences, not one.
            if (!v.is_string()) return {};
            out.push_back(v.get<std::string>());
        }
        return out;
    }
    // A lone empty string counts as no stop sequence, whereas an empty string inside a list is
    // kept by the loop above.
    if (stop->is_string() && !stop->get_ref<const std::string&>().empty()) out.push_back(stop->get<std::string>());
    return out;
}

// A string such as "auto" is passed on as it is, and an object is reduced to the name of its
// function. An object without a usable name gives an empty string that is set; null and other
// types give nullopt.
std::optional<std::string> parseOpenAIToolChoice(const json* choice) {
    if (!choice) return std::nullopt;
    if (choice->is_string()) return choice->get<std::string>();
    if (choice->is_object()) {
        const json* fn = field(*choice, "function");
        if (fn && fn->is_object()) {
            const json* name = field(*fn, "name");
            if (name && name->is_string()) return name->get<std::string>();
        }
        return std::string();
    }
    return std::nullopt;
}

// The tree's reading. Faults of JSON type come first, whatever their place.
OARequest readOpenAIDocument(json& doc) {
    OARequest r;
    try {
        // Counted over the whole document before any member is read, so image values in members
        // that are ignored below count as well.
        r.inputImages = countImageValues(doc);
        r.model = str(doc, "model", "");
        if (const json* list = array(doc, "messages", "")) {
            r.messages.reserve(list->size());
            for (size_t i = 0; i < list->size(); ++i) {
                std::string path = at("messages", i);
                const json& m = record((*list)[i], path);
                OAMessage msg;
                msg.role = str(m, "role", path);
                // Content is kept raw and is decoded in assembleOpenAIRequest. A wrong shape there
                // is refused with its own message, after the type faults and the limits on model,
                // messages and tools.
                msg.content = raw(m, "content");
                msg.toolCallId = str(m, "tool_call_id", path);
                if (const json* calls = array(m, "tool_calls", path)) {
                    for (size_t k = 0; k < calls->size(); ++k) {
                        std::string cpath = at(at(path, "tool_calls"), k);
                        const json& c = record((*calls)[k], cpath);
                        OAToolCall call;
                        call.id = str(c, "id", cpath);
                        // The result is dropped on purpose: the call is there for its fault when
                        // "type" is not a string.
                        str(c, "type", cpath);
                        const json* arguments = nullptr;
                        if (const json* fn = object(c, "function", cpath)) {
                            call.name = str(*fn, "name", at(cpath, "function"));
                            arguments = raw(*fn, "arguments");
                        }
                        // Done for each call, even one without a function object, so `input` is
                        // never left as an empty string.
                        call.input = normalizeToolInput(arguments);
                        msg.toolCalls.push_back(std::move(call));
                    }
                }
                r.messages.push_back(std::move(msg));
            }
        }
        if (const json* list = array(doc, "tools", "")) {
            for (size_t i = 0; i < list->size(); ++i) {
                std::string path = at("tools", i);
                const json& t = record((*list)[i], path);
                OATool tool;
                tool.type = str(t, "type", path);
                if (const json* fn = object(t, "function", path)) {
                    std::string fpath = at(path, "function");
                    tool.name = str(*fn, "name", fpath);
                    tool.description = str(*fn, "description", fpath);
                    // A null schema counts as none and leaves the string empty.
                    if (const json* parameters = field(*fn, "parameters")) tool.parameters = parameters->dump();
                }
                r.tools.push_back(std::move(tool));
            }
        }
        r.maxTokens = integer(doc, "max_tokens", "");
        r.maxCompletionTokens = integer(doc, "max_completion_tokens", "");
        r.temperature = number(doc, "temperature", "");
        r.topP = number(doc, "top_p", "");
        r.frequencyPenalty = number(doc, "frequency_penalty", "");
        r.presencePenalty = number(doc, "presence_penalty", "");
        r.seed = integer(doc, "seed", "");
        r.stream = boolean(doc, "stream", "");
    } catch (const DecodeFault& f) {
        refuse("请求体不是有效 JSON: " + f.what);
    }
    // These two stand outside the try because they raise no DecodeFault: a value of an unexpected
    // type reads as not given, or as an empty choice, instead of refusing the body.
    r.stop = parseStopSequences(raw(doc, "stop"));
    r.toolChoice = parseOpenAIToolChoice(raw(doc, "tool_choice"));
    return r;
}

// The checks and the conversion, the same for both readings.
ChatRequest assembleOpenAIRequest(OARequest& r) {
    // The order of the checks decides which message a body with several faults gets: model, number
    // of messages, number of tools, then the messages in turn, and tool names last.
    ChatRequest out;
    out.model = checkedModel(r.model);
    out.stream = r.stream;
    out.inputImages = r.inputImages;
    if (r.messages.empty() || r.messages.size() > kMaxChatMessages)
        refuse(fmt::format("messages 数量必须在 1 到 {} 之间", kMaxChatMessages));
    if (r.tools.size() > kMaxChatTools) refuse(fmt::format("tools 数量不能超过 {}", kMaxChatTools));

    llm::GenerateParams& p = out.params;
    // max_completion_tokens wins when it is at least 1. Zero and negative values count as not
    // given: 0 with a max_tokens of 500 gives 500, and 0 for both leaves no limit set.
    if (r.maxCompletionTokens.value_or(0) >= 1)
        p.maxTokens = r.maxCompletionTokens;
    else if (r.maxTokens.value_or(0) >= 1)
        p.maxTokens = r.maxTokens;
    p.temperature = r.temperature;
    p.topP = r.topP;
    p.frequencyPenalty = r.frequencyPenalty;
    p.presencePenalty = r.presencePenalty;
    p.seed = r.seed;
    p.stopSequences = std::move(r.stop);
    p.toolChoice = std::move(r.toolChoice);

    // A tool message carries just the id of its call, while the result part also takes the tool's
    // name. The names are therefore gathered from the assistant turns before the conversion; when
    // an id occurs twice, the later name wins.
    std::unordered_map<std::string, std::string> toolNames;
    for (const auto& m : r.messages) {
        if (!toolkit::iequals(m.role, "assistant")) continue;
        for (const auto& c : m.toolCalls) toolNames[c.id] = c.name;
    }

    std::string system;
    bool haveSystem = false;
    for (auto& m : r.messages) {
        // The scan's parts are moved out, so this loop can run once per OARequest. Content from
        // the tree is decoded here and may refuse the request.
        std::vector<llm::ContentPart> parts = m.parts ? std::move(*m.parts) : parseOpenAIContent(m.content);
        std::string role = toolkit::asciiLower(toolkit::trimSpace(m.role));
        if (role == "system" || role == "developer") {
            std::string text = joinTexts(parts);
            // An empty system message is skipped before the separator is added, so it leaves no
            // blank line in the prompt.
            if (text.empty()) continue;
            if (haveSystem) system += '\n';
            // System and developer texts are gathered from wherever they stand: "A" at the start
            // and "B" after a user turn give "A\nB", and neither stays in the message list.
            system += text;
            haveSystem = true;
            continue;
        }
        llm::Message msg;
        if (role == "user") {
            msg.role = llm::Role::User;
            msg.parts = std::move(parts);
        } else if (role == "assistant") {
            msg.role = llm::Role::Assistant;
            msg.parts = std::move(parts);
            // Calls follow the text parts. The input is moved, but id and name are copied.
            for (auto& c : m.toolCalls)
                msg.parts.push_back(llm::ContentPart::toolCallPart(c.id, c.name, std::move(c.input)));
        } else if (role == "tool") {
            msg.role = llm::Role::Tool;
            auto it = toolNames.find(m.toolCallId);
            // A result whose call id is not known is still passed on, with an empty tool name.
            // joinTexts keeps just the text of the result, so its images are lost.
            msg.parts.push_back(llm::ContentPart::toolResultPart(m.toolCallId, it == toolNames.end() ? "" : it->second,
                                                                 joinTexts(parts)));
        } else {
            refuse("不支持的消息角色: " + m.role);
        }
        p.messages.push_back(std::move(msg));
    }
    p.system = std::move(system);

    for (auto& t : r.tools) {
        // A missing type counts as "function". Tools of other types are skipped before their name
        // is checked, though they did count towards the limit on tools above.
        if (!t.type.empty() && t.type != "function") continue;
        if (!validToolName(t.name)) refuse("工具名称不能为空且不能超过 128 个字符");
        p.tools.push_back({std::move(t.name), std::move(t.description), std::move(t.parameters)});
    }
    return out;
}

// The tree's reading of a body, from its text: the members the tree's
// reading takes, with the same values. It gives up, and leaves the body to
// the tree, wherever the tree's reading could judge otherwise: a value of a
// type it faults or refuses, a member it reads given twice, an audio part
// (the pass-through's), an image type in a member it does not read (a
// duplicate of that member would be counted once), text the parser
// refuses, nesting past the parser's bound.
class OpenAIRequestScan final : public toolkit::AnswerScan {
public:
    // "type" is the first member of every object: countImageValues counts it anywhere.
    enum Kind {
        // A kind tells which object or list a frame stands for. Other and OtherList stand for
        // values the request does not use; they are still walked so that an image type in them is
        // noticed.
        Top, Messages, Message, Parts, Part, ImageURL, Calls, Call, CallFunction,
        Tools, Tool, ToolFunction, Stop, Choice, ChoiceFunction, Other, OtherList
    };
    // Each member enum follows the order of the matching name list in member(), as the position
    // found there is used as the enum's value. A new member has to go into both at the same place.
    enum TopMember {
        TopType, Model, MessagesM, ToolsM, MaxTokens, MaxCompletionTokens, Temperature, TopP,
        FrequencyPenalty, PresencePenalty, Seed, Stream, StopM, ToolChoice
    };
    enum MessageMember { MessageType, Role, Content, ToolCallId, ToolCalls };
    enum PartMember { PartType, Text, ImageURLM };
    enum ImageURLMember { ImageURLType, URL, Detail };
    enum CallMember { CallType, CallId, FunctionM };
    enum CallFunctionMember { CallFunctionType, CallName, Arguments };
    enum ToolMember { ToolType, ToolFunctionM };
    enum ToolFunctionMember { ToolFunctionType, ToolName, Description, Parameters };
    enum ChoiceMember { ChoiceType, ChoiceFunctionM };
    enum ChoiceFunctionMember { ChoiceFunctionType, ChoiceName };

    // Filled while the scan runs, so after a scan that gave up it holds half a request. Take it
    // only when scan() returned true.
    OARequest r;

private:
    // Members may come in any order, so "text" can arrive before the "type" that decides whether
    // it is kept. The part is gathered here and judged in endPart.
    struct PartText {
        std::string type, text, url, detail;
    } part_;
    size_t parts_ = 0;       // of the message being read, null ones too
    bool stopOthers_ = false;  // a stop list holding something not a string

    // Valid below a Message frame alone: open() appends the message before it returns that kind,
    // and an empty list has no last element.
    OAMessage& message() { return r.messages.back(); }

    // Chooses how a container that starts inside `at` is read. A kind walks it, kSkip passes over
    // it, kTree has it built as a JSON value for tree(), and kStop gives the body up to the tree's
    // reading. The kStop cases are the shapes that reading would fault or refuse.
    int open(const Frame& at, bool object) override {
        if (at.kind == kRoot) return object ? Top : kStop;
        // Tested before the switch, so the cases below deal with known members or list elements
        // only.
        if (at.object && at.member == kUnchecked) return object ? Other : OtherList;
        // Nothing under a "type" is counted.
        if (at.object && at.member == 0) return stringlessType(at.kind) ? kSkip : kStop;
        switch (at.kind) {
            case Top:
                switch (at.member) {
                    case MessagesM: return object ? kStop : Messages;
                    case ToolsM: return object ? kStop : Tools;
                    case StopM:
                        // An object as "stop" gives no sequences in parseStopSequences, so the
                        // list is emptied and the object is merely walked.
                        r.stop.clear();
                        return object ? Other : Stop;
                    case ToolChoice:
                        if (!object) return OtherList;
                        // Set before the object is read: if no usable function name follows, the
                        // empty string stays, as parseOpenAIToolChoice returns for such an object.
                        r.toolChoice = std::string();
                        return Choice;
                }
                return kStop;
            case Messages:
                if (!object) return kStop;
                // The parts are created even if no content follows. Without them
                // assembleOpenAIRequest would turn to `content`, which the scan does not set.
                r.messages.emplace_back().parts.emplace();
                parts_ = 0;
                return Message;
            case Message:
                if (at.member == Content) return object ? kStop : Parts;
                if (at.member == ToolCalls) return object ? kStop : Calls;
                return kStop;
            case Parts:
                if (!object) return kStop;
                part_ = {};
                return Part;
            case Part: return at.member == ImageURLM && object ? ImageURL : kStop;
            case Calls:
                if (!object) return kStop;
                // The input starts as an empty object, the value normalizeToolInput gives for
                // absent arguments; a given value replaces it later.
                message().toolCalls.push_back({{}, {}, "{}"});
                return Call;
            case Call: return at.member == FunctionM && object ? CallFunction : kStop;
            // Arguments given as an object or list are built as a tree because the upstream gets
            // their dump, and a dump can differ from the original text in spacing and member
            // order.
            case CallFunction: return at.member == Arguments ? kTree : kStop;
            case Tools:
                if (!object) return kStop;
                r.tools.emplace_back();
                return Tool;
            case Tool: return at.member == ToolFunctionM && object ? ToolFunction : kStop;
            case ToolFunction: return at.member == Parameters ? kTree : kStop;
            case Stop:
                // An object or list within the stop list voids the list when it closes; it is
                // still walked for image types.
                stopOthers_ = true;
                return object ? Other : OtherList;
            case Choice:
                if (object) return ChoiceFunction;
                return OtherList;  // a function that is not an object names none
            case ChoiceFunction: return object ? Other : OtherList;  // a name that is not a string
            case OtherList: return object ? Other : OtherList;
        }
        return kStop;
    }

    // Maps a name to its place in the list for that kind, which is the value in the member enum:
    // "content" in a Message is at 2, the value of Content. "type" stays first so that 0 means it
    // for every kind. Unlisted names become kUnchecked.
    int member(int kind, std::string_view n) override {
        int i = -1;
        switch (kind) {
            case Top:
                i = toolkit::memberIndex(n, {"type", "model", "messages", "tools", "max_tokens", "max_completion_tokens",
                                             "temperature", "top_p", "frequency_penalty", "presence_penalty", "seed",
                                             "stream", "stop", "tool_choice"});
                break;
            case Message: i = toolkit::memberIndex(n, {"type", "role", "content", "tool_call_id", "tool_calls"}); break;
            case Part: i = toolkit::memberIndex(n, {"type", "text", "image_url"}); break;
            case ImageURL: i = toolkit::memberIndex(n, {"type", "url", "detail"}); break;
            case Call: i = toolkit::memberIndex(n, {"type", "id", "function"}); break;
            case CallFunction: i = toolkit::memberIndex(n, {"type", "name", "arguments"}); break;
            case Tool: i = toolkit::memberIndex(n, {"type", "function"}); break;
            case ToolFunction: i = toolkit::memberIndex(n, {"type", "name", "description", "parameters"}); break;
            case Choice: i = toolkit::memberIndex(n, {"type", "function"}); break;
            case ChoiceFunction: i = toolkit::memberIndex(n, {"type", "name"}); break;
            case Other: i = toolkit::memberIndex(n, {"type"}); break;
        }
        return i >= 0 ? i : kUnchecked;
    }

    // Takes one string and stores it where the tree's reading would; false gives the body up.
    // Since `v` may be moved from, the type and JSON tests have to come before the move.
    bool text(const Frame& at, std::string& v) override {
        if (at.object && at.member == kUnchecked) return true;
        if (at.object && at.member == 0) {
            if (!isImageType(v)) return typeText(at.kind, v);
            // An object that is not read may belong to a repeated member, of which the tree keeps
            // one. The scan can't know which, so it leaves the count to the tree.
            if (at.kind == Other) return false;
            ++r.inputImages;
            return typeText(at.kind, v);
        }
        switch (at.kind) {
            case Top:
                if (at.member == Model) r.model = std::move(v);
                else if (at.member == StopM) r.stop = v.empty() ? std::vector<std::string>{} : std::vector{std::move(v)};
                else if (at.member == ToolChoice) r.toolChoice = std::move(v);
                else return false;
                return true;
            case Message:
                if (at.member == Role) message().role = std::move(v);
                else if (at.member == ToolCallId) message().toolCallId = std::move(v);
                else if (at.member == Content) message().parts->push_back(llm::ContentPart::textPart(std::move(v)));
                else return false;
                return true;
            case Part:
                if (at.member != Text) return false;
                // Kept for whatever type the part turns out to have; endPart drops it if the type
                // takes no text.
                part_.text = std::move(v);
                return true;
            case ImageURL:
                (at.member == URL ? part_.url : part_.detail) = std::move(v);
                return true;
            case Call:
                if (at.member != CallId) return false;
                message().toolCalls.back().id = std::move(v);
                return true;
            case CallFunction: {
                OAToolCall& call = message().toolCalls.back();
                if (at.member == CallName) {
                    call.name = std::move(v);
                } else if (json::accept(v)) {
                    call.input = std::move(v);
                } else {
                    // Text that is not JSON replaces the initial {} with its own JSON string,
                    // quotes included, matching the dump in normalizeToolInput.
                    call.input.clear();
                    toolkit::appendDumpedString(call.input, v);
                }
                return true;
            }
            case ToolFunction:
                if (at.member == ToolName) {
                    r.tools.back().name = std::move(v);
                } else if (at.member == Description) {
                    r.tools.back().description = std::move(v);
                } else {
                    // A schema given as a string is stored in its dumped form with quotes, which
                    // is what parameters->dump() gives in the tree's reading.
                    r.tools.back().parameters.clear();
                    toolkit::appendDumpedString(r.tools.back().parameters, v);
                }
                return true;
            // Strings are gathered even after an unfit element; close() throws the list away in
            // that case.
            case Stop: r.stop.push_back(std::move(v)); return true;
            case Choice: return true;  // a function that is not an object names none
            case ChoiceFunction: r.toolChoice = std::move(v); return true;
            case Other:
            case OtherList: return true;
        }
        return false;  // an element that is not an object
    }

    // The text of a "type" member, where a kind reads it.
    bool typeText(int kind, std::string& v) {
        // Only parts and tools keep their type. For a call the text is accepted and dropped, since
        // the tree's reading just checks that it is a string.
        if (kind == Part) {
            // Audio input goes to the pass-through, which the tree decides.
            if (toolkit::iequals(toolkit::trimSpace(v), "input_audio")) return false;
            part_.type = std::move(v);
        } else if (kind == Tool) {
            r.tools.back().type = std::move(v);
        }
        return true;
    }

    // Takes numbers, booleans and null. For most read members null means absent and another value
    // ends the scan, so that the tree's reading can word the fault.
    bool scalar(const Frame& at, const json& v) override {
        if (at.object && at.member == kUnchecked) return true;
        // A "type" read as a string reads null as absent and faults other values.
        if (at.object && at.member == 0) return v.is_null() || stringlessType(at.kind);
        // integerOf and numberOf throw on a bad value. Here that only ends the scan; the path
        // given to them never reaches a message.
        try {
            switch (at.kind) {
                case Top:
                    switch (at.member) {
                        case MaxTokens: r.maxTokens = integerOf(v, "", "max_tokens"); return true;
                        case MaxCompletionTokens: r.maxCompletionTokens = integerOf(v, "", "max_completion_tokens"); return true;
                        case Seed: r.seed = integerOf(v, "", "seed"); return true;
                        case Temperature: r.temperature = numberOf(v, "", "temperature"); return true;
                        case TopP: r.topP = numberOf(v, "", "top_p"); return true;
                        case FrequencyPenalty: r.frequencyPenalty = numberOf(v, "", "frequency_penalty"); return true;
                        case PresencePenalty: r.presencePenalty = numberOf(v, "", "presence_penalty"); return true;
                        case Stream:
                            // Null leaves the default of false in place, as boolean() does for the
                            // tree.
                            if (v.is_null()) return true;
                            if (!v.is_boolean()) return false;
                            r.stream = v.get<bool>();
                            return true;
                        // A number, boolean or null is no error for these two members: it reads as
                        // no stop sequence and no tool choice.
                        case StopM: r.stop.clear(); return true;
                        case ToolChoice: r.toolChoice.reset(); return true;
                    }
                    return v.is_null();  // model, messages, tools
                case Message:
                    return v.is_null();  // content, tool calls and the strings: absent
                case Parts:
                    if (!v.is_null()) return false;
                    // A null part is the empty record: it adds nothing to the message but counts
                    // towards the limit on parts.
                    part_ = {};
                    return endPart();
                case Calls:
                    if (!v.is_null()) return false;
                    // A null call still becomes a call, with empty id and name and {} as its
                    // input, like the empty record in the tree's reading.
                    message().toolCalls.push_back({{}, {}, "{}"});
                    return true;
                case CallFunction:
                    if (at.member != Arguments) return v.is_null();
                    // Null is not absent here: arguments of null give the text null, while a call
                    // without the member keeps {}.
                    message().toolCalls.back().input = v.dump();
                    return true;
                case ToolFunction:
                    if (at.member != Parameters) return v.is_null();
                    // For a schema null does mean none, as field() skips it in the tree's reading.
                    r.tools.back().parameters = v.is_null() ? std::string() : v.dump();
                    return true;
                case Part:
                case ImageURL:
                case Call:
                case Tool: return v.is_null();
                // A number, boolean or null among the stop strings voids the whole list.
                case Stop: stopOthers_ = true; return true;
                case Choice:
                case ChoiceFunction:
                case Other:
                case OtherList: return true;
            }
        } catch (const DecodeFault&) {
            return false;
        }
        return false;  // an element that is neither an object nor null
    }

    // Kinds whose "type" the tree's reading never reads as a string.
    static bool stringlessType(int kind) { return kind != Part && kind != Call && kind != Tool; }

    bool tree(const Frame& at, json& v) override {
        // The scan does not walk a value built as a tree, so the image types inside it are counted
        // here; otherwise they would be missing from the total.
        r.inputImages += countImageValues(v);
        (at.kind == CallFunction ? message().toolCalls.back().input : r.tools.back().parameters) = v.dump();
        return true;
    }

    // A part read whole (a null one is read as empty): kept as parseOpenAIContent keeps it.
    bool endPart() {
        // Counts before looking at the type, so null and unknown parts count too. Going past the
        // limit ends the scan, and the tree's reading then refuses the content with its message.
        if (++parts_ > kMaxContentParts) return false;
        PartText& p = part_;
        if (p.type == "text" || p.type == "input_text")
            message().parts->push_back(llm::ContentPart::textPart(std::move(p.text)));
        else if (p.type == "image_url")
            message().parts->push_back(llm::ContentPart::imagePart(std::move(p.url), std::move(p.detail)));
        return true;
    }

    bool close(const Frame& f) override {
        switch (f.kind) {
            case Part: return endPart();
            case Stop:
                // Decided at the end because the unfit element may stand anywhere: ["a", 1, "b"]
                // has gathered "a" and "b" by now and must give none.
                if (stopOthers_) r.stop.clear();
                stopOthers_ = false;
                return true;
        }
        return true;
    }
};

// From `decoded` when the caller decoded the body already, else from `body`.
ChatRequest openAIRequest(std::string_view body, json* decoded) {
    // Must live until assembleOpenAIRequest returns, because the messages in `r` point into it for
    // their content.
    json doc;
    try {
        // A document handed in is moved from, so the caller must not use it afterwards. A null or
        // non-object document is judged the same way as a parsed body.
        doc = decoded ? requestObject(std::move(*decoded)) : decodeBody(body);
    } catch (const DecodeFault& f) {
        refuse("请求体不是有效 JSON: " + f.what);
    }
    OARequest r = readOpenAIDocument(doc);
    return assembleOpenAIRequest(r);
}

}  // namespace

// Returns false both when the scan gives up and when the request breaks a rule, so false does not
// mean that the body is invalid. `out` is assigned only on success and is otherwise left as it
// was.
bool scanOpenAIRequest(std::string_view body, ChatRequest& out) {
    OpenAIRequestScan s;
    // The depth bound is passed in so that a body nested too deeply ends the scan and is reported
    // by decodeBody.
    if (!s.scan(body, http::kMaxJsonDepth)) return false;
    try {
        out = assembleOpenAIRequest(s.r);
    } catch (const dv::Error&) {
        return false;  // refused: the tree's reading gives the words
    }
    return true;
}

// Tries the scan first. When it fails, the body is read a second time from the start as a tree,
// which either accepts it or throws the error the client sees.
ChatRequest parseOpenAIRequest(std::string_view body) {
    ChatRequest out;
    if (scanOpenAIRequest(body, out)) return out;
    return openAIRequest(body, nullptr);
}

// For a caller that already holds the parsed body: the text is left empty, as it is not looked at
// when a document is given.
ChatRequest parseOpenAIDocument(json doc) { return openAIRequest({}, &doc); }

// A body that does not parse is simply not an audio request; no error is raised here.
bool isAudioChatRequest(std::string_view body) {
    json doc;
    return dv::http::parseJson(body, doc) && isAudioChatDocument(doc);
}

// Looks for one audio part in any message. Values of an unexpected type are passed over instead of
// refused, since this only answers a question and the body has not been validated.
bool isAudioChatDocument(const json& doc) {
    if (!doc.is_object()) return false;
    const json* messages = field(doc, "messages");
    if (!messages || !messages->is_array()) return false;
    for (const auto& m : *messages) {
        if (!m.is_object()) continue;
        const json* content = field(m, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& part : *content) {
            if (!part.is_object()) continue;
            const json* type = field(part, "type");
            // Trims and ignores case, so " Input_Audio " matches. The scan's typeText uses the
            // same comparison, and the two must stay alike for audio bodies to be recognised in
            // both.
            if (type && type->is_string() && toolkit::iequals(toolkit::trimSpace(type->get_ref<const std::string&>()), "input_audio"))
                return true;
        }
    }
    return false;
}

// The upstream's id is kept when there is one. Otherwise the prefix and the clock in nanoseconds
// make one, for example chatcmpl-1700000000000000000.
std::string responseID(std::string_view upstreamId, std::string_view prefix) {
    if (!upstreamId.empty()) return std::string(upstreamId);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("{}-{}", prefix, ns.count());
}

// Reasons not listed, the empty one included, become "stop", so the client always gets a value
// from this short set.
const char* openAIFinishReason(std::string_view reason) {
    if (reason == "length") return "length";
    if (reason == "tool-calls") return "tool_calls";
    if (reason == "content-filter") return "content_filter";
    return "stop";
}

// There is no case for "content-filter", so it ends as "end_turn" together with the reasons not
// listed.
const char* anthropicStopReason(std::string_view reason) {
    if (reason == "length") return "max_tokens";
    if (reason == "tool-calls") return "tool_use";
    return "end_turn";
}

json openAIUsage(const llm::Usage& u) {
    // Cached tokens are counted apart from inputTokens, and the OpenAI prompt count includes them:
    // 100 input, 20 read and 5 written give 125. With 40 output tokens and a total of 0,
    // total_tokens becomes 165; a total other than 0 is passed on as it is.
    int64_t prompt = u.inputTokens + u.cacheReadTokens + u.cacheWriteTokens;
    json out = {{"prompt_tokens", prompt},
                {"completion_tokens", u.outputTokens},
                {"total_tokens", u.totalTokens != 0 ? u.totalTokens : prompt + u.outputTokens}};
    if (u.cacheReadTokens > 0) out["prompt_tokens_details"] = {{"cached_tokens", u.cacheReadTokens}};
    if (u.reasoningTokens > 0) out["completion_tokens_details"] = {{"reasoning_tokens", u.reasoningTokens}};
    return out;
}

// Here the cache counts stay separate and are not added to input_tokens: 100 input, 20 read and 5
// written are reported as these three numbers.
json anthropicUsage(const llm::Usage& u) {
    return {{"input_tokens", u.inputTokens},
            {"output_tokens", u.outputTokens},
            {"cache_read_input_tokens", u.cacheReadTokens},
            {"cache_creation_input_tokens", u.cacheWriteTokens}};
}

json buildOpenAIResponse(const std::string& requestedModel, const llm::GenerateResult& r) {
    // Builds the response as a JSON value that a caller can extend, as AIChat does with
    // request_id. encodeOpenAIResponse writes the same members as text, so a change to one belongs
    // in the other.
    json message = {{"role", "assistant"}, {"content", r.text}};
    if (!r.toolCalls.empty()) {
        json calls = json::array();
        for (const auto& c : r.toolCalls)
            calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.input}}}});
        message["tool_calls"] = std::move(calls);
        // Content is null only when there are calls and no text. An answer with neither keeps an
        // empty string.
        if (r.text.empty()) message["content"] = nullptr;
    }
    // The model named by the upstream goes first; the requested name fills in when the upstream
    // gave none.
    return {{"id", responseID(r.response.id, "chatcmpl")},
            {"object", "chat.completion"},
            {"created", std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()},
            {"model", r.response.model.empty() ? requestedModel : r.response.model},
            {"choices", json::array({{{"index", 0},
                                      {"message", std::move(message)},
                                      {"finish_reason", openAIFinishReason(r.finishReason)}}})},
            {"usage", openAIUsage(r.usage)}};
}

// Writes the response straight into a string without building a tree. The commas and the member
// order are set by hand, so a new member has to go in at its sorted place to match the dump of
// buildOpenAIResponse.
std::string encodeOpenAIResponse(const std::string& requestedModel, const llm::GenerateResult& r) {
    const int64_t created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const llm::Usage& u = r.usage;
    const int64_t prompt = u.inputTokens + u.cacheReadTokens + u.cacheWriteTokens;
    std::string out;
    // Room for the fixed members and the unescaped text. It is no limit: escapes and tool calls
    // let the string grow.
    out.reserve(320 + r.text.size());
    // Members in the order of nlohmann's std::map objects.
    out += "{\"choices\":[{\"finish_reason\":";
    toolkit::appendDumpedString(out, openAIFinishReason(r.finishReason), true);
    out += ",\"index\":0,\"message\":{\"content\":";
    if (!r.toolCalls.empty() && r.text.empty()) out += "null";
    else toolkit::appendDumpedString(out, r.text, true);
    out += ",\"role\":\"assistant\"";
    if (!r.toolCalls.empty()) {
        out += ",\"tool_calls\":[";
        for (size_t i = 0; i < r.toolCalls.size(); ++i) {
            const auto& c = r.toolCalls[i];
            if (i > 0) out += ',';
            out += "{\"function\":{\"arguments\":";
            // Arguments are written as a JSON string, not as an object: {"a":1} appears with its
            // quotes escaped.
            toolkit::appendDumpedString(out, c.input, true);
            out += ",\"name\":";
            toolkit::appendDumpedString(out, c.name, true);
            out += "},\"id\":";
            toolkit::appendDumpedString(out, c.id, true);
            out += ",\"type\":\"function\"}";
        }
        out += ']';
    }
    out += "}}],";
    toolkit::appendDumpedMember(out, "created", created);
    out += ",\"id\":";
    toolkit::appendDumpedString(out, responseID(r.response.id, "chatcmpl"), true);
    out += ",\"model\":";
    toolkit::appendDumpedString(out, r.response.model.empty() ? requestedModel : r.response.model, true);
    out += ",\"object\":\"chat.completion\",\"usage\":{";
    toolkit::appendDumpedMember(out, "completion_tokens", u.outputTokens);
    // The details object sorts between completion_tokens and prompt_tokens, so it is written here
    // and not at the end. Each optional object starts with its own comma, which keeps the text
    // valid when it is left out.
    if (u.reasoningTokens > 0) {
        out += ",\"completion_tokens_details\":{";
        toolkit::appendDumpedMember(out, "reasoning_tokens", u.reasoningTokens);
        out += '}';
    }
    out += ',';
    toolkit::appendDumpedMember(out, "prompt_tokens", prompt);
    // Same pattern: the comma belongs to the optional object, and the one before total_tokens is
    // written in either case.
    if (u.cacheReadTokens > 0) {
        out += ",\"prompt_tokens_details\":{";
        toolkit::appendDumpedMember(out, "cached_tokens", u.cacheReadTokens);
        out += '}';
    }
    out += ',';
    toolkit::appendDumpedMember(out, "total_tokens", u.totalTokens != 0 ? u.totalTokens : prompt + u.outputTokens);
    out += "}}";
    return out;
}

// --------------------------------------------------------------- Anthropic

namespace {

// Points into the document of parseAnthropicRequest. A null pointer means the member was absent,
// which is refused later, while a JSON null is accepted.
struct AMessage {
    std::string role;
    const json* content = nullptr;
};

// A null inputSchema stands for a schema that is absent or null, and becomes an empty string in
// the request.
struct ATool {
    std::string name;
    std::string description;
    const json* inputSchema = nullptr;
};

// Accepts a string or a list of blocks. Other values give an empty prompt instead of an error.
std::string parseAnthropicSystem(const json* system) {
    if (!system) return {};
    if (system->is_string()) return system->get<std::string>();
    if (!system->is_array()) return {};
    std::string out;
    for (size_t i = 0; i < system->size(); ++i) {
        const json& el = (*system)[i];
        // One element that is neither an object nor null discards the texts gathered so far, and
        // so does a "text" that is not a string.
        if (!el.is_object() && !el.is_null()) return {};
        const json* text = el.is_object() ? field(el, "text") : nullptr;
        if (text && !text->is_string()) return {};
        // The newline goes by position, not by text: blocks "a", one without text, and "b" give
        // "a\n\nb". joinTexts, by contrast, skips empty texts.
        if (i > 0) out += '\n';
        if (text) out += text->get_ref<const std::string&>();
    }
    return out;
}

// Puts the choice into the form the OpenAI side uses: "any" becomes "required", and "tool" becomes
// the tool's name, empty if none is given. Other types such as "auto" pass unchanged, and a choice
// that is not an object gives nullopt.
std::optional<std::string> parseAnthropicToolChoice(const json* choice) {
    if (!choice || !choice->is_object()) return std::nullopt;
    const json* type = field(*choice, "type");
    const json* name = field(*choice, "name");
    if ((type && !type->is_string()) || (name && !name->is_string())) return std::nullopt;
    std::string t = type ? type->get<std::string>() : "";
    if (t == "any") return std::string("required");
    if (t == "tool") return name ? name->get<std::string>() : "";
    return t;
}

// Flattens a tool result to text. A string is taken as it is and a list of blocks gives its texts
// joined by newlines, without its images. Content of another shape is kept as its JSON dump, so
// nothing is refused here.
std::string rawContentText(const json* content) {
    if (!content || content->is_null()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
        // The whole list has to consist of objects or nulls. ["a"] fails this and comes out as the
        // dump ["a"].
        bool objects = true;
        for (const auto& el : *content)
            if (!el.is_object() && !el.is_null()) objects = false;
        if (objects) {
            std::string out;
            bool first = true;
            bool shaped = true;
            for (const auto& el : *content) {
                if (el.is_null()) continue;
                const json* type = field(el, "type");
                const json* text = field(el, "text");
                if ((type && !type->is_string()) || (text && !text->is_string())) {
                    // Text gathered before the odd block is dropped, and the complete list is
                    // dumped below instead.
                    shaped = false;
                    break;
                }
                if (!type || *type != "text" || !text || text->get_ref<const std::string&>().empty()) continue;
                if (!first) out += '\n';
                out += text->get_ref<const std::string&>();
                first = false;
            }
            if (shaped) return out;
        }
    }
    return content->dump();
}

llm::Message convertAnthropicMessage(const AMessage& m) {
    llm::Message msg;
    // Roles are not checked: whatever is not "assistant" is read as a user turn.
    msg.role = toolkit::iequals(m.role, "assistant") ? llm::Role::Assistant : llm::Role::User;
    // Null content gives one empty text part. Absent content does not enter here and is refused by
    // contentParts below.
    if (m.content && (m.content->is_null() || m.content->is_string())) {
        msg.parts.push_back(llm::ContentPart::textPart(m.content->is_null() ? "" : m.content->get<std::string>()));
        return msg;
    }
    struct Block {
        std::string type, text, id, name, toolUseId, sourceType, mediaType, data, url;
        const json* input = nullptr;
        const json* content = nullptr;
    };
    auto blocks = contentParts<Block>(m.content, "messages.content 必须是字符串或内容数组", [](const json& el) {
        Block b;
        b.type = str(el, "type", "");
        b.text = str(el, "text", "");
        b.id = str(el, "id", "");
        b.name = str(el, "name", "");
        b.toolUseId = str(el, "tool_use_id", "");
        // `input` treats null as absent, which later gives {}. `content` keeps null and every
        // other shape, as rawContentText takes them all.
        b.input = field(el, "input");
        b.content = raw(el, "content");
        if (const json* src = object(el, "source", "")) {
            b.sourceType = str(*src, "type", "");
            b.mediaType = str(*src, "media_type", "");
            b.data = str(*src, "data", "");
            b.url = str(*src, "url", "");
        }
        return b;
    });
    // Blocks of other types are dropped without an error.
    for (auto& b : blocks) {
        if (b.type == "text") {
            msg.parts.push_back(llm::ContentPart::textPart(std::move(b.text)));
        } else if (b.type == "image") {
            // Inline data becomes a data URL: media type image/png gives "data:image/png;base64,"
            // followed by the data. For other source types the url is used as given.
            std::string url = b.sourceType == "base64" ? "data:" + b.mediaType + ";base64," + b.data : b.url;
            msg.parts.push_back(llm::ContentPart::imagePart(std::move(url), "", b.mediaType));
        } else if (b.type == "tool_use") {
            msg.parts.push_back(llm::ContentPart::toolCallPart(b.id, b.name, b.input ? b.input->dump() : "{}"));
        } else if (b.type == "tool_result") {
            // The block names its call by id alone, so the tool name is left empty; unlike the
            // OpenAI conversion, no lookup over earlier turns is made.
            msg.parts.push_back(llm::ContentPart::toolResultPart(b.toolUseId, "", rawContentText(b.content)));
        }
    }
    // Decided by the first part that was kept. A turn starting with a tool result becomes a Tool
    // message with all its parts, while a text before the result leaves it a user turn.
    if (!msg.parts.empty() && msg.parts.front().type == llm::ContentPart::Type::ToolResult) msg.role = llm::Role::Tool;
    return msg;
}

}  // namespace

ChatRequest parseAnthropicRequest(std::string_view body) {
    // Declared outside the try because `messages` and `tools` keep pointers into it that are
    // followed after the decoding.
    json doc;
    std::vector<AMessage> messages;
    std::vector<ATool> tools;
    std::optional<int64_t> maxTokens;
    ChatRequest out;
    llm::GenerateParams& p = out.params;
    try {
        doc = decodeBody(body);
        // Counted on the whole tree, nested tool results included, before members are picked out.
        out.inputImages = countImageValues(doc);
        out.model = str(doc, "model", "");
        if (const json* list = array(doc, "messages", "")) {
            for (size_t i = 0; i < list->size(); ++i) {
                std::string path = at("messages", i);
                const json& m = record((*list)[i], path);
                // The role must be a string or null; the content is only located here and is
                // judged once the limits below have passed.
                messages.push_back({str(m, "role", path), raw(m, "content")});
            }
        }
        if (const json* list = array(doc, "tools", "")) {
            for (size_t i = 0; i < list->size(); ++i) {
                std::string path = at("tools", i);
                const json& t = record((*list)[i], path);
                tools.push_back({str(t, "name", path), str(t, "description", path), field(t, "input_schema")});
            }
        }
        maxTokens = integer(doc, "max_tokens", "");
        p.temperature = number(doc, "temperature", "");
        p.topP = number(doc, "top_p", "");
        p.topK = integer(doc, "top_k", "");
        p.stopSequences = strings(doc, "stop_sequences", "");
        out.stream = boolean(doc, "stream", "");
    } catch (const DecodeFault& f) {
        refuse("请求体不是有效 JSON: " + f.what);
    }

    // The limits come after the decoding, so a type fault anywhere above is reported before a
    // missing model or a bad count.
    out.model = checkedModel(out.model);
    if (messages.empty() || messages.size() > kMaxChatMessages)
        refuse(fmt::format("messages 数量必须在 1 到 {} 之间", kMaxChatMessages));
    if (tools.size() > kMaxChatTools) refuse(fmt::format("tools 数量不能超过 {}", kMaxChatTools));
    // This protocol needs the limit: absent, null, 0 and negative values are all refused, where
    // the OpenAI conversion would go on without one.
    if (maxTokens.value_or(0) < 1) refuse("max_tokens 必须大于 0");

    // Read from the raw members, so a system prompt or tool choice of an odd type is ignored
    // instead of refused.
    p.system = parseAnthropicSystem(raw(doc, "system"));
    p.maxTokens = maxTokens;
    p.toolChoice = parseAnthropicToolChoice(raw(doc, "tool_choice"));
    p.messages.reserve(messages.size());
    // May still refuse the request when a message's content has the wrong shape or too many
    // blocks.
    for (const auto& m : messages) p.messages.push_back(convertAnthropicMessage(m));
    for (auto& t : tools) {
        // Every tool is checked, as this record reads no tool type by which one could be skipped.
        if (!validToolName(t.name)) refuse("工具名称不能为空且不能超过 128 个字符");
        p.tools.push_back({std::move(t.name), std::move(t.description), t.inputSchema ? t.inputSchema->dump() : ""});
    }
    return out;
}

std::string encodeAnthropicResponse(const std::string& requestedModel, const llm::GenerateResult& r) {
    using toolkit::appendDumpedString;
    std::string out;
    // An estimate for the fixed members and the text; tool calls let the string grow beyond it.
    out.reserve(256 + r.text.size());
    // Members in the order of nlohmann's std::map objects.
    out += "{\"content\":[";
    // Whether a comma is due depends on the text block, which is left out when the text is empty,
    // so the flag is carried into the loop over the calls.
    bool first = true;
    if (!r.text.empty()) {
        out += "{\"text\":";
        appendDumpedString(out, r.text, true);
        out += ",\"type\":\"text\"}";
        first = false;
    }
    for (const auto& c : r.toolCalls) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        appendDumpedString(out, c.id, true);
        out += ",\"input\":";
        // The input as its tree dumps it (members sorted, numbers rewritten).
        json input = json::parse(c.input, nullptr, false);
        // The protocol wants a JSON value here, not a string. Input that does not parse, the empty
        // string included, is sent as an empty object to keep the response valid.
        if (input.is_discarded()) out += "{}";
        else out += input.dump(-1, ' ', false, json::error_handler_t::replace);
        out += ",\"name\":";
        appendDumpedString(out, c.name, true);
        out += ",\"type\":\"tool_use\"}";
    }
    out += "],\"id\":";
    appendDumpedString(out, responseID(r.response.id, "msg"), true);
    out += ",\"model\":";
    appendDumpedString(out, r.response.model.empty() ? requestedModel : r.response.model, true);
    out += ",\"role\":\"assistant\",\"stop_reason\":";
    appendDumpedString(out, anthropicStopReason(r.finishReason), true);
    out += ",\"stop_sequence\":null,\"type\":\"message\",\"usage\":{";
    const llm::Usage& u = r.usage;
    // The counts go in sorted order by name, so the cache counts come before input_tokens.
    toolkit::appendDumpedMember(out, "cache_creation_input_tokens", u.cacheWriteTokens);
    out += ',';
    toolkit::appendDumpedMember(out, "cache_read_input_tokens", u.cacheReadTokens);
    out += ',';
    toolkit::appendDumpedMember(out, "input_tokens", u.inputTokens);
    out += ',';
    toolkit::appendDumpedMember(out, "output_tokens", u.outputTokens);
    out += "}}";
    return out;
}

// The same response as a JSON value. The content starts with the text block, if there is text,
// followed by the calls in their order; a result with neither gives an empty list.
json buildAnthropicResponse(const std::string& requestedModel, const llm::GenerateResult& r) {
    json content = json::array();
    if (!r.text.empty()) content.push_back({{"type", "text"}, {"text", r.text}});
    for (const auto& c : r.toolCalls) {
        // The last argument turns exceptions off: bad text gives a discarded value, which the next
        // line replaces.
        json input = json::parse(c.input, nullptr, false);
        if (input.is_discarded()) input = json::object();
        content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", std::move(input)}});
    }
    return {{"id", responseID(r.response.id, "msg")},
            {"type", "message"},
            {"role", "assistant"},
            {"model", r.response.model.empty() ? requestedModel : r.response.model},
            {"content", std::move(content)},
            {"stop_reason", anthropicStopReason(r.finishReason)},
            {"stop_sequence", nullptr},
            {"usage", anthropicUsage(r.usage)}};
}

}  // namespace dv::ai
