/*
 * Measures, trims, cuts, repairs and splits text, mostly as views into the caller's bytes.
 * decodeUtf8 is the step under the character walks: when it returns 0, counting and prefixing
 * advance one byte as one character, while toValidUtf8 replaces the whole bad run. Returned views
 * must not outlive the text they were given or, for clipUtf8, the scratch string.
 */
#include "toolkit/strings.h"

#include <algorithm>

namespace dv::toolkit {

// Needs i < s.size(). The lead byte gives the length and top bits, and each further byte adds six:
// E2 82 AC goes 0x2, 0x82, 0x20AC. cp may be overwritten even when the result is 0.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 yields 0, below its minimum of 0x80), values past U+10FFFF and
    // UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

namespace {

// Unicode's White_Space property.
bool isSpaceRune(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        size_t n = decodeUtf8(text, start, cp);
        if (n == 0 || !isSpaceRune(cp)) break;
        start += n;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        size_t k = end - 1;
        while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        char32_t cp;
        size_t n = decodeUtf8(text, k, cp);
        // k + n != end catches a stray continuation byte: for a space followed by 0x80, k lands on
        // the space, whose length 1 stops short of end, so trimming ends.
        if (n == 0 || k + n != end || !isSpaceRune(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

size_t utf8Length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        char32_t cp;
        size_t n = decodeUtf8(text, i, cp);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string toValidUtf8(std::string_view text) {
    // Plain ASCII, the common case, is valid as it is.
    if (isAscii(text))
        return std::string(text);
    std::string valid;
    valid.reserve(text.size());
    bool inBad = false;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t len = decodeUtf8(text, i, cp);
        if (len == 0) {
            // Only the first byte of a bad run writes U+FFFD: 61 FF FE 62 becomes "a", one U+FFFD,
            // "b". One bad byte can thus grow to three.
            if (!inBad) valid += "\xEF\xBF\xBD";
            inBad = true;
            ++i;
            continue;
        }
        inBad = false;
        valid.append(text.substr(i, len));
        i += len;
    }
    return valid;
}

std::string_view utf8Prefix(std::string_view text, size_t maxChars) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < maxChars; ++count) {
        char32_t cp;
        size_t n = decodeUtf8(text, i, cp);
        i += n == 0 ? 1 : n;
    }
    return text.substr(0, i);
}

std::string_view clipUtf8(std::string_view text, size_t maxChars, std::string& scratch) {
    if (isAscii(text))
        return text.substr(0, maxChars);
    // Repairing must come before cutting, since a bad run shrinks to one character. FF FE 61
    // clipped to 2 keeps U+FFFD and "a"; cutting first would lose the "a".
    scratch = toValidUtf8(text);
    scratch.resize(utf8Prefix(scratch, maxChars).size());
    return scratch;
}

std::string_view utf8PrefixBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // sequence. For 61 E2 82 AC and 3 bytes, cut moves from 3 to 1, leaving "a".
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Empty pieces are kept: "a,,b," split at a comma gives "a", "", "b" and "", and an empty text
// gives one empty piece.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace dv::toolkit
