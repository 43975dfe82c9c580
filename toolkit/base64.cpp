/*
 * Encodes and decodes base64 with the standard or the URL alphabet, padded or not, through one
 * shared encoder and one shared decoder. The public functions only pick the alphabet and the
 * padding. Decoding looks each byte up in a reverse table built on first use, and input it cannot
 * accept throws an Error that names the byte offset.
 */
#include "toolkit/base64.h"

#include <array>

#include "core/error.h"

namespace dv::toolkit {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two characters, two give three, with the missing low bits zero: "f"
    // is 0x66, sextets 25 and 32, so "Zg".
    size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::array<int8_t, 256> table(const char* alphabet) {
    std::array<int8_t, 256> t;
    // -1 marks bytes outside the alphabet. That includes "=" and line breaks, so decode must test
    // for those before the lookup.
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
    return t;
}

[[noreturn]] void illegal(size_t at) { throw Error("illegal base64 data at input byte " + std::to_string(at)); }

std::string decode(std::string_view in, const std::array<int8_t, 256>& t, bool pad) {
    std::string out;
    out.reserve(in.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int have = 0;     // sextets in the current quantum
    size_t lastSextet = 0;
    size_t i = 0;
    for (; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\r' || c == '\n') continue;
        if (c == '=') break;
        int v = t[c];
        if (v < 0) illegal(i);
        lastSextet = i;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
            have = 0;
        }
    }
    if (i < in.size()) {  // padding
        // Padding can only complete two or three sextets, so "Z===" fails at byte 1.
        if (!pad || have < 2) illegal(i);
        size_t need = 4 - have, seen = 0;
        for (; i < in.size() && seen < need; ++i) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (c == '\r' || c == '\n') continue;
            if (c != '=') illegal(i);
            ++seen;
        }
        if (seen < need) illegal(in.size());
        // Only line breaks may follow the padding; "Zg==Zg==" fails at byte 4.
        for (; i < in.size(); ++i)
            if (in[i] != '\r' && in[i] != '\n') illegal(i);
    } else if (have > 0) {
        // The padded form must end on a full group. The raw form may stop after two or three
        // sextets, but a single one holds six bits, less than a byte.
        if (pad || have == 1) illegal(pad ? in.size() : lastSextet);
    }
    // Two sextets hold 12 bits and three hold 18; the shifts drop the spare low 4 or 2 bits
    // without looking at them.
    if (have == 2) {
        out += static_cast<char>((acc >> 4) & 0xff);
    } else if (have == 3) {
        out += static_cast<char>((acc >> 10) & 0xff);
        out += static_cast<char>((acc >> 2) & 0xff);
    }
    return out;
}

const std::array<int8_t, 256>& stdTable() {
    static const auto t = table(kStd);
    return t;
}
const std::array<int8_t, 256>& urlTable() {
    static const auto t = table(kUrl);
    return t;
}
}  // namespace

std::string base64StdEncode(std::string_view b) { return encode(b, kStd, true); }
std::string base64RawStdEncode(std::string_view b) { return encode(b, kStd, false); }
std::string base64UrlEncode(std::string_view b) { return encode(b, kUrl, true); }
std::string base64RawUrlEncode(std::string_view b) { return encode(b, kUrl, false); }

std::string base64StdDecode(std::string_view s) { return decode(s, stdTable(), true); }
std::string base64RawStdDecode(std::string_view s) { return decode(s, stdTable(), false); }
std::string base64UrlDecode(std::string_view s) { return decode(s, urlTable(), true); }
std::string base64RawUrlDecode(std::string_view s) { return decode(s, urlTable(), false); }

}  // namespace dv::toolkit
