/*
 * Builds the handlers that wrap the rest of the chain: one logs requests, one turns unexpected
 * exceptions into a 500, one answers cross-origin checks. Each does its work around ctx.next(), so
 * their order matters: requestLogger swallows what is thrown below it, and recover therefore has
 * to run inside it to see anything. An exception that recover converts travels on as an Error,
 * which requestLogger answers before reading the status for its line. The handlers share no state
 * but the cached time text, which a mutex guards.
 */
#include "core/http/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/http/form.h"

namespace dv::http {

namespace {
constexpr const char* kReset = "\x1b[0m";

const char* statusColor(int code) {
    if (code >= 200 && code < 300) return "\x1b[92m";
    if (code >= 300 && code < 400) return "\x1b[94m";
    if (code >= 400 && code < 500) return "\x1b[93m";
    return "\x1b[91m";
}

const char* methodColor(std::string_view m) {
    if (m == "GET") return "\x1b[96m";
    if (m == "POST") return "\x1b[92m";
    if (m == "PUT") return "\x1b[93m";
    if (m == "DELETE") return "\x1b[91m";
    if (m == "PATCH") return "\x1b[97m";
    if (m == "HEAD") return "\x1b[95m";
    if (m == "OPTIONS") return "\x1b[94m";
    return kReset;
}

// "2006/01/02 - 15:04:05", refreshed at most every half second.
std::string logTime() {
    // Requests finish on several threads, so the cached text is refreshed and copied under the
    // lock; the returned string is made before the lock is released.
    static std::mutex mu;
    static std::chrono::steady_clock::time_point last;
    static std::string text;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (text.empty() || now - last >= std::chrono::milliseconds(500)) {
        last = now;
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
        text = buf;
    }
    return text;
}

std::string trimmed(std::string_view s) { return std::string(toolkit::trimChars(s, " \t")); }

// Joins a whole number and its remainder, where `part` must have at most `digits` digits or the
// padding count would wrap around. For 1, 50 and 3 the remainder is padded to "050" and stripped
// to "05", giving "1.05".
std::string fraction(long long whole, long long part, int digits) {
    std::string out = std::to_string(whole);
    if (part == 0) return out;
    std::string frac = std::to_string(part);
    frac.insert(frac.begin(), digits - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return out + "." + frac;
}
}  // namespace

// Picks the largest unit that leaves a whole part, and from a minute on splits into hours, minutes
// and seconds. 1050 ns gives "1.05µs"; 3725.5 s gives h = 1, m = 2 and 5.5 s left, so "1h2m5.5s".
// Negative durations count as zero.
std::string formatDuration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns < 0) ns = 0;
    if (ns < 1000) return std::to_string(ns) + "ns";
    if (ns < 1000000) return fraction(ns / 1000, ns % 1000, 3) + "µs";
    if (ns < 1000000000) return fraction(ns / 1000000, ns % 1000000, 6) + "ms";
    long long secs = ns / 1000000000, rest = ns % 1000000000;
    if (secs < 60) return fraction(secs, rest, 9) + "s";
    std::string out;
    // Minutes are written even when zero, so an hour sharp reads "1h0m0s".
    long long h = secs / 3600, m = (secs % 3600) / 60;
    if (h) out += std::to_string(h) + "h";
    out += std::to_string(m) + "m";
    return out + fraction(secs % 60, rest, 9) + "s";
}

// `out` is kept as a bare pointer and must stay open as long as the handler is in use.
Handler requestLogger(std::FILE* out) {
    return [out](Context& ctx) {
        auto start = std::chrono::steady_clock::now();
        try {
            ctx.next();
        } catch (...) {
            // Answering here, not further out, gives the context its final status before the line
            // is built.
            answerError(ctx, std::current_exception());
        }
        if (ctx.deferred()) return;  // logged once, when it has run on its worker
        auto latency = std::chrono::steady_clock::now() - start;
        std::string lat = formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
        if (lat.size() < 13) lat.insert(lat.begin(), 13 - lat.size(), ' ');
        std::string line = logTime();
        line += ' ';
        line += statusColor(ctx.statusCode());
        line += std::to_string(ctx.statusCode());
        line += kReset;
        line += " - ";
        line += lat;
        line += ' ';
        line += methodColor(ctx.method());
        line += ctx.method();
        line += kReset;
        line += ' ';
        line += ctx.path();
        line += " \n";
        // The whole line goes out in one call, which holds the stream's lock, so lines from
        // different workers do not mix.
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
    };
}

Handler recover() {
    return [](Context& ctx) {
        try {
            ctx.next();
        } catch (const Error&) {
            // An Error already carries its answer and passes through unlogged.
            throw;
        } catch (...) {
            std::string what = "unknown exception";
            try {
                // Rethrown within the handler just to reach what(); the inner catch ends it, and
                // the outer exception is current again when its type is asked for below.
                throw;
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            std::string type = "?";
            if (auto* t = abi::__cxa_current_exception_type()) {
                int status = 0;
                char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
                type = status == 0 && name ? name : t->name();
                // The demangled name is allocated with malloc and is ours to free; a null after a
                // failed demangling does no harm.
                std::free(name);
            }
            std::string head = "panic: " + type + ": " + what + "\n";
            (void)!::write(STDERR_FILENO, head.data(), head.size());
            // The array is on the stack and the symbols go straight to the descriptor, which
            // spares the heap in case the failure was a lack of memory.
            void* frames[64];
            int n = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
            throw Error("Internal Server Error", 500);
        }
    };
}

// Splits the list once, when the handler is made. Blank entries are dropped, a "*" anywhere admits
// every origin, and a list with no named origin does so too, so an empty setting means open to
// all.
Handler cors(std::string allowOrigins) {
    std::vector<std::string> origins;
    bool any = false;
    std::string_view rest = allowOrigins;
    while (true) {
        auto comma = rest.find(',');
        std::string o = trimmed(rest.substr(0, comma));
        if (o == "*") any = true;
        else if (!o.empty()) origins.push_back(o);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (origins.empty()) any = true;
    return [any, origins = std::move(origins)](Context& ctx) {
        std::string allow;
        if (any) {
            allow = "*";
        } else {
            std::string_view origin = ctx.header("Origin");
            for (const auto& o : origins)
                if (iequals(o, origin)) allow = std::string(origin);
        }
        // An OPTIONS request without the second header is an ordinary one and goes on to the
        // routes.
        bool preflight = ctx.method() == "OPTIONS" && ctx.hasHeader("Access-Control-Request-Method");
        if (!preflight) {
            // Set before next(), because a handler that streams sends the headers with its first
            // chunk. An origin that is not listed still has its request run; the answer merely
            // lacks the allowing header.
            ctx.addHeader("Vary", "Origin");
            if (!allow.empty()) ctx.setHeader("Access-Control-Allow-Origin", allow);
            ctx.next();
            return;
        }
        ctx.addHeader("Vary", "Origin");
        ctx.addHeader("Vary", "Access-Control-Request-Method");
        ctx.addHeader("Vary", "Access-Control-Request-Headers");
        if (!allow.empty()) ctx.setHeader("Access-Control-Allow-Origin", allow);
        ctx.setHeader("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
        auto requested = ctx.header("Access-Control-Request-Headers");
        if (!requested.empty()) ctx.setHeader("Access-Control-Allow-Headers", requested);
        // A preflight ends here without next(), so no later middleware or route runs for it.
        ctx.status(204);
    };
}

}  // namespace dv::http
