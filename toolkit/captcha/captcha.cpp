/*
 * Draws a random text and a picture of it, and packs the picture as a PNG or a data URI. New fills
 * in defaults, checks the sizes, picks the text, paints the background, then lays the curves and
 * finally the glyphs into one RGBA buffer through Canvas. Random draws are consumed in a fixed
 * order, so the same seeds and options repeat the same picture, and moving one draw alters what
 * the later ones receive. The font is shared by the whole process and used under its lock.
 */
#include "toolkit/captcha/captcha.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include "core/error.h"
#include "toolkit/base64.h"
#include "toolkit/captcha/font_data.h"
#include "toolkit/crypto.h"

namespace dv::captcha {

const char* const kDefaultCharPreset = "2356789abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ";

// Unsigned wraparound makes the threshold 2^64 mod n. For n = 10 that is 6, so draws of 0 to 5 are
// repeated and the number of values left is an exact multiple of 10.
int RandomSource::intn(int n) {
    const uint64_t un = static_cast<uint64_t>(n);
    // Reject the low values that would bias the modulo.
    const uint64_t threshold = (0 - un) % un;
    uint64_t r;
    do {
        r = next();
    } while (r < threshold);
    return static_cast<int>(r % un);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53 and
// never 1.
double RandomSource::real() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

namespace {
// Advances x in place, so repeated calls on one variable give successive values.
uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
// k must be 1 to 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRandom::SeededRandom(uint64_t seed) {
    // The four words come from different x through a one-to-one mix, so they cannot all be zero, a
    // state that next() would never leave.
    for (auto& s : s_) s = splitmix(seed);
}

uint64_t SeededRandom::next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Taken before s_[1] changes; the xors below use each other's results, so their order is part
    // of the sequence.
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

uint64_t SecureRandom::next() {
    const std::string b = toolkit::randomBytes(sizeof(uint64_t));
    uint64_t v = 0;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}

namespace {

// Colour by hue, saturation and value in 0..1; channels truncate to 8 bits.
Rgba hsva(double h, double s, double v, uint8_t a) {
    const double h6 = h * 6;
    const double fl = std::floor(h6);
    // A hue of 1 gives sector 6 % 6 = 0 with f = 0, the same colour as hue 0.
    const int sector = static_cast<int>(fl) % 6;
    const double f = h6 - fl;
    const double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
    double r, g, b;
    switch (sector) {
        case 0: r = v, g = t, b = p; break;
        case 1: r = q, g = v, b = p; break;
        case 2: r = p, g = v, b = t; break;
        case 3: r = p, g = q, b = v; break;
        case 4: r = t, g = p, b = v; break;
        default: r = v, g = p, b = q; break;
    }
    auto c = [](double x) { return static_cast<uint8_t>(x * 255); };
    return {c(r), c(g), c(b), a};
}

// Picks a random hue with a value 0.3 to 0.5 away from the background's lightness, darker on light
// and lighter on dark. A transparent background counts as white: l = 1 gives a value of 0.5 to
// 0.7, while opaque black gives 0.3 to 0.5.
Rgba mainColor(const Rgba& bg, RandomSource& rnd) {
    double l = 1;
    if (bg.a != 0) {
        const int mx = std::max({bg.r, bg.g, bg.b}), mn = std::min({bg.r, bg.g, bg.b});
        l = (mx + mn) / 510.0;
    }
    const double v = l >= 0.5 ? l - 0.3 - 0.2 * rnd.real() : l + 0.3 + 0.2 * rnd.real();
    const double hue = rnd.intn(361) / 360.0;
    const double sat = 0.6 + 0.2 * rnd.real();
    return hsva(hue, sat, v, 255);
}

// Writes into the pixels of a Data it only refers to, which must outlive it and be sized
// beforehand. Points outside the picture are dropped, so callers may draw past the edges.
class Canvas {
public:
    explicit Canvas(Data& d) : d_(d) {}
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < d_.width && y < d_.height; }
    void set(int x, int y, Rgba c) {
        if (!inside(x, y)) return;
        uint8_t* p = &d_.pixels[(static_cast<size_t>(y) * d_.width + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
    // Source-over with the colour at `coverage` (0..255) of its alpha.
    void blend(int x, int y, Rgba c, uint8_t coverage) {
        if (!inside(x, y) || coverage == 0) return;
        uint8_t* p = &d_.pixels[(static_cast<size_t>(y) * d_.width + x) * 4];
        // On a fully transparent pixel da is 0, so an opaque colour at coverage 128 keeps its
        // exact channels and stores alpha 128; the edges do not darken.
        const double sa = c.a / 255.0 * coverage / 255.0, da = p[3] / 255.0;
        const double oa = sa + da * (1 - sa);
        // Both alphas are zero here, and mix would divide by zero.
        if (oa <= 0) return;
        auto mix = [&](uint8_t s, uint8_t d) {
            return static_cast<uint8_t>(std::lround((s * sa + d * da * (1 - sa)) / oa));
        };
        p[0] = mix(c.r, p[0]), p[1] = mix(c.g, p[1]), p[2] = mix(c.b, p[2]);
        p[3] = static_cast<uint8_t>(std::lround(oa * 255));
    }

private:
    Data& d_;
};

void drawCurve(Canvas& canvas, const Options& o, RandomSource& rnd) {
    const int w = o.width, h = o.height;
    int x0 = 1, x1 = w - 1;
    // At width 240 the curve starts at column 1 to 24 and ends at 216 to 239.
    if (w > 40) {
        x0 = 1 + rnd.intn(w / 10);
        x1 = w - 1 - rnd.intn(w / 10);
    }
    // A height under 6 would call intn(0). At height 80, amp is 13 to 25 and y0 is 13 to 65, so a
    // curve can leave the picture, where set drops it.
    const int amp = h / 6 + rnd.intn(h / 6);
    const int y0 = h / 6 + rnd.intn(2 * h / 3);
    // Gives between half a sine wave and just under a whole one across the width.
    const double k = 1 + rnd.real();
    const int s = rnd.intn(2) == 0 ? 1 : -1;
    const Rgba color = mainColor(o.backgroundColor, rnd);
    for (int x = x0; x <= x1; ++x) {
        const int y = y0 + static_cast<int>(std::trunc(std::sin(M_PI * k * x / w) * amp * s));
        canvas.set(x, y, color);
        canvas.set(x, y + 1, color);
    }
}

// The font face, parsed once; FreeType faces are not safe for concurrent
// use, so every captcha draws its glyphs under this lock.
struct Font {
    std::mutex mu;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    // Empty when the face loaded. It is set once inside font() and only read later, so it is
    // checked without the lock.
    std::string error;
};

Font& font() {
    // Initialised once even when threads race, and never freed, so it stays valid during exit.
    // FreeType reads the font bytes in place, which works because they are part of the executable.
    static Font* f = [] {
        auto* f = new Font;
        const auto bytes = fontData();
        if (FT_Init_FreeType(&f->lib) != 0) {
            f->error = "freetype init failed";
        } else if (FT_New_Memory_Face(f->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &f->face) != 0) {
            f->error = "captcha font cannot be parsed";
        }
        return f;
    }();
    return *f;
}

void drawGlyphs(Canvas& canvas, const Options& o, const std::string& text, RandomSource& rnd) {
    Font& f = font();
    if (!f.error.empty()) throw Error(f.error);
    // At width 240 with 6 characters each cell is 40 wide, and the whole text shifts right by 0 to
    // 12. An empty text would divide by zero; New requires a length of at least 1.
    const int c = o.width / static_cast<int>(text.size());
    const int e = rnd.intn(c / 3);
    std::lock_guard lock(f.mu);
    for (size_t i = 0; i < text.size(); ++i) {
        const double size = o.height / (0.9 + 0.4 * rnd.real()) * o.fontScale;
        const Rgba color = mainColor(o.backgroundColor, rnd);
        const int ox = e + c * static_cast<int>(i);
        // Size in pixels less a sixth of the size: 80 points at 72 DPI put the baseline at row 80
        // - 13 = 67.
        const int baseline = static_cast<int>(std::ceil(size * o.fontDPI / 72)) - static_cast<int>(std::trunc(size / 6));
        // Each byte is looked up as one character code, matching New, which picks from the preset
        // byte by byte. Index 0 means the font has no such glyph.
        const FT_UInt index = FT_Get_Char_Index(f.face, static_cast<unsigned char>(text[i]));
        const auto dpi = static_cast<FT_UInt>(std::lround(o.fontDPI));
        // FreeType takes sizes in 1/64 point. The size must be set before the glyph is loaded, and
        // the glyph loaded before it is rendered.
        if (index == 0 || FT_Set_Char_Size(f.face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), dpi, dpi) != 0 ||
            FT_Load_Glyph(f.face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0 ||
            FT_Render_Glyph(f.face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
            throw Error(std::string("captcha cannot draw the glyph '") + text[i] + "'");
        }
        const FT_GlyphSlot g = f.face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        const int left = ox + g->bitmap_left, top = baseline - g->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row) {
            // Rows lie pitch bytes apart, which can differ from the width, and each byte is a
            // coverage of 0 to 255 as blend expects. The next load reuses the slot, so the bitmap
            // is consumed within this pass.
            const unsigned char* line = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
            for (unsigned col = 0; col < bm.width; ++col) {
                canvas.blend(left + static_cast<int>(col), top + static_cast<int>(row), color, line[col]);
            }
        }
    }
}

// Works on a copy and replaces only exact zeros; a negative length or width goes on to the range
// check in New.
Options withDefaults(Options o) {
    if (o.charPreset.empty()) o.charPreset = kDefaultCharPreset;
    if (o.length == 0) o.length = 6;
    if (o.width == 0) o.width = 240;
    if (o.height == 0) o.height = 80;
    if (o.fontDPI == 0) o.fontDPI = 72;
    if (o.fontScale == 0) o.fontScale = 1;
    return o;
}

}  // namespace

Data New(const Options& options, RandomSource& textRandom, RandomSource& drawRandom) {
    const Options o = withDefaults(options);
    // The draws below ask for numbers under H/6 and under (W/n)/3.
    if (o.length < 1 || o.height < 6 || o.width / o.length < 3 || o.curve < 0) {
        throw Error("captcha options out of range");
    }
    Data d;
    d.width = o.width;
    d.height = o.height;
    const int presetLen = static_cast<int>(o.charPreset.size());
    for (int i = 0; i < o.length; ++i) d.text.push_back(o.charPreset[textRandom.intn(presetLen)]);
    d.pixels.resize(static_cast<size_t>(o.width) * o.height * 4);
    for (size_t p = 0; p < d.pixels.size(); p += 4) {
        d.pixels[p] = o.backgroundColor.r, d.pixels[p + 1] = o.backgroundColor.g;
        d.pixels[p + 2] = o.backgroundColor.b, d.pixels[p + 3] = o.backgroundColor.a;
    }
    Canvas canvas(d);
    for (int i = 0; i < o.curve; ++i) drawCurve(canvas, o, drawRandom);
    drawGlyphs(canvas, o, d.text, drawRandom);
    return d;
}

Data New(const Options& options) {
    SecureRandom secure;
    // The first secure draw becomes the drawing seed and the following ones pick the text.
    SeededRandom draw(secure.next());
    return New(options, secure, draw);
}

// There is no bounds check: x and y must lie inside the picture.
Rgba Data::at(int x, int y) const {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

namespace {
// libpng hands over its output in chunks; each is appended to the vector registered with
// png_set_write_fn.
void pngWrite(png_structp png, png_bytep bytes, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + n);
}
void pngFlush(png_structp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool encodePng(const Data& d, std::vector<uint8_t>* out, std::vector<png_const_bytep>* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // An error in a later libpng call jumps back here with a nonzero value, so this one branch
    // frees both structures; it also serves a failed info allocation.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(d.width), static_cast<png_uint_32>(d.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows->data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace

std::vector<uint8_t> Data::binaryEncoding() const {
    std::vector<uint8_t> out;
    // Holds pointers into pixels, not copies. Both vectors live in this frame, which a libpng jump
    // does not skip.
    std::vector<png_const_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = &pixels[static_cast<size_t>(y) * width * 4];
    if (!encodePng(*this, &out, &rows)) throw Error("captcha PNG encoding failed");
    return out;
}

std::string Data::encodeB64string() const {
    const auto png = binaryEncoding();
    return "data:image/png;base64," +
           toolkit::base64StdEncode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

}  // namespace dv::captcha
