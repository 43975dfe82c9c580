#pragma once
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace dv::log {

// One named member of a log entry: text, integer, boolean or number. Errors
// are logged as their text.
struct Field {
    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, const std::exception& e) : key(std::move(k)), value(std::string(e.what())) {}
    Field(std::string k, bool v) : key(std::move(k)), value(v) {}
    Field(std::string k, double v) : key(std::move(k)), value(v) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
    std::string key;
    std::variant<std::string, int64_t, bool, double> value;
};
using Fields = std::initializer_list<Field>;

void debug(std::string_view message, Fields fields = {});
void info(std::string_view message, Fields fields = {});
void warn(std::string_view message, Fields fields = {});
void error(std::string_view message, Fields fields = {});
// Writes the entry, then ends the process with the message on standard error.
[[noreturn]] void panic(std::string_view message, Fields fields = {});

// Plain lines for the operator: start-up, configuration and shutdown messages
// go to standard output; a few fatal lines go to standard error behind the
// "YYYY/MM/DD HH:MM:SS " prefix of the standard logger. Each call writes one
// whole line (a line break is added) and flushes.
void println(std::string_view line);
void stdlog(std::string_view line);

enum class Level { debug = -1, info = 0, warn = 1, error = 2, dpanic = 3, panic = 4, fatal = 5 };
// "debug", "info" (also ""), "warn" (also "warning"), "error", "dpanic",
// "panic", "fatal", in any letter case.
std::optional<Level> parseLevel(std::string_view text);
const char* levelName(Level level);

// Names and formats of an entry's standard members; an empty key leaves that
// member out.
struct EncoderConfig {
    std::string messageKey = "message";
    std::string levelKey = "level";
    std::string timeKey = "time";
    std::string lineEnding = "\n";
    std::string levelEncoder = "lowercase";  // or "capital"
    std::string timeEncoder = "iso8601";     // or "rfc3339", "rfc3339nano", "millis", "nanos", "epoch"
};

// The log file and its rotation limits.
struct FileOptions {
    std::string path;
    int64_t maxSizeBytes = 30 * 1048576;
    int maxBackups = 5;
    int maxAgeDays = 30;
    bool compress = true;
};

class RotatingFile;

// A structured JSON-lines logger. Entries are formatted on the caller's
// thread and written with one write each, so lines of different threads
// never interleave.
class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;
    Logger(Level level, EncoderConfig encoder, FileOptions file);
    Logger(Level level, EncoderConfig encoder, Sink sink);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level) const { return level >= level_; }
    void write(Level level, std::string_view message, std::span<const Field> fields);
    void write(Level level, std::string_view message, Fields fields = {}) {
        write(level, message, std::span<const Field>(fields.begin(), fields.size()));
    }
    // The line an entry becomes (with the line ending).
    std::string format(Level level, std::string_view message, std::span<const Field> fields) const;
    // Waits until rotated files are compressed and old ones removed.
    void sync();

private:
    Level level_;
    EncoderConfig encoder_;
    Sink sink_;
    std::unique_ptr<RotatingFile> file_;
};

// Reads a "logger.json"-style file and builds the logger it describes;
// `limits` gives the rotation limits (its path is ignored: the file names
// it). Throws dv::Error with the reason.
std::unique_ptr<Logger> loadLogger(const std::string& configPath, const FileOptions& limits = {});
// Builds the logger from "logger.json" in the working directory and makes it
// the process-wide one. Throws dv::Error.
void initLogger();
// Replaces the process-wide logger (the previous one stays alive: threads may
// still hold it). Until initLogger runs, entries of level info and above go
// to standard error.
void install(std::unique_ptr<Logger> logger);
Logger& current();

}  // namespace dv::log
