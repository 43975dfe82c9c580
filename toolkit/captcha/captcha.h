#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dv::captcha {

// 8-bit non-premultiplied colour.
struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// Drawing options; a field left at zero takes the default noted beside it.
struct Options {
    std::string charPreset;   // "2356789abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ"
    int length = 0;           // 6
    int width = 0;            // 240
    int height = 0;           // 80
    int curve = 0;            // no default: 0 draws no curve
    Rgba backgroundColor{};   // fully transparent
    double fontDPI = 0;       // 72
    double fontScale = 0;     // 1
};

extern const char* const kDefaultCharPreset;

// Source of the random draws. Production captchas take their text from the
// system's cryptographic source; tests seed a deterministic one.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual uint64_t next() = 0;
    // Uniform in 0..n-1; n must be positive.
    int intn(int n);
    // Uniform in [0, 1).
    double real();
};

// Deterministic generator (xoshiro256**), the same sequence on every platform.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(uint64_t seed);
    uint64_t next() override;

private:
    uint64_t s_[4];
};

// OpenSSL's CSPRNG.
class SecureRandom final : public RandomSource {
public:
    uint64_t next() override;
};

// One drawn captcha: its text and its RGBA pixels, row by row.
struct Data {
    std::string text;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4

    Rgba at(int x, int y) const;
    // PNG file bytes.
    std::vector<uint8_t> binaryEncoding() const;
    // "data:image/png;base64," + standard Base64 of the PNG.
    std::string encodeB64string() const;
};

// Draws a captcha: the text from `textRandom`, every drawing choice from
// `drawRandom`. Throws dv::Error when a glyph cannot be drawn or the options
// are too small to draw on.
Data New(const Options& options, RandomSource& textRandom, RandomSource& drawRandom);
// Production form: text from the CSPRNG, drawing from a generator seeded
// from it for this captcha alone.
Data New(const Options& options);

}  // namespace dv::captcha
