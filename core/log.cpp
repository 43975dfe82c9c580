/*
 * Turns log events into JSON objects, one per event, and hands each to a rotating file or a
 * callback. The level functions go through emit to the logger that current returns: the last one
 * installed, or a stderr logger at info level while none is. loadLogger builds a file logger from
 * a JSON configuration, and initLogger installs it. Installed loggers are never freed here, so a
 * reference from current stays valid while another thread installs a new one. stdlog and println
 * bypass the loggers and write to the console under one shared mutex; panic writes both ways, then
 * ends the process.
 */
#include "core/log.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/error.h"
#include "core/log_file.h"
#include "toolkit/fs.h"
#include "toolkit/strings.h"

namespace dv::log {

namespace {

std::mutex& consoleMutex() {
    static auto* mu = new std::mutex;  // never destroyed: threads may print during exit
    return *mu;
}

// JSON string escaping as the line format needs it: quotes, backslashes and
// control characters escaped, invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Validate one UTF-8 sequence.
        size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte, or
        // 0xc0 and 0xc1, which could only begin overlong forms. The size test keeps the loop below
        // from reading past a sequence cut off at the end.
        bool ok = len > 0 && c <= 0xf4 && i + len <= s.size();
        if (ok) {
            // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2,
            // 3 and 4. For the bytes c3 a9, c3 gives 3, and the loop makes (3 << 6) | 0x29 = 0xe9.
            uint32_t cp = c & (0x3f >> (len - 1));
            for (size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xc0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3f);
            }
            if (ok) {
                // Smallest code point that needs each length, indexed by len. It rejects overlong
                // forms: e0 80 80 decodes to 0, below the 0x800 a three-byte sequence must reach.
                // Surrogates are refused too, as they are not valid in UTF-8.
                static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
                ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
            }
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so decoding resumes at the very next one and valid text
            // after a bad byte survives. A three-byte sequence cut to e2 82 yields two
            // replacements.
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
}

// JSON has no number for NaN or the infinities, so these become strings to keep the line
// parseable.
void appendDouble(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
        char buf[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, whatever the locale; 64 bytes are ample for that.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
    }
}

// The three epoch encoders append a bare number, the others a quoted local time. Names are
// compared exactly, and an unknown one falls through to iso8601.
void appendTime(std::string& out, const std::string& encoder, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto sinceEpoch = now.time_since_epoch();
    const int64_t nanos = duration_cast<nanoseconds>(sinceEpoch).count();
    if (encoder == "millis") {
        // Fractions are kept: 1500000 nanoseconds come out as 1.5.
        appendDouble(out, static_cast<double>(nanos) / 1e6);
        return;
    }
    if (encoder == "nanos") {
        out += std::to_string(nanos);
        return;
    }
    if (encoder == "epoch") {
        appendDouble(out, static_cast<double>(nanos) / 1e9);
        return;
    }
    std::time_t secs = static_cast<std::time_t>(nanos / 1000000000);
    int64_t frac = nanos % 1000000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder. At
    // -1 ns, secs 0 and frac -1 become secs -1 and frac 999999999, which the fixed-width fraction
    // can print.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds east of UTC. The sign is split off first, as / and % would otherwise carry it into
    // both hours and minutes: -12600 becomes '-', 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so
    // -03:30.
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[160];
    if (encoder == "rfc3339" || encoder == "RFC3339") {
        if (tm.tm_gmtoff == 0)
            std::snprintf(buf, sizeof buf, "\"%sZ\"", date);
        else
            std::snprintf(buf, sizeof buf, "\"%s%c%02ld:%02ld\"", date, sign, off / 3600, off / 60 % 60);
    } else if (encoder == "rfc3339nano" || encoder == "RFC3339Nano") {
        std::string zone = tm.tm_gmtoff == 0 ? std::string("Z") : std::string(1, sign);
        char z[48];
        if (tm.tm_gmtoff != 0) {
            std::snprintf(z, sizeof z, "%02ld:%02ld", off / 3600, off / 60 % 60);
            zone += z;
        }
        std::snprintf(buf, sizeof buf, "\"%s.%09lld%s\"", date, static_cast<long long>(frac), zone.c_str());
    } else {  // iso8601, the default
        // The fraction is cut, not rounded: 999999999 / 1000000 gives 999, so it never spills into
        // a fourth digit. The offset has no colon here, and UTC is +0000 rather than Z.
        std::snprintf(buf, sizeof buf, "\"%s.%03lld%c%02ld%02ld\"", date, static_cast<long long>(frac / 1000000),
                      sign, off / 3600, off / 60 % 60);
    }
    out += buf;
}

// The whole text goes out in one locked write, so lines from threads that print through here do
// not mix.
void writeStderr(std::string_view text) {
    std::lock_guard lock(consoleMutex());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string stdPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

// A function-local static is set up on first use, so logging works even from another file's static
// initialisers.
std::atomic<Logger*>& slot() {
    static std::atomic<Logger*> current{nullptr};
    return current;
}

Logger* defaultLogger() {
    // Never destroyed, like every installed logger: background threads may
    // still log while the process exits.
    static Logger* fallback =
        new Logger(Level::info, EncoderConfig{}, [](std::string_view line) { writeStderr(line); });
    return fallback;
}

// The level is tested before any formatting, so a disabled message costs little more than the
// lookup.
void emit(Level level, std::string_view message, Fields fields) {
    Logger& logger = current();
    if (logger.enabled(level)) logger.write(level, message, fields);
}

// A member of a JSON object looked up without regard to letter case; the
// last match wins, as with the usual JSON decoders.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
    // The scan does not stop at the first match. nlohmann::json iterates its keys in sorted order,
    // so with both "Level" and "level" the lower-case one wins, wherever they stand in the text.
    const nlohmann::json* found = nullptr;
    std::string want = toolkit::asciiLower(name);
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (toolkit::asciiLower(it.key()) == want) found = &it.value();
    return found;
}

// A null value counts as absent and yields the fallback; any other value that is not a string
// throws. An empty string counts as present.
std::string textMember(const nlohmann::json& obj, std::string_view name, const std::string& fallback, bool& present) {
    const nlohmann::json* v = member(obj, name);
    present = v != nullptr && !v->is_null();
    if (!present) return fallback;
    if (!v->is_string()) throw Error("logger.json: " + std::string(name) + " must be a string");
    return v->get<std::string>();
}

}  // namespace

// Ignores letter case. Empty text means info, while an unknown word gives nullopt, leaving the
// caller to decide how to fail.
std::optional<Level> parseLevel(std::string_view text) {
    std::string t = toolkit::asciiLower(text);
    if (t == "debug") return Level::debug;
    if (t == "info" || t.empty()) return Level::info;
    if (t == "warn" || t == "warning") return Level::warn;
    if (t == "error") return Level::error;
    if (t == "dpanic") return Level::dpanic;
    if (t == "panic") return Level::panic;
    if (t == "fatal") return Level::fatal;
    return std::nullopt;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::dpanic: return "dpanic";
        case Level::panic: return "panic";
        case Level::fatal: return "fatal";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "info";
}

Logger::Logger(Level level, EncoderConfig encoder, FileOptions file)
    : level_(level), encoder_(std::move(encoder)), file_(std::make_unique<RotatingFile>(std::move(file))) {
    // The sink borrows the RotatingFile that file_ owns, so a copy of it must not outlive this
    // logger. It is set in the body because file_ must exist first.
    sink_ = [f = file_.get()](std::string_view line) { f->write(line); };
}

Logger::Logger(Level level, EncoderConfig encoder, Sink sink)
    : level_(level), encoder_(std::move(encoder)), sink_(std::move(sink)) {}

Logger::~Logger() = default;

// Writes level, time, message, then the fields in the order given; an empty key in the encoder
// leaves its member out. Field keys are not compared with those, so an equal key appears twice.
std::string Logger::format(Level level, std::string_view message, std::span<const Field> fields) const {
    std::string line;
    line.reserve(96 + message.size() + fields.size() * 24);
    line += '{';
    bool first = true;
    // Any of the leading members may be missing, so the comma is placed by whether something was
    // written before, not by position.
    auto key = [&](const std::string& k) {
        if (!first) line += ',';
        first = false;
        appendJsonString(line, k);
        line += ':';
    };
    if (!encoder_.levelKey.empty()) {
        key(encoder_.levelKey);
        std::string name = levelName(level);
        // Both spellings give plain capitals, with no colour codes; any other encoder name leaves
        // the level in lower case.
        if (encoder_.levelEncoder == "capital" || encoder_.levelEncoder == "capitalColor")
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        appendJsonString(line, name);
    }
    if (!encoder_.timeKey.empty()) {
        key(encoder_.timeKey);
        appendTime(line, encoder_.timeEncoder, std::chrono::system_clock::now());
    }
    if (!encoder_.messageKey.empty()) {
        key(encoder_.messageKey);
        appendJsonString(line, message);
    }
    for (const Field& f : fields) {
        key(f.key);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    appendJsonString(line, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    // Booleans need their own branch, since to_string would promote them and print
                    // 1 or 0.
                    line += v ? "true" : "false";
                } else if constexpr (std::is_same_v<T, double>) {
                    appendDouble(line, v);
                } else {
                    line += std::to_string(v);
                }
            },
            f.value);
    }
    line += '}';
    line += encoder_.lineEnding;
    return line;
}

// Tests the level again because callers may come here directly, not only through emit.
void Logger::write(Level level, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level)) return;
    sink_(format(level, message, fields));
}

// Does nothing for a logger built on a caller's sink, which has no file.
void Logger::sync() {
    if (file_) file_->sync();
}

// Throws Error for malformed or mistyped configuration and installs nothing itself; limits
// supplies every file option except the path.
std::unique_ptr<Logger> loadLogger(const std::string& configPath, const FileOptions& limits) {
    std::string text = toolkit::readFile(configPath);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        // Drops the library's own tag, so "[json.exception.parse_error.101] parse error at ..." is
        // reported as "parse error at ..." after the path.
        if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
            what = what.substr(pos + 2);
        throw Error(configPath + ": " + what);
    }
    if (!doc.is_object()) throw Error(configPath + ": expected a JSON object");

    bool present = false;
    std::string levelText = textMember(doc, "level", "info", present);
    auto level = parseLevel(levelText);
    if (!level) throw Error("unrecognized level: \"" + levelText + "\"");

    std::vector<std::string> paths;
    if (const nlohmann::json* out = member(doc, "outputPaths"); out && !out->is_null()) {
        if (!out->is_array()) throw Error(configPath + ": outputPaths must be a list of texts");
        for (const auto& p : *out) {
            if (!p.is_string()) throw Error(configPath + ": outputPaths must be a list of texts");
            paths.push_back(p.get<std::string>());
        }
    }

    EncoderConfig enc;
    // The built-in key names are cleared, so only members named in encoderConfig are written.
    // Without that section a line holds nothing but its fields.
    enc.messageKey.clear();
    enc.levelKey.clear();
    enc.timeKey.clear();
    if (const nlohmann::json* ec = member(doc, "encoderConfig"); ec && !ec->is_null()) {
        if (!ec->is_object()) throw Error(configPath + ": encoderConfig must be an object");
        enc.messageKey = textMember(*ec, "messageKey", "", present);
        enc.levelKey = textMember(*ec, "levelKey", "", present);
        enc.timeKey = textMember(*ec, "timeKey", "", present);
        std::string ending = textMember(*ec, "lineEnding", "", present);
        // An empty ending keeps the built-in one.
        if (!ending.empty()) enc.lineEnding = ending;
        enc.levelEncoder = textMember(*ec, "levelEncoder", "lowercase", present);
        enc.timeEncoder = textMember(*ec, "timeEncoder", "iso8601", present);
    }

    if (paths.size() < 2) throw Error("Need at least two paths for logs and error logs respectively");

    FileOptions file = limits;
    // The second path, the one for error logs, becomes the logger's file; the size check above
    // makes this index valid.
    file.path = paths[1];
    return std::make_unique<Logger>(*level, std::move(enc), std::move(file));
}

// The path is relative to the working directory. If loading throws, the logger in use stays in
// place.
void initLogger() { install(loadLogger("logger.json")); }

// Ownership is given up for good: the previous logger is not deleted, as another thread may be
// writing through it. Installing null brings back the stderr fallback.
void install(std::unique_ptr<Logger> logger) { slot().store(logger.release()); }

Logger& current() {
    // Acquire pairs with the store in install, so a thread that sees the pointer also sees the
    // logger fully built.
    Logger* l = slot().load(std::memory_order_acquire);
    return l ? *l : *defaultLogger();
}

void debug(std::string_view m, Fields f) { emit(Level::debug, m, f); }
void info(std::string_view m, Fields f) { emit(Level::info, m, f); }
void warn(std::string_view m, Fields f) { emit(Level::warn, m, f); }
void error(std::string_view m, Fields f) { emit(Level::error, m, f); }

// Never returns. The message goes to the logger and then as plain text to stderr, so it shows on
// the console even when the logger writes to a file: message "x" with field n = 3 prints "panic: x
// n=3".
void panic(std::string_view m, Fields f) {
    emit(Level::panic, m, f);
    std::string text = "panic: " + std::string(m);
    for (const Field& field : f) {
        text += ' ' + field.key + '=';
        if (const auto* s = std::get_if<std::string>(&field.value))
            text += *s;
        else if (const auto* i = std::get_if<int64_t>(&field.value))
            text += std::to_string(*i);
        else if (const auto* b = std::get_if<bool>(&field.value))
            text += *b ? "true" : "false";
        else
            text += std::to_string(std::get<double>(field.value));
    }
    text += '\n';
    writeStderr(text);
    // _Exit runs no destructors or exit handlers, which spares threads still running from losing
    // their statics, but it need not flush stdio either, so stdout is flushed by hand.
    std::fflush(stdout);
    std::_Exit(1);
}

// The lock keeps the line and its newline together, and the flush makes it visible at once when
// stdout is a pipe.
void println(std::string_view line) {
    std::lock_guard lock(consoleMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void stdlog(std::string_view line) {
    std::string text = stdPrefix();
    text += line;
    // A line that already ends in a newline does not get a second one.
    if (text.empty() || text.back() != '\n') text += '\n';
    writeStderr(text);
}

}  // namespace dv::log
