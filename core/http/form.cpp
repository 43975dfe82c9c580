/*
 * Decodes request bodies that are not JSON, and the URL escapes they share with query strings.
 * Form holds what a body yielded, plain fields apart from uploaded files, and its lookups scan
 * those lists from the front. parseUrlEncoded splits at the separators first and decodes the
 * pieces with percentDecode afterwards, while parseMultipart cuts the body at its boundary and
 * reads part headers through contentTypeParam. The parsers keep no state between calls and return
 * copies, so a result does not need the input buffer to stay alive. Bad escapes in urlencoded text
 * are tolerated, whereas a broken multipart body throws.
 */
#include "core/http/form.h"

#include "core/error.h"
#include "toolkit/strings.h"

namespace dv::http {

namespace {
// The -1 for a character that is no hex digit makes percentDecode refuse the whole text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string Form::value(std::string_view name) const {
    for (const auto& [k, v] : values)
        if (k == name) return v;
    return {};
}

std::vector<std::string> Form::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values)
        if (k == name) out.push_back(v);
    return out;
}

// The pointer leads into `files`, so it is valid only while the Form lives and that vector is
// unchanged. Null when no file came under that field.
const FormFile* Form::file(std::string_view name) const {
    for (const auto& f : files)
        if (f.field == name) return &f;
    return nullptr;
}

std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Two digits must follow: for "%4", i is 0 and i + 2 equals the size 2, so the text is
            // refused before anything past its end is read.
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(std::string_view in) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taking the bytes as unsigned keeps those above 127 positive, so the shift and mask stay
    // within `hex`: 0xE9 gives 14 and 9, hence "%E9".
    for (unsigned char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseUrlEncoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // Doubled or trailing separators yield no pair: "a=1&&b" gives ("a", "1") and ("b", "").
        if (part.empty()) continue;
        auto eq = part.find('=');
        auto rawKey = part.substr(0, eq);
        auto rawValue = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        // Decoding follows the split, so an escaped "&" or "=" stays part of its key or value.
        // Each half falls back to its raw text on its own: "a+b=%zz" gives the key "a b" and the
        // value "%zz".
        auto key = percentDecode(rawKey, true);
        auto value = percentDecode(rawValue, true);
        out.emplace_back(key ? *key : std::string(rawKey), value ? *value : std::string(rawValue));
    }
    return out;
}

std::string mediaType(std::string_view contentType) {
    return toolkit::asciiLower(toolkit::trimChars(contentType.substr(0, contentType.find(';')), " \t"));
}

std::optional<std::string> contentTypeParam(std::string_view contentType, std::string_view name) {
    auto semi = contentType.find(';');
    while (semi != std::string_view::npos) {
        contentType.remove_prefix(semi + 1);
        // A quoted value may hold a semicolon.
        std::size_t end = 0;
        bool quoted = false;
        for (; end < contentType.size(); ++end) {
            if (contentType[end] == '"') quoted = !quoted;
            if (contentType[end] == ';' && !quoted) break;
        }
        auto part = toolkit::trimChars(contentType.substr(0, end), " \t");
        // Set before the `continue`s below, so that skipping a parameter still moves on to the
        // next separator, or ends the loop at the end of the text.
        semi = end < contentType.size() ? end : std::string_view::npos;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (!iequals(toolkit::trimChars(part.substr(0, eq), " \t"), name)) continue;
        auto value = toolkit::trimChars(part.substr(eq + 1), " \t");
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string out;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // A backslash gives way to the character it escapes. One standing right before the
                // closing quote is kept, since skipping it would copy that quote into the result.
                if (value[i] == '\\' && i + 2 < value.size()) ++i;
                out.push_back(value[i]);
            }
            return out;
        }
        return std::string(value);
    }
    return std::nullopt;
}

Form parseMultipart(std::string_view body, std::string_view boundary) {
    const Error bad("multipart 请求体格式无效", 400);
    if (boundary.empty() || boundary.size() > 200) throw bad;
    const std::string delimiter = "--" + std::string(boundary);
    Form form;
    // Whatever precedes the first delimiter is skipped.
    auto pos = body.find(delimiter);
    if (pos == std::string_view::npos) throw bad;
    pos += delimiter.size();
    while (true) {
        if (body.substr(pos, 2) == "--") return form;  // closing delimiter
        // Rest of the delimiter line (transport padding allowed).
        auto eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) throw bad;
        pos = eol + 2;
        auto headersEnd = body.find("\r\n\r\n", pos);
        std::string_view headerBlock;
        if (body.substr(pos, 2) == "\r\n") {
            headerBlock = {};
            // A part without headers has one line break where the others have two. Stepping back
            // over the break that ended the delimiter line makes the + 4 below land right after
            // the blank line.
            headersEnd = pos - 2;
        } else {
            if (headersEnd == std::string_view::npos) throw bad;
            headerBlock = body.substr(pos, headersEnd - pos);
        }
        auto dataStart = headersEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so the data ends ahead of
        // it, and line breaks inside an upload are kept.
        auto next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string_view::npos) throw bad;
        std::string_view data = body.substr(dataStart, next - dataStart);

        std::string name, filename, type;
        bool hasFilename = false;
        while (!headerBlock.empty()) {
            auto lineEnd = headerBlock.find("\r\n");
            auto line = headerBlock.substr(0, lineEnd);
            headerBlock = lineEnd == std::string_view::npos ? std::string_view{} : headerBlock.substr(lineEnd + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            auto hname = toolkit::trimChars(line.substr(0, colon), " \t");
            auto hvalue = toolkit::trimChars(line.substr(colon + 1), " \t");
            if (iequals(hname, "Content-Disposition")) {
                if (auto n = contentTypeParam(hvalue, "name")) name = *n;
                if (auto f = contentTypeParam(hvalue, "filename")) {
                    filename = *f;
                    hasFilename = true;
                }
            } else if (iequals(hname, "Content-Type")) {
                type = std::string(hvalue);
            }
        }
        // The presence of a filename, even an empty one, makes the part a file. A part with
        // neither filename nor name is dropped.
        if (hasFilename) {
            form.files.push_back({std::move(name), std::move(filename), type.empty() ? "application/octet-stream" : type,
                                  std::string(data)});
        } else if (!name.empty()) {
            form.values.emplace_back(std::move(name), std::string(data));
        }
        // Leaves `pos` right behind the delimiter just found, where the loop looks for the closing
        // "--" or the end of the line; the 2 is the line break.
        pos = next + 2 + delimiter.size();
    }
}

}  // namespace dv::http
