/*
 * Parses header values with parameters, walks a multipart body part by part and writes such a body
 * back. The first MultipartReader::next() skips the preamble; each part then takes its header
 * fields and its content up to the next delimiter, and pos_ is left just behind that for the
 * following call. A part's content is a view into the body given to the reader, so that body has
 * to stay alive while parts are in use. formName() and fileName() run parseMediaType over
 * Content-Disposition and rely on it accepting a type without a slash.
 */
#include "app/ai/service/relay/gateway_multipart.h"

#include "core/http/form.h"
#include "toolkit/crypto.h"
#include "toolkit/strings.h"

namespace dv::ai {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Printable ASCII except the separators listed; a space, a control character or a byte from 0x7f
// up ends a token.
bool isTokenChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

size_t tokenLength(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    return n;
}

// A token or a quoted string at the start of `s`; advances past it.
std::optional<std::string> consumeValue(std::string_view& s) {
    // On failure s is left as it was; it moves only once a whole value has been read.
    if (s.empty()) return std::nullopt;
    if (s.front() != '"') {
        size_t n = tokenLength(s);
        if (n == 0) return std::nullopt;
        std::string v(s.substr(0, n));
        s.remove_prefix(n);
        return v;
    }
    std::string v;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return v;
        }
        // A backslash in a quoted value stands for the character after it: "a\"b" gives a"b.
        if (c == '\\' && i + 1 < s.size()) c = s[++i];
        v += c;
    }
    return std::nullopt;  // unterminated
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
    MediaType out;
    auto semi = text.find(';');
    std::string_view base = toolkit::trimChars(text.substr(0, semi), " \t\r\n");
    size_t n = tokenLength(base);
    if (n == 0) return std::nullopt;
    // Accepts a bare token such as form-data, or token/token with nothing behind it; "text/" and
    // "text/plain/x" give nothing.
    if (n < base.size()) {
        if (base[n] != '/') return std::nullopt;
        size_t m = tokenLength(base.substr(n + 1));
        if (m == 0 || n + 1 + m != base.size()) return std::nullopt;
    }
    out.type = toolkit::asciiLower(base);
    if (semi == std::string_view::npos) return out;
    std::string_view rest = text.substr(semi);
    // Each round takes one ";name=value" with white space allowed around the pieces. For
    // form-data; name="model" the single round stores model under name.
    while (true) {
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        if (rest.front() != ';') return std::nullopt;
        rest.remove_prefix(1);
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;  // a trailing ";" is allowed
        size_t k = tokenLength(rest);
        if (k == 0) return std::nullopt;
        std::string key = toolkit::asciiLower(rest.substr(0, k));
        rest.remove_prefix(k);
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest.remove_prefix(1);
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        auto value = consumeValue(rest);
        if (!value) return std::nullopt;
        if (!out.params.emplace(std::move(key), std::move(*value)).second) return std::nullopt;  // duplicate
    }
    return out;
}

std::string MultipartPart::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (http::iequals(k, name)) return v;
    return {};
}

std::string MultipartPart::formName() const {
    // A part without this header hands "" to the parser, which gives nothing, so the name comes
    // out empty too.
    auto d = parseMediaType(header("Content-Disposition"));
    if (!d || d->type != "form-data") return {};
    return d->param("name");
}

std::string MultipartPart::fileName() const {
    auto d = parseMediaType(header("Content-Disposition"));
    return d ? d->param("filename") : std::string();
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), dash_("--" + std::move(boundary)) {}

MultipartReader::Next MultipartReader::next(MultipartPart& part) {
    if (done_) return Next::End;
    // Ends the reading for good: calls after Malformed return End, so a caller has to act on
    // Malformed when it comes.
    auto fail = [&] {
        done_ = true;
        return Next::Malformed;
    };
    // A delimiter line: dash_ then optional padding then the line end, or the
    // closing dash_ "--".
    auto delimiterAt = [&](size_t at, size_t& after, bool& closing) {
        // compare() clips at the end of the body, so a delimiter that is cut short simply does not
        // match.
        if (body_.compare(at, dash_.size(), dash_) != 0) return false;
        size_t p = at + dash_.size();
        if (body_.compare(p, 2, "--") == 0) {
            closing = true;
            after = p + 2;
            return true;
        }
        while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;
        if (body_.compare(p, 2, "\r\n") == 0) {
            closing = false;
            after = p + 2;
            // Only the first delimiter sets nl_; the content search below then expects that line
            // end in front of the later ones.
            if (!started_) nl_ = "\r\n";
            return true;
        }
        if (p < body_.size() && body_[p] == '\n') {
            closing = false;
            after = p + 1;
            if (!started_) nl_ = "\n";
            return true;
        }
        return false;
    };

    bool closing = false;
    size_t after = 0;
    if (!started_) {
        // Skip the preamble, line by line, up to the first delimiter.
        size_t line = 0;
        // line stays at the start of a line, so boundary text in the middle of a preamble line
        // does not count. A body without a delimiter is malformed.
        while (true) {
            if (line >= body_.size()) return fail();
            if (delimiterAt(line, after, closing)) break;
            size_t eol = body_.find('\n', line);
            if (eol == std::string_view::npos) return fail();
            line = eol + 1;
        }
        started_ = true;
        // A closing delimiter in first place means a form with no parts.
        if (closing) {
            done_ = true;
            return Next::End;
        }
        pos_ = after;
    }

    // Header fields up to an empty line.
    part = MultipartPart{};
    while (true) {
        size_t eol = body_.find('\n', pos_);
        if (eol == std::string_view::npos) return fail();
        std::string_view line = body_.substr(pos_, eol - pos_);
        // Header lines may end in \r\n or \n, whatever nl_ is.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = eol + 1;
        if (line.empty()) break;
        // A line that begins with white space continues the field before it and is joined to it by
        // one space.
        if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
            part.headers.back().second += " ";
            part.headers.back().second += toolkit::trimChars(line, " \t\r\n");
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail();
        part.headers.emplace_back(std::string(toolkit::trimChars(line.substr(0, colon), " \t\r\n")), std::string(toolkit::trimChars(line.substr(colon + 1), " \t\r\n")));
    }

    // Content up to the next delimiter that stands on its own line.
    std::string nlDash = std::string(nl_) + dash_;
    size_t search = pos_;
    while (true) {
        size_t at = body_.find(nlDash, search);
        if (at == std::string_view::npos) {
            // The first part may start right at a delimiter with no content.
            return fail();
        }
        if (delimiterAt(at + nl_.size(), after, closing)) {
            part.content = body_.substr(pos_, at - pos_);
            pos_ = after;
            // The last part is still delivered; End follows on the next call.
            if (closing) done_ = true;
            return Next::Part;
        }
        // The text matched but was no delimiter line, as --Bx is not for boundary B. It stays part
        // of the content, and the search resumes one byte further on.
        search = at + 1;
    }
}

std::string newMultipartBoundary() { return toolkit::toHex(toolkit::randomBytes(30)); }

std::string writeMultipart(const std::string& boundary, const std::vector<MultipartPart>& parts,
                           const std::vector<std::string_view>& contents) {
    // contents must have at least as many entries as parts; the content member of the parts is not
    // read. Lines are ended with \r\n even if the parts came from a body that used \n.
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        out += i == 0 ? "--" : "\r\n--";
        out += boundary;
        out += "\r\n";
        for (const auto& [k, v] : parts[i].headers) {
            out += k;
            out += ": ";
            out += v;
            out += "\r\n";
        }
        out += "\r\n";
        out += contents[i];
    }
    // Without parts there is no line to end first, so the output is the closing delimiter alone.
    out += parts.empty() ? "--" : "\r\n--";
    out += boundary;
    out += "--\r\n";
    return out;
}

}  // namespace dv::ai
