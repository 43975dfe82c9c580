/*
 * Carries one HTTP exchange from the parsed request to its answer. The constructor cuts the target
 * into path, query and segments; query pairs and forms are parsed on first use and kept. An answer
 * is either gathered in the context, as an owned or a borrowed body, or streamed through the sink
 * given to attach. Client loss and process shutdown meet in one stop source, which ends the waits
 * of handlers and of the loop that drives an asynchronous body. Body decoding belongs before any
 * reading of the body, since it replaces the body and its headers.
 */
#include "core/http/context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "core/error.h"
#include "core/http/router.h"
#include "core/http/shutdown.h"
#include "toolkit/strings.h"

namespace dv::http {

namespace {
// A line break in a value would start a new header line, so "a\r\nb" is stored as "ab".
std::string cleanHeaderValue(std::string_view v) {
    auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (std::none_of(v.begin(), v.end(), breaks)) return std::string(v);  // nearly all: one copy
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (!breaks(c)) out.push_back(c);
    return out;
}

bool validHeaderName(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (c <= 32 || c >= 127 || c == ':') return false;
    return true;
}

// Proxies write such lists with the client's side first: "https, http" gives "https".
std::string_view firstListValue(std::string_view v) {
    v = v.substr(0, v.find(','));
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
}
}  // namespace

Context::Context(Request request) : req_(std::move(request)) {
    std::string_view target = req_.target;
    // Absolute form ("http://host/path") routes by its path.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && scheme < target.find('/')) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rawQuery_ = std::string(target.substr(q + 1));
    if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
    lowerPath_ = toolkit::asciiLower(path_);
    // Segments are offset and length pairs into path_, so path_ must not change afterwards.
    // "/a//b/" gives (1,1), (3,0), (4,1): an inner empty segment is kept, the trailing slash adds
    // none, and "/" has no segments.
    std::size_t pos = 1;
    while (pos <= path_.size()) {
        auto slash = path_.find('/', pos);
        if (slash == std::string::npos) slash = path_.size();
        if (slash == path_.size() && slash == pos) break;  // trailing slash
        segments_.emplace_back(pos, slash - pos);
        pos = slash + 1;
    }
}

Context::~Context() = default;

// The first match wins. An absent header and an empty one look alike here; hasHeader tells them
// apart. The view points into the request and does not outlast a decodeBody that rewrites the
// headers.
std::string_view Context::header(std::string_view name) const {
    for (const auto& h : req_.headers)
        if (iequals(h.name, name)) return h.value;
    return {};
}

bool Context::hasHeader(std::string_view name) const {
    for (const auto& h : req_.headers)
        if (iequals(h.name, name)) return true;
    return false;
}

const std::vector<std::pair<std::string, std::string>>& Context::queries() const {
    if (!queries_) queries_ = parseUrlEncoded(rawQuery_);
    return *queries_;
}

// Names match by exact case, and the first of a repeated name wins: "a=1&a=2" gives "1".
std::optional<std::string> Context::queryValue(std::string_view name) const {
    for (const auto& [k, v] : queries())
        if (k == name) return v;
    return std::nullopt;
}

std::string Context::query(std::string_view name) const { return queryValue(name).value_or(std::string()); }

std::string_view Context::param(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

// Where several scheme headers are present, the later one in the request decides; X-Forwarded-Ssl
// counts only when it is "on". The result has no trailing slash.
std::string Context::baseUrl() const {
    std::string scheme = "http";
    for (const auto& h : req_.headers) {
        if (iequals(h.name, "X-Forwarded-Proto") || iequals(h.name, "X-Forwarded-Protocol")) {
            scheme = std::string(firstListValue(h.value));
        } else if (iequals(h.name, "X-Forwarded-Ssl")) {
            if (h.value == "on") scheme = "https";
        } else if (iequals(h.name, "X-Url-Scheme")) {
            scheme = h.value;
        }
    }
    std::string_view host = firstListValue(header("X-Forwarded-Host"));
    if (host.empty()) host = header("Host");
    return scheme + "://" + std::string(host);
}

// A body of another type or a missing boundary throws with status 400 and stores nothing, so a
// later call throws again. The reference holds until decodeBody drops the kept form.
const Form& Context::form() const {
    if (form_) return *form_;
    auto type = mediaType(contentType());
    if (type == "application/x-www-form-urlencoded") {
        form_ = std::make_unique<Form>();
        form_->values = parseUrlEncoded(req_.body);
    } else if (type == "multipart/form-data") {
        auto boundary = contentTypeParam(contentType(), "boundary");
        if (!boundary) throw Error("multipart 请求缺少 boundary", 400);
        form_ = std::make_unique<Form>(parseMultipart(req_.body, *boundary));
    } else {
        throw Error("请求体不是表单", 400);
    }
    return *form_;
}

// Replaces every header of that name, in any case; an invalid name changes nothing. `value` must
// not be a view into a header being replaced, since the old ones are erased before it is copied.
Context& Context::setHeader(std::string_view name, std::string_view value) {
    if (!validHeaderName(name)) return *this;
    std::erase_if(resHeaders_, [&](const Header& h) { return iequals(h.name, name); });
    resHeaders_.push_back({std::string(name), cleanHeaderValue(value)});
    return *this;
}

// Keeps earlier headers of the same name, as repeated ones like Set-Cookie need.
Context& Context::addHeader(std::string_view name, std::string_view value) {
    if (validHeaderName(name)) resHeaders_.push_back({std::string(name), cleanHeaderValue(value)});
    return *this;
}

std::string_view Context::responseHeader(std::string_view name) const {
    for (const auto& h : resHeaders_)
        if (iequals(h.name, name)) return h.value;
    return {};
}

void Context::send(std::string body) {
    staticBody_.reset();
    resBody_ = std::move(body);
}

// Only the view is kept, so the bytes must outlive the sending of the answer.
void Context::sendStatic(std::string_view body) {
    resBody_.clear();
    staticBody_ = body;
}

namespace {

// Inflates `in` into `out` (or only counts, when `out` is null); windowBits
// as zlib takes them (31: gzip, 15: zlib-wrapped deflate, -15: raw deflate).
// Concatenated gzip members are read in turn. 0: done, 1: malformed, 2: over
// `limit`; `size` is what was decoded.
int inflateAll(std::string_view in, int windowBits, std::size_t limit, std::string* out, std::size_t& size) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return 1;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    // Stays "malformed" until a stream ends properly, so each early break below reports failure
    // without setting it.
    int result = 1;
    size = 0;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int rc = inflate(&z, Z_NO_FLUSH);
        size += sizeof buf - z.avail_out;
        if (out) out->append(buf, sizeof buf - z.avail_out);
        // Tested after each buffer, so `out` exceeds the limit by at most one buffer. `size` adds
        // up over all gzip members, and exactly `limit` bytes still pass.
        if (size > limit) {
            result = 2;
            break;
        }
        if (rc == Z_STREAM_END) {
            // Bytes left after the end may be another member in gzip, but make the other two
            // formats malformed. inflateReset keeps the input position, so the next round reads on
            // from there.
            if (z.avail_in == 0 || windowBits != 31) {
                result = z.avail_in == 0 ? 0 : 1;
                break;
            }
            if (inflateReset(&z) != Z_OK) break;
            continue;
        }
        if (rc != Z_OK) break;  // includes input ending inside the stream
        // Input used up with room left in the buffer means a truncated stream. A full buffer may
        // leave output pending inside zlib, so that case goes round again.
        if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return result;
}

}  // namespace

Context::BodyDecoding Context::decodeBody(std::size_t limit) {
    std::string coding = toolkit::asciiLower(toolkit::trimChars(header("Content-Encoding"), " \t"));
    // An unknown coding, or a list such as "gzip, deflate", also comes back as Unchanged with its
    // header in place, so the caller can still see it.
    if (coding.empty() || coding == "identity" || req_.bodyTooLarge) return BodyDecoding::Unchanged;
    int windowBits;
    if (coding == "gzip" || coding == "x-gzip") windowBits = 31;
    else if (coding == "deflate") windowBits = 15;
    else return BodyDecoding::Unchanged;
    // Counted first without keeping anything, so that a body decoding past
    // the limit costs no more than its own size; then decoded once into a
    // buffer of the right size.
    std::size_t size = 0;
    int rc = inflateAll(req_.body, windowBits, limit, nullptr, size);
    if (rc == 1 && windowBits == 15) {
        // "deflate" is sent without its zlib wrapper by some clients.
        windowBits = -15;
        rc = inflateAll(req_.body, windowBits, limit, nullptr, size);
    }
    if (rc == 1) return BodyDecoding::Malformed;
    std::string plain;
    if (rc == 0) {
        plain.reserve(size);
        rc = inflateAll(req_.body, windowBits, limit, &plain, size);
    }
    // Both headers describe the encoded body. A decoded one gets its new length below; one over
    // the limit is emptied and flagged, which makes a further call return Unchanged.
    std::erase_if(req_.headers, [](const Header& h) {
        return iequals(h.name, "Content-Encoding") || iequals(h.name, "Content-Length");
    });
    if (rc == 2) {
        req_.body.clear();
        req_.bodyTooLarge = true;
        return BodyDecoding::TooLarge;
    }
    req_.headers.push_back({"Content-Length", std::to_string(plain.size())});
    req_.body = std::move(plain);
    // A form kept from before was parsed from the encoded bytes.
    form_.reset();
    return BodyDecoding::Decoded;
}

void Context::text(std::string_view body) {
    setHeader("Content-Type", "text/plain; charset=utf-8");
    staticBody_.reset();
    resBody_.assign(body);
}

void Context::json(const nlohmann::json& value) {
    setHeader("Content-Type", "application/json");
    staticBody_.reset();
    // Bytes that are not UTF-8 become the replacement character; the default handler would throw
    // in the middle of answering.
    resBody_ = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text goes out as given, without a syntax check.
void Context::jsonText(std::string body) {
    setHeader("Content-Type", "application/json");
    staticBody_.reset();
    resBody_ = std::move(body);
}

void Context::redirect(std::string_view location, int code) {
    setHeader("Location", location);
    status_ = code;
}

void Context::clearResponse() {
    status_ = 200;
    resHeaders_.clear();
    resBody_.clear();
    staticBody_.reset();
}

void Context::watchClient() const {
    if (watching_ || !sink_) return;
    watching_ = true;
    sink_->watch();
}

// Without a sink the chunks gather in resBody_ and the result is true unless the client was marked
// gone. A failed sink write marks it gone, so later writes return false at once and the stop token
// fires.
bool Context::write(std::string_view chunk) {
    watchClient();
    if (gone_) return false;
    streamed_ = true;
    if (!sink_) {
        staticBody_.reset();
        resBody_.append(chunk);
        return true;
    }
    if (!sink_->write(status_, resHeaders_, chunk)) {
        markGone();
        return false;
    }
    return true;
}

// False leaves the context as it was, so the caller can still run the body itself, for example
// with driveHere.
bool Context::streamAsync(std::shared_ptr<AsyncBody> body) {
    if (!sink_ || !sink_->runsAsyncBodies() || streamed_ || !body) return false;
    streamed_ = true;
    asyncBody_ = std::move(body);
    return true;
}

void LaterAnswerBody::start(std::function<void()> wake) {
    {
        // start and answerIn may come in either order from different threads; the lock lets the
        // second one see the first. If the answer is already in, start wakes at once, else
        // answerIn calls the wake kept here. Both call it outside the lock, so a wake that comes
        // back into this object cannot deadlock.
        std::lock_guard lock(wakeMu_);
        if (!in_) {
            wake_ = std::move(wake);
            return;
        }
    }
    wake();
}

void LaterAnswerBody::answerIn() {
    std::function<void()> wake;
    {
        std::lock_guard lock(wakeMu_);
        in_ = true;
        wake = std::move(wake_);
    }
    if (wake) wake();
}

// Blocks the calling thread, pulling output and writing it until the body is done or the client
// has gone. finish gets true when the client went away and false when the body ended by itself.
void driveHere(Context& ctx, const std::shared_ptr<AsyncBody>& body) {
    // Shared with the wake, which may come after this has returned.
    struct Wakes {
        std::mutex mu;
        std::condition_variable_any cv;
        // Remembers a wake that arrives between a pull and the wait after it; the notification
        // alone would be lost.
        bool woken = false;
    };
    auto wakes = std::make_shared<Wakes>();
    body->start([wakes] {
        {
            std::lock_guard lock(wakes->mu);
            wakes->woken = true;
        }
        wakes->cv.notify_all();
    });
    const std::stop_token stop = ctx.stopToken();
    bool began = false;
    while (true) {
        std::string out;
        AsyncBody::Pull pull = body->pull(out);
        // respond runs once, at the first output or the end, and before the first write, because
        // that write hands the status and headers to the sink.
        if (!began && (!out.empty() || pull.done)) {
            began = true;
            body->respond(ctx);
            // Nothing streamed: the context's answer goes out whole.
            if (out.empty()) {
                if (!pull.settled) body->finish(false);
                return;
            }
        }
        if (!out.empty() && !ctx.write(out)) return body->finish(true);
        if (pull.done) return body->finish(false);
        // A wait on a token that has already fired returns at once, so this loop would spin; an
        // empty token never fires. A wakeAt deadline leads to another pull even without a wake.
        std::unique_lock lock(wakes->mu);
        // Once shutdown has fired the token, only the body's wakes count:
        // it ends itself.
        std::stop_token until = stop.stop_requested() ? std::stop_token() : stop;
        auto woken = [&] { return wakes->woken; };
        if (pull.wakeAt) wakes->cv.wait_until(lock, until, *pull.wakeAt, woken);
        else wakes->cv.wait(lock, until, woken);
        // Cleared under the lock and before the next pull, so a wake during that pull still ends
        // the next wait.
        wakes->woken = false;
        lock.unlock();
        if (ctx.clientGone()) return body->finish(true);
    }
}

std::stop_token Context::stopToken() {
    watchClient();
    if (!shutdownLink_) {
        // The callback holds a copy of stop_, which shares its state, so shutdown fires the same
        // token as markGone. If shutdown has already begun, it runs right here and the token comes
        // back stopped.
        shutdownLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            shutdown::token(), std::function<void()>([src = stop_] () mutable { src.request_stop(); }));
    }
    return stop_.get_token();
}

// Sleeps for `d` and returns true, or returns false as soon as the client goes or shutdown begins.
// The predicate is constantly false, so a spurious wakeup does not cut the sleep short.
bool Context::waitFor(std::chrono::steady_clock::duration d) {
    auto token = stopToken();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token, d, [] { return false; });
    return !token.stop_requested();
}

void Context::next() {
    if (!router_) throw Error("Cannot " + req_.method + " " + path_, 404);
    router_->next(*this);
}

// On true the handler should return: rewind discards whatever it has answered. rewind also clears
// ioThread_, so the second run gets false here and does the work.
bool Context::deferToWorker() {
    if (!ioThread_) return false;
    deferred_ = true;
    return true;
}

// The request and what was parsed from it stay; only the traces of the first run go.
void Context::rewind() {
    clearResponse();
    locals_.clear();
    params_.clear();
    ioThread_ = false;
    deferred_ = false;
}

// Neither pointer is owned, so both must outlive their use here. A null sink makes write gather
// the body instead.
void Context::attach(const Router* router, StreamSink* sink) {
    router_ = router;
    sink_ = sink;
}

void Context::markGone() {
    // Set before the stop request, so whoever the token wakes finds the client already gone.
    gone_ = true;
    stop_.request_stop();
}

bool parseJson(std::string_view text, nlohmann::json& out) {
    // JSON text has no byte-order mark (the parser would skip one silently,
    // and then the raw-text rewrites would see a different document).
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
    // Depth check first: the parser itself is iterative, but destroying and
    // dumping values recurse.
    int depth = 0;
    // Brackets inside strings do not nest, and the character after a backslash is skipped so that
    // an escaped quote does not end the string.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // A depth of exactly kMaxJsonDepth passes. This return leaves `out` untouched, whereas
            // a syntax error below overwrites it with a discarded value.
            if (++depth > kMaxJsonDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    out = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return !out.is_discarded();
}

namespace {
// Takes every event and keeps nothing: checks a text's syntax without
// building its document, whatever its depth.
struct SyntaxCheck final : nlohmann::json_sax<nlohmann::json> {
    // True tells the parser to go on; only parse_error returns false and so fails the check.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
}  // namespace

// Has no depth limit, unlike parseJson, so a text valid here may still be refused there. Text
// after the document makes it invalid.
bool jsonSyntaxValid(std::string_view text) {
    SyntaxCheck check;
    return nlohmann::json::sax_parse(text.begin(), text.end(), &check);
}

// `error` must hold an exception. An Error shows its own text, with its status if that lies in 400
// to 599 and 500 otherwise, so status 0 gives 500. Other exceptions go to stderr, and the client
// sees only the general text.
void answerError(Context& ctx, std::exception_ptr error) {
    int status = 500;
    std::string text = "Internal Server Error";
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (e.status() >= 400 && e.status() <= 599) status = e.status();
        text = e.what();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "panic: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "panic: unknown exception\n");
    }
    // Part of the answer may already be out, so neither status nor body can be replaced.
    if (ctx.streaming()) return;
    ctx.status(status);
    ctx.text(text);
}

}  // namespace dv::http
