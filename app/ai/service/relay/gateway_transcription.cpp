/*
 * Checks multipart audio uploads and translates between the transcription form and a chat
 * completion for Qwen. On the way in, the form is read part by part into a
 * QwenASRMultipartRequest, the audio gets a media type, and everything is packed into one JSON
 * chat body. On the way back, the text of the first choice is pulled out and wrapped as plain text
 * or JSON. The response format chosen while adapting the request has to be handed to the response
 * adapter, since the chat answer does not carry it. Failures are thrown as dv::Error: 4xx for the
 * caller's form, 502 for an unusable upstream answer.
 */
#include "app/ai/service/relay/gateway_transcription.h"

#include <cstring>

#include "app/ai/service/relay/gateway_json.h"
#include "app/ai/service/relay/gateway_multipart.h"
#include "core/error.h"
#include "core/http/context.h"
#include "core/http/form.h"
#include "toolkit/base64.h"
#include "toolkit/strings.h"

namespace dv::ai {

using nlohmann::json;

namespace {

// Both form readers below use these messages, so a caller sees the same wording whichever one
// refuses the upload, though the status may differ.
constexpr const char* kNotMultipart = "语音识别请求必须使用 multipart/form-data";
constexpr const char* kFileTooLarge = "语音识别文件不能超过 25 MiB";
constexpr const char* kMultipartInvalid = "multipart/form-data 请求体无效";

// The caller picks the status: the endpoint's check passes 415, the Qwen parser 400. An unparsable
// type, another media type and an absent boundary all end in the same error.
std::string multipartBoundary(std::string_view contentType, int status) {
    auto media = parseMediaType(contentType);
    if (!media || media->type != "multipart/form-data" || media->param("boundary").empty())
        throw dv::Error(kNotMultipart, status);
    return media->param("boundary");
}

// Accepts a closed list of spellings after trimming, so " True " is true but "tRUE" or "yes" gives
// nullopt. Callers must treat nullopt as bad input, not as false.
std::optional<bool> parseBool(std::string_view text) {
    static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    text = toolkit::trimSpace(text);
    for (const char* w : yes)
        if (text == w) return true;
    for (const char* w : no)
        if (text == w) return false;
    return std::nullopt;
}

// substr clamps its length, so data shorter than the signature simply compares unequal.
bool startsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// "RIFF" ???? `tag`
bool riff(std::string_view d, std::string_view tag) {
    // The size test comes first because substr throws when its start lies past the end. A tag
    // longer than four bytes, such as "WEBPVP", fails on 12 bytes of data because the clamped
    // piece is shorter.
    return d.size() >= 12 && startsWith(d, "RIFF") && d.substr(8, tag.size()) == tag;
}

// Looks for a brand starting with "mp4" in a leading "ftyp" box. With a box size of 24, the brands
// read are those at offsets 8, 16 and 20.
bool mp4(std::string_view d) {
    if (d.size() < 12) return false;
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended, which
    // would spoil the shifts below.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
    // The size is big-endian: 00 00 00 18 gives 24.
    uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    // The box must lie wholly inside the data, which keeps every substr in the loop within range.
    // As the sniffer passes at most 512 bytes, a larger box is not recognised.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// The standard's HTML patterns: after leading white space, one of these
// (ASCII case-blind) followed by a space or ">".
bool htmlStart(std::string_view d) {
    static const std::string_view tags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                            "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                            "<B",             "<BODY", "<BR",   "<P",     "<!--"};
    size_t i = d.find_first_not_of("\t\n\f\r ");
    if (i == std::string_view::npos) return false;
    d.remove_prefix(i);
    for (auto tag : tags) {
        // The size must exceed the tag's, as one more byte is read after it.
        if (d.size() <= tag.size() || !toolkit::iequals(d.substr(0, tag.size()), tag)) continue;
        // The terminator keeps short tags from matching longer ones: "<BODY>" passes over "<B"
        // because "O" follows, and is then matched by "<BODY".
        char next = d[tag.size()];
        if (next == ' ' || next == '>') return true;
    }
    return false;
}

}  // namespace

// Walks the whole form without keeping anything. Only the presence of the two fields counts here;
// an empty file or model gets through and is refused later by parseQwenASRMultipartRequest.
void validateAudioTranscriptionRequest(std::string_view body, std::string_view contentType) {
    MultipartReader reader(body, multipartBoundary(contentType, 415));
    bool file = false, model = false;
    MultipartPart part;
    while (true) {
        auto next = reader.next(part);
        if (next == MultipartReader::Next::Malformed) throw dv::Error(kMultipartInvalid, 400);
        if (next == MultipartReader::Next::End) break;
        std::string name = part.formName();
        if (name == "file") {
            // Checked for each part named "file", so a repeated field cannot bring in an oversized
            // one.
            if (part.content.size() > kTranscriptionMaxFileBytes) throw dv::Error(kFileTooLarge, 413);
            file = true;
        } else if (name == "model") {
            model = true;
        }
    }
    // Tested after the loop because the parts may come in any order.
    if (!file) throw dv::Error("请求体缺少 file 字段", 400);
    if (!model) throw dv::Error("请求体缺少 model 字段", 400);
}

std::string mediaTypeByExtension(std::string_view ext) {
    // Keys are lower-case with their dot. Some values carry a charset parameter, which
    // qwenASRAudioMediaType strips by parsing the result again.
    static const std::pair<const char*, const char*> table[] = {
        {".aac", "audio/aac"},   {".aif", "audio/aiff"},    {".aiff", "audio/aiff"}, {".amr", "audio/amr"},
        {".flac", "audio/flac"}, {".m4a", "audio/mp4"},     {".mp3", "audio/mpeg"},  {".mpga", "audio/mpeg"},
        {".mp4", "video/mp4"},   {".mpeg", "video/mpeg"},   {".oga", "audio/ogg"},   {".ogg", "audio/ogg"},
        {".opus", "audio/ogg"},  {".spx", "audio/ogg"},     {".wav", "audio/wav"},   {".weba", "audio/webm"},
        {".webm", "video/webm"}, {".avif", "image/avif"},   {".gif", "image/gif"},   {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},  {".png", "image/png"},     {".webp", "image/webp"}, {".svg", "image/svg+xml"},
        {".pdf", "application/pdf"}, {".json", "application/json"}, {".wasm", "application/wasm"},
        {".css", "text/css; charset=utf-8"}, {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
    };
    // Folding the case first lets ".MP3" find ".mp3".
    std::string lower = toolkit::asciiLower(ext);
    for (const auto& [e, t] : table)
        if (lower == e) return t;
    return {};
}

// Tests run from specific to general and the first match wins; the plain text scan must stay last,
// since it accepts whatever holds no binary control byte. Empty data therefore comes out as
// "text/plain".
std::string sniffContentType(std::string_view data) {
    // Only the first 512 bytes count, which also bounds the cost for a large upload.
    data = data.substr(0, 512);
    if (htmlStart(data)) return "text/html";
    if (size_t i = data.find_first_not_of("\t\n\f\r "); i != std::string_view::npos && startsWith(data.substr(i), "<?xml"))
        return "text/xml";
    // Signatures containing a NUL byte need their explicit length. Built from the bare literal,
    // the view would stop at the first NUL, and one starting with NUL would be empty and match all
    // data.
    static const std::pair<std::string_view, const char*> exact[] = {
        {std::string_view("%PDF-"), "application/pdf"},
        {std::string_view("%!PS-Adobe-"), "application/postscript"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
        {std::string_view("BM"), "image/bmp"},
        {std::string_view("GIF87a"), "image/gif"},
        {std::string_view("GIF89a"), "image/gif"},
        {std::string_view("\x89PNG\x0D\x0A\x1A\x0A"), "image/png"},
        {std::string_view("\xFF\xD8\xFF"), "image/jpeg"},
        {std::string_view("ID3"), "audio/mpeg"},
        {std::string_view("OggS\x00", 5), "application/ogg"},
        {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
        {std::string_view("\x1A\x45\xDF\xA3"), "video/webm"},
        {std::string_view("\x1F\x8B\x08"), "application/x-gzip"},
        {std::string_view("PK\x03\x04"), "application/zip"},
        {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
        {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
        {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
        {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
        {std::string_view("OTTO"), "font/otf"},
        {std::string_view("ttcf"), "font/collection"},
        {std::string_view("wOFF"), "font/woff"},
        {std::string_view("wOF2"), "font/woff2"},
    };
    for (const auto& [sig, type] : exact)
        if (startsWith(data, sig)) return type;
    // Like RIFF, this container names its content at offset 8, after a four-byte length, so the
    // prefix alone is not enough.
    if (data.size() >= 12 && startsWith(data, "FORM") && data.substr(8, 4) == "AIFF") return "audio/aiff";
    if (riff(data, "WAVE")) return "audio/wave";
    if (riff(data, "AVI ")) return "video/avi";
    if (riff(data, "WEBPVP")) return "image/webp";
    if (mp4(data)) return "video/mp4";
    // A byte order mark for UTF-16 (either order) or UTF-8 settles it as text before the scan,
    // which would reject the NUL bytes common in UTF-16.
    if (startsWith(data, "\xFE\xFF") || startsWith(data, "\xFF\xFE") || startsWith(data, "\xEF\xBB\xBF"))
        return "text/plain";
    // Text unless a binary data byte occurs.
    for (char c : data) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the "<= 0x08" test,
        // turning UTF-8 text into binary.
        auto u = static_cast<unsigned char>(c);
        // Tab, line feed, form feed, carriage return and escape (0x1B) fall between these ranges
        // and count as text.
        if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain";
}

std::string qwenASRAudioMediaType(std::string_view partContentType, std::string_view fileName, std::string_view audio) {
    auto own = toolkit::trimSpace(partContentType);
    // "application/octet-stream" says nothing about the audio, so it is treated like an absent
    // type. A type that does not parse also falls through to the file name.
    if (!own.empty() && own != "application/octet-stream")
        if (auto m = parseMediaType(own)) return m->type;
    // Both separators are cut off so that a dot in a folder name is not taken for an extension:
    // "a.b/clip" leaves "clip", which has none.
    auto slash = fileName.find_last_of("/\\");
    auto base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    // The last dot counts: "talk.v2.MP3" yields ".MP3" and so "audio/mpeg".
    if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
        std::string byExt = mediaTypeByExtension(base.substr(dot));
        if (!byExt.empty())
            if (auto m = parseMediaType(byExt)) return m->type;
    }
    auto sniffed = parseMediaType(sniffContentType(audio));
    return sniffed ? sniffed->type : "application/octet-stream";
}

// Reads the form in one pass. A repeated text field or file overwrites the earlier one, while
// repeated asr_options are merged. Fields with other names are ignored, but still have to respect
// the field size limit.
QwenASRMultipartRequest parseQwenASRMultipartRequest(std::string_view body, std::string_view contentType) {
    auto bad = [](const std::string& m) { return dv::Error(m, 400); };
    MultipartReader reader(body, multipartBoundary(contentType, 400));
    QwenASRMultipartRequest req;
    MultipartPart part;
    while (true) {
        auto next = reader.next(part);
        if (next == MultipartReader::Next::Malformed) throw bad(kMultipartInvalid);
        if (next == MultipartReader::Next::End) break;
        std::string name = part.formName();
        if (name == "file") {
            if (part.content.size() > kTranscriptionMaxFileBytes) throw bad(kFileTooLarge);
            // The request holds its own copy of the audio, and the sniffing on the next line reads
            // that copy.
            req.audio = std::string(part.content);
            req.audioMediaType = qwenASRAudioMediaType(part.header("Content-Type"), part.fileName(), req.audio);
            continue;
        }
        // Reached only by parts other than the file, which has its own, larger limit and has
        // already continued the loop.
        if (part.content.size() > kTranscriptionMaxFieldBytes) throw bad("表单字段 " + name + " 过长");
        std::string_view value = part.content;
        if (name == "model") {
            req.model = std::string(toolkit::trimSpace(value));
        } else if (name == "language") {
            req.language = std::string(toolkit::trimSpace(value));
        } else if (name == "enable_itn") {
            auto b = parseBool(value);
            if (!b) throw bad("enable_itn 必须是布尔值");
            req.enableITN = b;
        } else if (name == "asr_options") {
            json opts;
            // A JSON null is accepted and means no options; arrays, strings and numbers are
            // refused.
            if (!http::parseJson(value, opts) || !(opts.is_object() || opts.is_null()))
                throw bad("asr_options 必须是 JSON 对象");
            if (opts.is_null()) continue;
            // Merging is by top-level key and the later part wins: {"a":1} followed by
            // {"a":2,"b":3} gives {"a":2,"b":3}.
            if (!req.asrOptions) req.asrOptions = json::object();
            for (auto it = opts.begin(); it != opts.end(); ++it) (*req.asrOptions)[it.key()] = it.value();
        } else if (name == "stream") {
            auto b = parseBool(value);
            if (!b) throw bad("stream 必须是布尔值");
            // An explicit false is accepted and needs no storing, because the chat request is
            // built with "stream" false anyway.
            if (*b) throw bad("Qwen ASR 暂不支持通过 audio/transcriptions 流式返回");
        } else if (name == "response_format") {
            req.responseFormat = std::string(toolkit::trimSpace(value));
        }
    }
    // The model was trimmed, so one made of blanks is refused here just like an absent one.
    if (req.model.empty()) throw bad("请求体缺少 model 字段");
    if (req.audio.empty()) throw bad("请求体缺少有效的 file 字段");
    return req;
}

bool isQwenTranscriptionTarget(std::string_view path, std::string_view providerProtocol) {
    if (path != kTranscriptionPath) return false;
    // The protocol is compared without regard to case or surrounding blanks; the path has to match
    // exactly.
    std::string p = toolkit::asciiLower(toolkit::trimSpace(providerProtocol));
    return p == "qwen" || p == "dashscope";
}

// Builds the chat body from the parsed form. The returned responseFormat must be kept until the
// answer arrives and passed to adaptQwenTranscriptionResponse.
AdaptedRequest adaptQwenTranscriptionRequest(std::string_view body, std::string_view contentType) {
    auto req = parseQwenASRMultipartRequest(body, contentType);
    std::string format = toolkit::asciiLower(toolkit::trimSpace(req.responseFormat));
    if (format.empty()) format = "json";
    if (format != "json" && format != "text")
        throw dv::Error("Qwen ASR 不支持 response_format=" + format + "，仅支持 json 或 text", 400);
    json options = req.asrOptions ? *req.asrOptions : json::object();
    // The dedicated form fields are written over asr_options: {"language":"en"} together with a
    // language field of "zh" sends "zh".
    if (!req.language.empty()) options["language"] = req.language;
    if (req.enableITN) options["enable_itn"] = *req.enableITN;
    // Base64 turns three bytes into four characters, so a file at the limit of 26214400 bytes
    // becomes 34952536 characters in the body.
    json audio = {{"data", "data:" + req.audioMediaType + ";base64," + toolkit::base64StdEncode(req.audio)}};
    // json::array is spelled out because nlohmann reads a plain brace list of string-led pairs as
    // an object. "stream" is false since the response adapter needs one complete JSON document.
    json chat = {{"model", req.model},
                 {"messages", json::array({{{"role", "user"},
                                            {"content", json::array({{{"type", "input_audio"}, {"input_audio", audio}}})}}})},
                 {"stream", false}};
    if (!options.empty()) chat["asr_options"] = std::move(options);
    return {"/chat/completions", marshalJson(chat), "application/json", format};
}

// Null content or an empty string is a valid, empty transcript. An array must hold at least one
// non-empty text part, otherwise it is a 502; parts are joined without a separator, so "Hel" and
// "lo" give "Hello".
std::string qwenASRResponseText(const json& content) {
    const char* missing = "Qwen ASR 响应缺少文本内容";
    if (content.is_null()) return {};
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) throw dv::Error(missing, 502);
    std::string out;
    bool any = false;
    for (const auto& p : content) {
        if (!p.is_object()) continue;
        auto type = p.find("type");
        auto text = p.find("text");
        // The end checks come first, as an iterator at the end must not be dereferenced.
        if (type == p.end() || !type->is_string() || *type != "text") continue;
        if (text == p.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
        out += text->get<std::string>();
        any = true;
    }
    if (!any) throw dv::Error(missing, 502);
    return out;
}

AdaptedResponse adaptQwenTranscriptionResponse(std::string_view body, const llm::Headers& headers,
                                               std::string_view responseFormat) {
    const char* invalid = "Qwen ASR 返回了无效的聊天响应";
    json answer;
    if (!http::parseJson(body, answer) || !answer.is_object()) throw dv::Error(invalid, 502);
    auto choices = answer.find("choices");
    // Only the first choice is used, so it has to exist and be an object before it is indexed.
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        throw dv::Error(invalid, 502);
    const json& choice = (*choices)[0];
    auto message = choice.find("message");
    if (message != choice.end() && !message->is_object() && !message->is_null()) throw dv::Error(invalid, 502);
    // An absent or null message is reported as lacking text, whereas one of another kind was
    // refused above as an invalid answer. The contains test is needed because operator[] on a
    // const json requires the key to exist.
    if (message == choice.end() || !message->is_object() || !message->contains("content"))
        throw dv::Error("Qwen ASR 响应缺少文本内容", 502);
    std::string text = qwenASRResponseText((*message)["content"]);

    AdaptedResponse out;
    bool plain = responseFormat == "text";
    for (const auto& h : headers) {
        // Both headers describe the upstream body, which is replaced here; a stale length would no
        // longer fit the new one. The other headers are passed on in order.
        if (http::iequals(h.name, "Content-Length") || http::iequals(h.name, "Content-Type")) continue;
        out.headers.push_back(h);
    }
    out.headers.push_back({"Content-Type", plain ? "text/plain; charset=utf-8" : "application/json"});
    if (plain) {
        out.body = std::move(text);
    } else {
        // "usage" goes back as the upstream wrote it (numbers keep their digits).
        out.body = "{\"text\":" + marshalJson(text);
        auto members = rawJsonMembers(body);
        // An absent or null usage is left out, giving {"text":"hi"} rather than a null member.
        if (auto usage = members.find("usage"); usage != members.end() && usage->second != "null") {
            out.body += ",\"usage\":";
            appendCompactJson(out.body, usage->second);
        }
        out.body += '}';
    }
    return out;
}

}  // namespace dv::ai
