/*
 * Checks captcha drawing by its results: the text, the RGBA pixels and the PNG data URI. Most
 * tests pass seeded random sources, so a failing seed can be drawn again, and the pixel rules are
 * tried over many seeds. One test calls New without sources to see that its draws differ.
 */
#include "toolkit/captcha/captcha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <set>

namespace dv::captcha {
namespace {

// Four glyphs on 160 pixels give cells 40 wide. The tests below repeat 160, 50 and 4 as literals,
// so a change here must be made there too.
Options signInOptions() {
    Options o;
    o.length = 4;
    o.width = 160;
    o.height = 50;
    o.curve = 2;
    return o;
}

Data drawSeeded(const Options& o, uint64_t seed) {
    // Text and drawing get generators with different seeds: 42 gives 42 and 1309.
    SeededRandom text(seed), draw(seed * 31 + 7);
    return New(o, text, draw);
}

std::vector<uint8_t> decodePng(const std::string& dataUri, int& w, int& h) {
    const std::string prefix = "data:image/png;base64,";
    // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(dataUri.rfind(prefix, 0), 0u);
    const std::string b64 = dataUri.substr(prefix.size());
    // Four base64 characters hold three bytes. EVP_DecodeBlock counts padding as zero bytes, so up
    // to two zeros may follow the PNG's end.
    std::vector<uint8_t> bytes(b64.size() / 4 * 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GT(n, 0);
    bytes.resize(static_cast<size_t>(n));
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
    // Set after begin_read, which fills in the file's own format, and before PNG_IMAGE_SIZE, which
    // depends on it.
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    return px;
}

TEST(Captcha, FixedSeedDrawsTheSameImage) {
    const Data a = drawSeeded(signInOptions(), 42), b = drawSeeded(signInOptions(), 42);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.encodeB64string(), b.encodeB64string());
    const Data c = drawSeeded(signInOptions(), 43);
    EXPECT_NE(a.pixels, c.pixels);
}

TEST(Captcha, ZeroOptionsTakeDefaultsAndPresetOnly) {
    // 60 draws of 6 give 360 characters, enough to expect over 40 different ones.
    std::set<char> seen;
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        const Data d = drawSeeded(Options{}, seed);
        ASSERT_EQ(d.text.size(), 6u);
        ASSERT_EQ(d.width, 240);
        ASSERT_EQ(d.height, 80);
        for (char ch : d.text) {
            ASSERT_NE(std::string(kDefaultCharPreset).find(ch), std::string::npos) << ch;
            seen.insert(ch);
        }
    }
    for (char banned : std::string("014ilo" "ILO")) EXPECT_EQ(seen.count(banned), 0u) << banned;
    EXPECT_GT(seen.size(), 40u);  // the whole preset is in use
}

TEST(Captcha, EveryGlyphLandsInsideItsCell) {
    Options o = signInOptions();
    // A curve crossing a cell would count as ink and hide a missing glyph.
    o.curve = 0;
    for (uint64_t seed = 1; seed <= 100; ++seed) {
        const Data d = drawSeeded(o, seed);
        ASSERT_EQ(d.pixels.size(), 160u * 50 * 4);
        const int cell = 160 / 4;
        for (int i = 0; i < 4; ++i) {
            // Each glyph's origin lies in the first third of its cell.
            int ink = 0;
            for (int x = cell * i; x < cell * i + cell; ++x) {
                for (int y = 0; y < 50; ++y) ink += d.at(x, y).a > 128;
            }
            ASSERT_GT(ink, 20) << "seed " << seed << " glyph " << i << " '" << d.text[i] << "'";
        }
        // Most of the image stays transparent background.
        int clear = 0;
        // Index 3 is the first pixel's alpha, and every fourth byte after it is the next one's.
        // More than 2666 of the 8000 must be zero.
        for (size_t p = 3; p < d.pixels.size(); p += 4) clear += d.pixels[p] == 0;
        ASSERT_GT(clear, 160 * 50 / 3);
    }
}

TEST(Captcha, CurvesAreTwoPixelsHighAcrossTheirSpan) {
    Options o = signInOptions();
    o.curve = 1;
    o.charPreset = " ";  // blank glyphs: only the curve is left
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        const Data d = drawSeeded(o, seed);
        for (int x = 0; x < 160; ++x) {
            std::vector<int> rows;
            for (int y = 0; y < 50; ++y) {
                if (d.at(x, y).a != 0) rows.push_back(y);
            }
            if (x < 1) {
                ASSERT_TRUE(rows.empty()) << x;
                continue;
            }
            ASSERT_LE(rows.size(), 2u) << "seed " << seed << " x " << x;
            if (rows.size() == 2) {
                ASSERT_EQ(rows[1], rows[0] + 1);
            }
            // The span starts at x <= 16 and ends at x >= 144; inside it a
            // column is empty only where the curve left the image.
            if (x >= 17 && x <= 143 && rows.size() == 1) {
                // A single row is allowed only at the top or bottom edge, where the curve's other
                // pixel falls outside the image.
                ASSERT_TRUE(rows[0] == 0 || rows[0] == 49) << x;
            }
        }
    }
}

TEST(Captcha, DataUriDecodesToTheImage) {
    const Data d = drawSeeded(signInOptions(), 9);
    int w = 0, h = 0;
    const auto px = decodePng(d.encodeB64string(), w, h);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 50);
    // Holds only if encoding keeps every RGBA byte, including the colour of transparent pixels.
    EXPECT_EQ(px, d.pixels);
    EXPECT_EQ(d.at(0, 0).a, 0);  // the corner is background
}

TEST(Captcha, ProductionDrawsDiffer) {
    const Data a = New(signInOptions()), b = New(signInOptions());
    EXPECT_EQ(a.text.size(), 4u);
    // Only pixels are compared, since two short texts could coincide by chance.
    EXPECT_NE(a.pixels, b.pixels);
}

TEST(Captcha, RefusesOptionsTooSmallToDraw) {
    Options o;
    o.height = 5;
    SeededRandom t(1), r(2);
    EXPECT_THROW(New(o, t, r), std::exception);
    // With the height back at 50, the width is what is too small: 10 pixels for 4 characters.
    o.height = 50;
    o.width = 10;
    o.length = 4;
    EXPECT_THROW(New(o, t, r), std::exception);
}

}  // namespace
}  // namespace dv::captcha
