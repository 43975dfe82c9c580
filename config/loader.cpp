#include "config/loader.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "core/error.h"
#include "core/log.h"
#include "toolkit/fs.h"
#include "toolkit/snowflake/snowflake.h"
#include "toolkit/strings.h"
#include "toolkit/words.h"

namespace dv::config {

namespace {

// A setting as the file or the environment gives it, before conversion.
struct Value {
    enum Kind { Null, Bool, Int, Float, Str, Map, Seq } kind = Null;
    std::string text;  // the scalar as written
    bool b = false;
    int64_t i = 0;
    double f = 0;
    std::vector<std::pair<std::string, Value>> children;  // maps only, keys in lower case

    static Value str(std::string s) {
        Value v;
        v.kind = Str;
        v.text = std::move(s);
        return v;
    }
    static Value integer(int64_t n) {
        Value v;
        v.kind = Int;
        v.i = n;
        v.text = std::to_string(n);
        return v;
    }
    static Value boolean(bool x) {
        Value v;
        v.kind = Bool;
        v.b = x;
        v.text = x ? "true" : "false";
        return v;
    }
    const Value* child(std::string_view key) const {
        const Value* found = nullptr;
        for (const auto& [k, v] : children)
            if (k == key) found = &v;
        return found;
    }
};

const char* kindName(Value::Kind k) {
    switch (k) {
        case Value::Null: return "null";
        case Value::Bool: return "bool";
        case Value::Int: return "int";
        case Value::Float: return "float64";
        case Value::Str: return "string";
        case Value::Map: return "map[string]interface {}";
        case Value::Seq: return "[]interface {}";
    }
    return "unknown";
}

// Integer text in the number-literal syntax that the conversions accept:
// optional sign, then a 0x/0o/0b prefix, a leading 0 for octal, or decimal
// digits; underscores may separate digits.
// Returns "" on success, else the reason ("invalid syntax", "value out of range").
std::string parseIntBase0(std::string_view s, int64_t& out) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return "invalid syntax";
    int base = 10;
    bool prefixed = false;
    if (body.size() >= 2 && body[0] == '0') {
        char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
        if (p == 'x') base = 16, prefixed = true;
        else if (p == 'o') base = 8, prefixed = true;
        else if (p == 'b') base = 2, prefixed = true;
        else base = 8;
        body.remove_prefix(prefixed ? 2 : 1);
        if (body.empty() && prefixed) return "invalid syntax";
    }
    // Underscores may separate digits, or follow a base prefix (also the
    // octal 0), as in number literals.
    std::string digits;
    char prev = base != 10 ? 'p' : 's';
    for (char c : body) {
        if (c == '_') {
            if (prev == 's' || prev == '_') return "invalid syntax";
            prev = '_';
            continue;
        }
        digits += c;
        prev = 'd';
    }
    if (prev == '_') return "invalid syntax";
    if (digits.empty()) {
        if (base == 8 && !prefixed) {  // the literal "0" (or "-0")
            out = 0;
            return "";
        }
        return "invalid syntax";
    }
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) return "invalid syntax";
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || magnitude > limit) return "value out of range";
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return "";
}

std::optional<bool> parseBoolText(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

std::string formatFloat(double f) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(f);
    return std::string(buf, end);
}

// A plain YAML scalar resolved by the core schema.
Value resolvePlain(const std::string& s) {
    Value v;
    v.text = s;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
    if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
    auto isDigits = [](std::string_view d, int base) {
        if (d.empty()) return false;
        for (char c : d) {
            bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c < '0' + base);
            if (!ok) return false;
        }
        return true;
    };
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    bool intLike = isDigits(body, 10) || (body.size() > 2 && body[0] == '0' && body[1] == 'x' && isDigits(body.substr(2), 16)) ||
                   (body.size() > 2 && body[0] == '0' && body[1] == 'o' && isDigits(body.substr(2), 8));
    if (intLike) {
        int64_t n = 0;
        std::string_view t = s;
        std::string normalized;
        if (isDigits(body, 10)) {  // decimal even with leading zeros
            std::string_view sign = s.size() > body.size() ? std::string_view(s).substr(0, 1) : "";
            std::string_view digits = body;
            while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
            normalized = std::string(sign) + std::string(digits);
            t = normalized;
        }
        if (parseIntBase0(t, n).empty()) {
            Value r = Value::integer(n);
            r.text = s;
            return r;
        }
        return Value::str(s);  // beyond 64 bits: left as text
    }
    std::string low = toolkit::asciiLower(s);
    if (low == ".inf" || low == "+.inf" || low == "-.inf" || low == ".nan") {
        v.kind = Value::Float;
        v.f = low == ".nan" ? NAN : (low[0] == '-' ? -INFINITY : INFINITY);
        return v;
    }
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    {
        size_t k = 0;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        size_t intDigits = 0, fracDigits = 0;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++intDigits;
        bool dot = k < s.size() && s[k] == '.';
        if (dot) {
            ++k;
            while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++fracDigits;
        }
        bool ok = intDigits > 0 || fracDigits > 0;
        if (ok && k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
            ++k;
            if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
            size_t expDigits = 0;
            while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++expDigits;
            ok = expDigits > 0;
        }
        if (ok && k == s.size()) {
            v.kind = Value::Float;
            v.f = std::strtod(s.c_str(), nullptr);
            return v;
        }
    }
    return Value::str(s);
}

Value fromYaml(const YAML::Node& node) {
    Value v;
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return v;
        case YAML::NodeType::Scalar: {
            const std::string& tag = node.Tag();
            if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::str(node.Scalar());
            return resolvePlain(node.Scalar());
        }
        case YAML::NodeType::Sequence:
            v.kind = Value::Seq;
            v.text = "[...]";
            return v;
        case YAML::NodeType::Map:
            v.kind = Value::Map;
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (!it->first.IsScalar()) continue;
                v.children.emplace_back(toolkit::asciiLower(it->first.Scalar()), fromYaml(it->second));
            }
            return v;
    }
    return v;
}

enum class Type { Int, Str, Bool };

struct KeyDef {
    const char* key;
    Type type;
    void* (*field)(Server&);
    std::optional<Value> def;
};

#define DV_KEY(type, section, member, key, def) \
    KeyDef { key, Type::type, [](Server& s) -> void* { return &s.section.member; }, def }

std::optional<Value> none() { return std::nullopt; }
std::optional<Value> num(int64_t n) { return Value::integer(n); }
std::optional<Value> text(const char* s) { return Value::str(s); }
std::optional<Value> flag(bool b) { return Value::boolean(b); }

const std::vector<KeyDef>& keys() {
    static const std::vector<KeyDef> table = {
        DV_KEY(Int, system, port, "system.port", none()),
        DV_KEY(Int, system, node, "system.node", num(0)),
        DV_KEY(Str, system, clusterName, "system.cluster-name", none()),
        DV_KEY(Str, system, version, "system.version", text("1.0.0")),
        DV_KEY(Str, system, dbType, "system.db-type", none()),
        DV_KEY(Str, system, contextPath, "system.context-path", none()),
        DV_KEY(Str, system, aesKey, "system.aes-key", none()),
        DV_KEY(Str, system, sessionCron, "system.session-cron", text("*/5 * * * *")),
        DV_KEY(Bool, system, printRoute, "system.print-route", flag(false)),
        DV_KEY(Bool, system, enableSwagger, "system.enable-swagger", flag(true)),
        DV_KEY(Str, system, allowOrigins, "system.allow-origins", text("*")),
        DV_KEY(Str, jwt, signingKey, "jwt.signing-key", none()),
        DV_KEY(Int, jwt, expiresTime, "jwt.expires-time", none()),
        DV_KEY(Bool, jwt, checkIp, "jwt.check-ip", none()),
        DV_KEY(Str, jwt, privateKey, "jwt.private-key", none()),
        DV_KEY(Str, jwt, publicKey, "jwt.public-key", none()),
        DV_KEY(Str, database, dbType, "database.db-type", none()),
        DV_KEY(Str, database, sqlitePath, "database.sqlite-path", none()),
        DV_KEY(Str, database, host, "database.host", none()),
        DV_KEY(Str, database, port, "database.port", none()),
        DV_KEY(Str, database, dbName, "database.db-name", none()),
        DV_KEY(Str, database, username, "database.username", none()),
        DV_KEY(Str, database, password, "database.password", none()),
        DV_KEY(Str, database, config, "database.config", none()),
        DV_KEY(Int, database, maxIdleConns, "database.max-idle-conns", num(10)),
        DV_KEY(Int, database, maxOpenConns, "database.max-open-conns", num(100)),
        DV_KEY(Str, database, logMode, "database.log-mode", text("error")),
        DV_KEY(Str, ai, encryptionKey, "ai.encryption-key", text("")),
        DV_KEY(Int, ai, logQueueSize, "ai.log-queue-size", num(2048)),
        DV_KEY(Int, ai, logBatchSize, "ai.log-batch-size", num(100)),
        DV_KEY(Int, ai, logFlushIntervalMs, "ai.log-flush-interval-ms", num(1000)),
        DV_KEY(Int, codeReview, workerCount, "code-review.worker-count", none()),
        DV_KEY(Int, codeReview, queueSize, "code-review.queue-size", none()),
        DV_KEY(Str, codeReview, workspaceRoot, "code-review.workspace-root", none()),
        DV_KEY(Int, codeReview, gitTimeoutSec, "code-review.git-timeout-sec", none()),
        DV_KEY(Int, codeReview, aiTimeoutSec, "code-review.ai-timeout-sec", none()),
        DV_KEY(Int, codeReview, maxDiffBytes, "code-review.max-diff-bytes", none()),
        DV_KEY(Int, codeReview, maxChangedFiles, "code-review.max-changed-files", none()),
        DV_KEY(Int, remoteAgent, heartbeatTimeoutSeconds, "remote-agent.heartbeat-timeout-seconds", num(30)),
        DV_KEY(Int, remoteAgent, commandPollTimeoutSeconds, "remote-agent.command-poll-timeout-seconds", num(25)),
        DV_KEY(Int, remoteAgent, dispatchLeaseSeconds, "remote-agent.dispatch-lease-seconds", num(30)),
        DV_KEY(Str, wechatBot, ilinkBaseUrl, "wechat-bot.ilink-base-url", text(kDefaultIlinkBaseUrl)),
    };
    return table;
}
#undef DV_KEY

std::string unconvertible(const std::string& key, const char* want, const Value& v) {
    return "'" + key + "' expected type '" + want + "', got unconvertible type '" + kindName(v.kind) + "'";
}

// Weak conversion into the field's type; "" on success (or nothing to set).
std::string assign(const KeyDef& def, const Value& v, Server& out) {
    const std::string key = def.key;
    if (v.kind == Value::Null) return "";  // nothing given: the field stays
    switch (def.type) {
        case Type::Int: {
            auto* field = static_cast<int64_t*>(def.field(out));
            switch (v.kind) {
                case Value::Int: *field = v.i; return "";
                case Value::Bool: *field = v.b ? 1 : 0; return "";
                case Value::Float:
                    if (!std::isfinite(v.f) || v.f >= 9223372036854775808.0 || v.f < -9223372036854775808.0)
                        return "cannot parse '" + key + "' as int: value out of range";
                    *field = static_cast<int64_t>(v.f);
                    return "";
                case Value::Str: {
                    int64_t n = 0;
                    std::string err = parseIntBase0(v.text.empty() ? "0" : v.text, n);
                    if (!err.empty())
                        return "cannot parse '" + key + "' as int: strconv.ParseInt: parsing " + toolkit::quotedText(v.text) + ": " +
                               err;
                    *field = n;
                    return "";
                }
                default: return unconvertible(key, "int64", v);
            }
        }
        case Type::Str: {
            auto* field = static_cast<std::string*>(def.field(out));
            switch (v.kind) {
                case Value::Str: *field = v.text; return "";
                case Value::Bool: *field = v.b ? "1" : "0"; return "";
                case Value::Int: *field = std::to_string(v.i); return "";
                case Value::Float: *field = formatFloat(v.f); return "";
                default: return unconvertible(key, "string", v);
            }
        }
        case Type::Bool: {
            auto* field = static_cast<bool*>(def.field(out));
            switch (v.kind) {
                case Value::Bool: *field = v.b; return "";
                case Value::Int: *field = v.i != 0; return "";
                case Value::Float: *field = v.f != 0; return "";
                case Value::Str: {
                    if (auto b = parseBoolText(v.text)) {
                        *field = *b;
                        return "";
                    }
                    if (v.text.empty()) {
                        *field = false;
                        return "";
                    }
                    return "cannot parse '" + key + "' as bool: strconv.ParseBool: parsing " + toolkit::quotedText(v.text) +
                           ": invalid syntax";
                }
                default: return unconvertible(key, "bool", v);
            }
        }
    }
    return "";
}

std::string absoluteClean(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    return p.lexically_normal().string();
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return "";
}

}  // namespace

std::string envName(const std::string& key) {
    std::string out = "DORVEX_";
    for (char c : key) {
        if (c == '.' || c == '-')
            out += '_';
        else
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

struct Loader::State {
    mutable std::mutex mu;
    std::shared_ptr<const Value> root = std::make_shared<Value>();
    std::thread thread;
    std::atomic<bool> running{false};
    int stopFd = -1;
};

Loader::Loader(std::string path) : path_(absoluteClean(path)), state_(std::make_unique<State>()) {}

Loader::~Loader() { stop(); }

void Loader::read() {
    std::string text = toolkit::readFile(path_);
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw Error(std::string("While parsing config: ") + e.what());
    }
    Value root = fromYaml(doc);
    if (root.kind == Value::Null) root.kind = Value::Map;
    if (root.kind != Value::Map)
        throw Error(std::string("While parsing config: cannot unmarshal !!") +
                    (root.kind == Value::Seq ? "seq" : "str") + " into map[string]interface {}");
    auto next = std::make_shared<const Value>(std::move(root));
    std::lock_guard lock(state_->mu);
    state_->root = std::move(next);
}

Server Loader::decode(const Server& base, std::string* errors) const {
    std::shared_ptr<const Value> root;
    {
        std::lock_guard lock(state_->mu);
        root = state_->root;
    }
    Server out = base;
    std::vector<std::string> problems;
    std::vector<std::string> badSections;
    for (const KeyDef& def : keys()) {
        // Walk the file's tree along the key.
        std::string key = def.key;
        auto dot = key.find('.');
        std::string section = key.substr(0, dot), name = key.substr(dot + 1);
        const Value* fileValue = nullptr;
        if (const Value* sec = root->child(section)) {
            if (sec->kind == Value::Map) {
                fileValue = sec->child(name);
            } else if (sec->kind != Value::Null &&
                       std::find(badSections.begin(), badSections.end(), section) == badSections.end()) {
                badSections.push_back(section);
                problems.push_back("'" + section + "' expected a map, got '" + kindName(sec->kind) + "'");
            }
        }
        if (!fileValue && !def.def) continue;  // neither file nor defaults hold the key
        Value chosen;
        const char* env = std::getenv(envName(key).c_str());
        if (env && *env)
            chosen = Value::str(env);
        else
            chosen = fileValue ? *fileValue : *def.def;
        std::string err = assign(def, chosen, out);
        if (!err.empty()) problems.push_back(err);
    }
    if (errors) {
        errors->clear();
        if (!problems.empty()) {
            *errors = std::to_string(problems.size()) + " error(s) decoding:\n";
            for (const auto& p : problems) *errors += "\n* " + p;
        }
    }
    return out;
}

void Loader::watch(std::function<void()> onChange) {
    stop();
    auto slash = path_.find_last_of('/');
    std::string dir = slash == 0 ? "/" : path_.substr(0, slash);
    std::string base = path_.substr(slash + 1);

    int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) throw Error("config watch: " + toolkit::errnoText(errno));
    // No IN_MODIFY: the directory may hold a busy SQLite file, and every
    // write to it would wake this thread. A save is seen when it is closed,
    // or when a new file is moved into place.
    if (inotify_add_watch(ifd, dir.c_str(),
                          IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF) < 0) {
        int err = errno;
        ::close(ifd);
        throw Error("config watch " + dir + ": " + toolkit::errnoText(err));
    }
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        ::close(ifd);
        throw Error("config watch: " + toolkit::errnoText(errno));
    }
    state_->stopFd = stopFd;
    state_->running = true;
    std::string linked = realPath(path_);
    state_->thread = std::thread([this, ifd, stopFd, base, linked, onChange = std::move(onChange)]() mutable {
        alignas(inotify_event) char buf[65536];
        bool changed = false, ended = false;
        // Reads what is queued; sets changed/ended from the events.
        auto drain = [&] {
            bool entriesMoved = false;
            for (;;) {
                ssize_t n = ::read(ifd, buf, sizeof buf);
                if (n <= 0) break;
                for (char* p = buf; p < buf + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    p += sizeof(inotify_event) + ev->len;
                    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ended = true;
                    std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
                    if (name == base) {
                        if (ev->mask & IN_DELETE) ended = true;
                        if (ev->mask & (IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO)) changed = true;
                    } else if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) {
                        entriesMoved = true;
                    }
                }
            }
            // Another entry of the directory came or went: the file's path may
            // now lead elsewhere (for example a swapped directory link next to
            // it). Resolved once per batch of events, not per event.
            if (!entriesMoved) return;
            std::string now = realPath(path_);
            if (!now.empty() && now != linked) {
                linked = now;
                changed = true;
            }
        };
        pollfd fds[2] = {{ifd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        while (!ended) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            drain();
            // Let a writer finish: gather the events of the next moments too,
            // so that one save gives one reload of the complete file.
            while (changed && !ended) {
                pollfd more[2] = {{ifd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                int r = ::poll(more, 2, 50);
                if (r <= 0 || more[1].revents) break;
                drain();
            }
            if (ended) break;
            if (changed) {
                changed = false;
                try {
                    read();
                } catch (const std::exception&) {
                    // The previous contents stay in effect.
                }
                try {
                    onChange();
                } catch (const std::exception& e) {
                    log::println(std::string("config reload: ") + e.what());
                }
            }
        }
        ::close(ifd);
        state_->running = false;
    });
}

void Loader::stop() {
    if (!state_->thread.joinable()) return;
    uint64_t one = 1;
    if (::write(state_->stopFd, &one, sizeof one) < 0) {
        // The thread still ends when the file is removed; nothing else to do.
    }
    state_->thread.join();
    ::close(state_->stopFd);
    state_->stopFd = -1;
}

bool Loader::watching() const { return state_->running; }

void loadConfig(const std::string& path) {
    log::println("config file: " + path);
    // Lives for the process: its watcher thread runs until the process ends.
    auto* loader = new Loader(path);
    try {
        loader->read();
    } catch (const Error& e) {
        throw Error(std::string("Fatal error config file: ") + e.what() + " \n");
    }
    std::string errors;
    Server first = loader->decode(Server{}, &errors);
    if (!errors.empty()) log::println(errors);
    if (first.system.node < 0 || first.system.node > snowflake::kNodeMax)
        throw Error("system.node is " + std::to_string(first.system.node) + ": Node number must be between 0 and " +
                    std::to_string(snowflake::kNodeMax));
    publish(std::make_shared<const Server>(std::move(first)));

    try {
        loader->watch([loader] {
        log::println("config file changed: " + loader->path());
        std::string errs;
        auto previous = get();
        Server next = loader->decode(*previous, &errs);
        if (!errs.empty()) log::println(errs);
        if (next.system.node < 0 || next.system.node > snowflake::kNodeMax) {
            log::println("system.node is " + std::to_string(next.system.node) +
                         ": Node number must be between 0 and " + std::to_string(snowflake::kNodeMax) +
                         "; keeping " + std::to_string(previous->system.node));
            next.system.node = previous->system.node;
        }
        publish(std::make_shared<const Server>(std::move(next)));
        });
    } catch (const Error& e) {
        // Serving goes on with the settings read; only live reload is lost.
        log::println(e.what());
    }
}

}  // namespace dv::config
