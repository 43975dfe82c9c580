/*
 * Turns JSON text into parser events in a single pass, and sends each event to the hooks of a
 * derived reader, into a nlohmann tree built for one container, or nowhere while a container is
 * skipped. scan() keeps the grammar and the stack of open brackets; the event functions keep
 * frames_, treeDepth_ and skipDepth_, and no more than one of the two depths is above zero at a
 * time. A false from an event or hook ends the scan at once, so what the hooks gathered until then
 * is partial. Skipped text is still checked in full, since the grammar runs before the events
 * decide to ignore it.
 */
#include "toolkit/json_scan.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "toolkit/strings.h"

namespace dv::toolkit {

using nlohmann::json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at `i`, or -1.
int32_t hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        int d = hexDigit(s[k]);
        if (d < 0) return -1;
        // Shifts one hex digit in at a time: "00e9" ends as 0xE9, which is 233.
        v = v << 4 | d;
    }
    return v;
}

// Expects a code point that is no surrogate and no higher than 0x10FFFF; readString rules out the
// rest before it calls.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: the top four bits are 2, the middle six 0x02 and the low six
        // 0x2C.
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The string whose opening quote is at `i`, decoded into `out`; `i` ends
// past its closing quote. False where nlohmann's lexer refuses it too: a
// control character, a bad escape, a lone surrogate, invalid UTF-8.
bool readString(std::string_view s, size_t& i, std::string& out) {
    out.clear();
    ++i;
    while (i < s.size()) {
        // Plain ASCII is copied as one run; the loop stops at whatever needs a decision: a quote,
        // a backslash, a control character or a byte of 0x80 and above.
        size_t run = i;
        while (run < s.size()) {
            auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) return false;
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            char32_t cp;
            size_t len = decodeUtf8(s, i, cp);
            if (len == 0) return false;
            // The sequence is only validated, then copied byte for byte; the decoded `cp` is not
            // used.
            out.append(s.data() + i, len);
            i += len;
            continue;
        }
        if (i + 1 >= s.size()) return false;
        char e = s[i + 1];
        i += 2;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                int32_t cp = hex4(s, i);
                // Covers hex4's -1 and a low surrogate that has no high one before it.
                if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // `i` is now past the first four digits. Only the second backslash and the u
                    // are bounds-checked here, as hex4 checks its own four digits.
                    if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
                    int32_t low = hex4(s, i + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    i += 6;
                    // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, static_cast<uint32_t>(cp));
                break;
            }
            default: return false;
        }
    }
    return false;
}

// The same, with the text in `view`: straight from `s` when the string holds
// no escape (most do), else decoded into `buf`.
bool readString(std::string_view s, size_t& i, std::string& buf, std::string_view& view) {
    const size_t start = i + 1;
    for (size_t j = start; j < s.size();) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c == '"') {
            // This view points into `s`, so it lasts as long as the caller's text does.
            view = s.substr(start, j - start);
            i = j + 1;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++j;
            continue;
        }
        char32_t cp;
        size_t len = decodeUtf8(s, j, cp);
        if (len == 0) return false;
        j += len;
    }
    // `i` has not moved yet, so the decoding version starts again at the opening quote. A text
    // that ran out without a closing quote also comes here and fails there.
    if (!readString(s, i, buf)) return false;
    // Valid only until `buf` is filled again; scan() hands the view to an event before it reads
    // another string.
    view = buf;
    return true;
}

}  // namespace

// A strict reader of the JSON grammar that gives the events nlohmann's SAX
// parser would, with the same values (numbers read as its lexer reads them).
// Whatever it refuses, json::parse refuses too, or (a byte order mark, a
// locale whose decimal point is not ".") reads as the tree's decode will.
bool AnswerScan::scan(std::string_view s, size_t maxDepth) {
    // Room for the depths of the documents read here at once, not grown
    // a container at a time.
    frames_.clear();
    frames_.reserve(8);
    // The root frame stays at the bottom of the stack, so frames_.back() exists even before the
    // top container opens and after it closes.
    frames_.push_back({kRoot, false});
    builder_.reset();
    treeDepth_ = skipDepth_ = 0;
    std::string buf;
    std::string_view str;
    // Kept apart from frames_, because skipped containers and those built as trees get no frame
    // but their brackets must still match.
    std::vector<char> open;  // '{' or '[' of each container being read
    open.reserve(8);
    size_t i = 0;
    const size_t n = s.size();
    auto space = [&] {
        while (i < n && isSpace(s[i])) ++i;
    };
    // True where the grammar demands a key: after a `{` that is not closed at once, and after a
    // comma in an object. A trailing comma therefore fails, since `}` is no key and `]` no value.
    bool wantKey = false;
    while (true) {
        space();
        if (i >= n) return false;
        if (wantKey) {
            if (s[i] != '"' || !readString(s, i, buf, str) || !key(str)) return false;
            space();
            if (i >= n || s[i] != ':') return false;
            ++i;
            wantKey = false;
            continue;
        }
        // A value.
        const char c = s[i];
        bool opened = false;
        if (c == '{' || c == '[') {
            // `open` holds the containers around this one, so with a maxDepth of 2 the third
            // bracket of "[[[" is refused. An empty container counts as well.
            if (open.size() >= maxDepth) return false;
            ++i;
            // The size given is nlohmann's mark for a length not known in advance.
            if (!(c == '{' ? start_object(static_cast<size_t>(-1)) : start_array(static_cast<size_t>(-1)))) return false;
            space();
            const char close = c == '{' ? '}' : ']';
            // An empty container is closed here and never enters `open`, which is why a closing
            // bracket is otherwise accepted only after a value.
            if (i < n && s[i] == close) {
                ++i;
                if (!(c == '{' ? end_object() : end_array())) return false;
            } else {
                open.push_back(c);
                wantKey = c == '{';
                opened = true;
            }
        } else if (c == '"') {
            if (!readString(s, i, buf, str) || !string(str)) return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of
            // reading past it.
            if (s.substr(i, word.size()) != word) return false;
            i += word.size();
            if (!(c == 'n' ? null() : boolean(c == 't'))) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = i;
            const bool negative = c == '-';
            if (negative) ++i;
            if (i >= n || s[i] < '0' || s[i] > '9') return false;
            // A leading zero stands alone: in "01" the 1 is left over and then refused as no
            // separator.
            if (s[i] == '0') ++i;
            else
                while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
            // Digits of the integer part without the sign, by which number() chooses its quick
            // path.
            const size_t digits = i - start - (negative ? 1 : 0);
            bool integer = true;
            if (i < n && s[i] == '.') {
                integer = false;
                if (++i >= n || s[i] < '0' || s[i] > '9') return false;
                while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
            }
            if (i < n && (s[i] == 'e' || s[i] == 'E')) {
                integer = false;
                if (++i < n && (s[i] == '+' || s[i] == '-')) ++i;
                if (i >= n || s[i] < '0' || s[i] > '9') return false;
                while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
            }
            if (!number(s.substr(start, i - start), integer, negative, digits)) return false;
        } else {
            return false;
        }
        if (opened) continue;
        // After a value: the separators and the ends of containers.
        while (true) {
            space();
            // Once the top container has closed, only white space may follow it.
            if (open.empty()) return i == n;
            if (i >= n) return false;
            const char top = open.back();
            if (s[i] == ',') {
                ++i;
                wantKey = top == '{';
                break;
            }
            if (s[i] != (top == '{' ? '}' : ']')) return false;
            ++i;
            open.pop_back();
            if (!(top == '{' ? end_object() : end_array())) return false;
        }
    }
}

bool AnswerScan::number(std::string_view token, bool integer, bool negative, size_t digits) {
    // The largest 18-digit value, 999999999999999999, is below 2^63, so it also survives the
    // negation. "-42" gathers 42 and is passed on as -42.
    if (integer && digits <= 18) {  // no overflow possible
        uint64_t v = 0;
        for (char d : token.substr(negative ? 1 : 0)) v = v * 10 + static_cast<uint64_t>(d - '0');
        return negative ? number_integer(-static_cast<int64_t>(v)) : number_unsigned(v);
    }
    // As the lexer does: integers through strtoull / strtoll, floats (and
    // integers out of range) through strtod in the C locale's form.
    const std::string text(token);
    // strtoull and strtoll report overflow only through errno, so an older value must be cleared
    // first. 18446744073709551615 still fits; one more sets errno and falls through to strtod.
    errno = 0;
    if (integer && !negative) {
        unsigned long long x = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) return number_unsigned(x);
    } else if (integer) {
        long long x = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return number_integer(x);
    }
    // With another decimal point strtod would stop at the dot and read "1.5" as 1, so the scan
    // gives up instead.
    if (text.find('.') != std::string::npos && std::string_view(std::localeconv()->decimal_point) != ".") return false;
    const double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return false;  // the parser refuses it
    return number_float(d, text);
}

// Only the strings a hook or the tree takes are copied out of the text.
bool AnswerScan::string(std::string_view v) {
    if (skipDepth_ > 0) return true;
    if (treeDepth_ > 0) {
        text_.assign(v);
        return builder_->string(text_);
    }
    Frame& at = frames_.back();
    // A top value that is not a container is given up on, here and in scalarEvent.
    if (at.kind == kRoot) return false;
    bool ok = true;
    if (wanted(at)) {
        text_.assign(v);
        ok = text(at, text_);
    }
    // Runs for unwanted values too, so `index` remains the element's true position in its array.
    next();
    return ok;
}

bool AnswerScan::key(std::string_view name) {
    if (skipDepth_ > 0) return true;
    if (treeDepth_ > 0) {
        text_.assign(name);
        return builder_->key(text_);
    }
    Frame& at = frames_.back();
    // Stored even when negative: wanted() reads it to pass over the value that follows.
    at.member = member(at.kind, name);
    if (at.member < 0 || at.member == kUnchecked) return true;
    // `seen` has 32 bits for members 0 to 31. kUnchecked is 32 and has to return above, because a
    // shift that wide is undefined.
    const uint32_t bit = 1u << at.member;
    if (at.seen & bit) return false;
    at.seen |= bit;
    return true;
}

// Reached only outside a tree, as the inline event functions send values to the builder first.
// `value` is a temporary, so a hook that wants it later must copy it.
bool AnswerScan::scalarEvent(const json& value) {
    if (skipDepth_ > 0) return true;
    Frame& at = frames_.back();
    if (at.kind == kRoot) return false;
    bool ok = !wanted(at) || scalar(at, value);
    next();
    return ok;
}

bool AnswerScan::openEvent(bool object) {
    if (skipDepth_ > 0) {
        ++skipDepth_;
        return true;
    }
    if (treeDepth_ > 0) {
        ++treeDepth_;
        return object ? builder_->start_object(static_cast<size_t>(-1)) : builder_->start_array(static_cast<size_t>(-1));
    }
    const Frame& at = frames_.back();
    // wanted() is false for the root frame, so the top container is let through to open()
    // explicitly. An unwanted member's container is skipped without asking the hook.
    const int kind = at.kind == kRoot || wanted(at) ? open(at, object) : kSkip;
    if (kind == kStop) return false;
    if (kind == kSkip) {
        // No frame is pushed for a skipped or built container; the parent's stays on top and is
        // moved on when the container ends.
        skipDepth_ = 1;
        return true;
    }
    if (kind == kTree) {
        tree_ = json();
        // The builder writes into tree_ by reference, so tree_ must stay in place until the
        // builder is dropped.
        builder_.emplace(tree_, false);
        treeDepth_ = 1;
        return object ? builder_->start_object(static_cast<size_t>(-1)) : builder_->start_array(static_cast<size_t>(-1));
    }
    frames_.push_back({kind, object});
    return true;
}

bool AnswerScan::closeEvent(bool object) {
    if (skipDepth_ > 0) {
        // For a skipped {"b":[1]} the depth goes 1, 2, 1, 0, and only at 0 does the parent move on
        // to its next element.
        if (--skipDepth_ == 0) next();
        return true;
    }
    if (treeDepth_ > 0) {
        if (!(object ? builder_->end_object() : builder_->end_array())) return false;
        if (--treeDepth_ > 0) return true;
        // Dropped before the hook runs, since tree() gets tree_ as mutable and may empty it.
        builder_.reset();
        Frame& at = frames_.back();
        bool ok = tree(at, tree_);
        next();
        return ok;
    }
    // Copied because the pop destroys it. The pop comes first so that next() advances the parent
    // and not the container that just ended.
    Frame frame = frames_.back();
    frames_.pop_back();
    bool ok = close(frame);
    next();
    return ok;
}

}  // namespace dv::toolkit
