/*
 * Serves HTTP/1.1 on a loopback socket with one accepting thread and one thread per connection.
 * serve() reads a request, records it, runs the handler and writes the Reply, whole or in timed
 * chunks, then goes on with the next request on the same connection. The recordings, the handler
 * and the set of open descriptors are guarded by mu_, and cv_ wakes the wait functions when a
 * count moves. The destructor relies on that set to unblock threads that sit in a read.
 */
#include "support/fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "toolkit/strings.h"

namespace dv::test {

namespace {

using toolkit::iequals;

std::string trim(std::string_view s) { return std::string(toolkit::trimChars(s, " \t\r\n")); }

// Codes outside the list, such as 499, get the neutral text "Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// Names compare without regard to case, and the first of several equal headers wins.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply Reply::json(int status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(contentType)}};
    r.body = std::move(body);
    return r;
}

// The delay comes before every event, the first one included.
Reply Reply::sse(std::vector<std::string> events, std::chrono::milliseconds delay) {
    Reply r;
    r.streamed = true;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    for (auto& e : events) r.steps.push_back({delay, std::move(e)});
    return r;
}

std::string sseData(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }
// The text goes out without JSON quoting, so a marker like [DONE] arrives bare.
std::string sseData(const std::string& raw) { return "data: " + raw + "\n\n"; }
std::string sseEvent(const std::string& name, const nlohmann::json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// Window bits 15 + 16 make zlib write a gzip header and trailer instead of its own. The buffer is
// sized from deflateBound() so that one call with Z_FINISH can take the whole input; total_out
// then gives the real length.
std::string gzipBytes(const std::string& plain) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

FakeUpstream::FakeUpstream(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several servers can run side by side;
    // getsockname() below reads which one it was.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, SOMAXCONN) != 0)
        throw std::runtime_error("fake upstream: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and port_ is known.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set first so that the threads take their failing calls as the
// end; shutting down the listener wakes accept4(). Once the accepting thread is joined, no
// connection can be added, and the remaining ones can be shut down and joined.
FakeUpstream::~FakeUpstream() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    {
        // Shutting the sockets down ends blocked reads. The lock is released before the joins
        // because each worker takes mu_ on its way out.
        std::lock_guard lock(mu_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // No lock is needed here: the accepting thread was the one that appended to workers_.
    for (auto& t : workers_) t.join();
}

std::string FakeUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes effect from the next request recorded; a handler already running goes on from its own
// copy.
void FakeUpstream::setHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

RecordedRequest FakeUpstream::last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

size_t FakeUpstream::openConnections() const {
    std::lock_guard lock(mu_);
    return openFds_.size();
}

size_t FakeUpstream::requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

// The counter is raised under mu_, so a change cannot slip in between the check and the wait. A
// count already reached returns at once.
bool FakeUpstream::waitClientsGone(int count, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return clientsGone_.load() >= count; });
}

bool FakeUpstream::waitConnectionsEnded(int count, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return ended_.load() >= count; });
}

bool FakeUpstream::waitRequests(size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return requests_.size() >= count; });
}

void FakeUpstream::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // An interrupted call or a connection dropped before it was accepted does not end the
            // server; other errors end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Without this the system may hold back small chunks to join them, which would blur the
        // timing of the steps.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int number = ++connections_;
        // The descriptor is registered before its thread starts, so the erase at the end of
        // serve() finds it. Finished threads stay in workers_ until the destructor joins them.
        std::lock_guard lock(mu_);
        openFds_.insert(fd);
        workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

// send() may take only part of the bytes, so the loop goes on from `off`. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the test process.
bool FakeUpstream::sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

bool FakeUpstream::pause(int fd, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 50 ms so that a stop is noticed: 120 ms takes about 50, 50
        // and 20.
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
        if (r > 0) {
            char c;
            // Peeking leaves a real byte in place for serve() to read. Zero means the peer closed
            // its side; EAGAIN means that it is still there.
            ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if (p.revents & (POLLHUP | POLLERR)) return false;
            // A client sends nothing while it waits for an answer; data here
            // would be a pipelined request, which the tests never make.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

// The zero timeout makes this a snapshot that does not block, fit for calling repeatedly from a
// handler that holds a request.
bool FakeUpstream::peerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (p.revents & (POLLHUP | POLLERR));
}

// `buf` outlives a single request: bytes read beyond one request's end stay in it as the start of
// the next. Every exit goes through `done`, which releases the descriptor.
void FakeUpstream::serve(int fd, int number) {
    std::string buf;
    char chunk[65536];
    auto readMore = [&]() -> bool {
        while (true) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf.append(chunk, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    };
    while (!stopping_) {
        size_t headEnd;
        // Reads until the blank line that ends the headers. A client closing an idle kept-alive
        // connection ends up here as well and leaves through `done`.
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
            if (!readMore()) goto done;
        {
            RecordedRequest req;
            req.connection = number;
            std::string head = buf.substr(0, headEnd);
            buf.erase(0, headEnd + 4);
            size_t lineEnd = head.find("\r\n");
            std::string requestLine = head.substr(0, lineEnd);
            // The target lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" these
            // are at 3 and 10, so 6 characters from position 4 give "/a?b=1", split below into the
            // path "/a" and the query "b=1".
            size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
            req.method = requestLine.substr(0, sp1);
            req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            // Header lines start after the request line; with no line break in the head there are
            // none.
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos) req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
                pos = e + 2;
            }
            // Chunked coding is checked first, so a Content-Length sent beside it is ignored.
            if (iequals(req.header("Transfer-Encoding"), "chunked")) {
                while (true) {
                    size_t e;
                    while ((e = buf.find("\r\n")) == std::string::npos)
                        if (!readMore()) goto done;
                    size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
                    // Waits for the size line, the data and both line breaks. For
                    // "5\r\nhello\r\n", e is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed; the data
                    // starts at offset 3. `e` stays right while reading because readMore() only
                    // appends.
                    while (buf.size() < e + 2 + size + 2)
                        if (!readMore()) goto done;
                    req.body.append(buf, e + 2, size);
                    buf.erase(0, e + 2 + size + 2);
                    // The chunk of size 0 ends the body, after its own bytes have been removed
                    // from `buf`.
                    if (size == 0) break;
                }
            } else if (std::string cl = req.header("Content-Length"); !cl.empty()) {
                size_t len = std::stoul(cl);
                while (buf.size() < len)
                    if (!readMore()) goto done;
                req.body = buf.substr(0, len);
                buf.erase(0, len);
            }

            Handler handler;
            {
                // The request is recorded before it is answered, so a test can see one whose
                // handler is still holding it. The handler is copied out and runs without mu_, so
                // it may block or call requests() without stalling other connections.
                std::lock_guard lock(mu_);
                requests_.push_back(req);
                handler = handler_;
            }
            cv_.notify_all();
            // Set after the recording, so the stored copy has no clientGone: the descriptor number
            // means nothing once the connection is closed.
            req.clientGone = [fd] { return peerClosed(fd); };
            Reply reply = handler ? handler(req) : Reply::text(404, "no handler");
            if (reply.unanswered) {
                if (reply.reset) {
                    // Lingering switched on with zero seconds makes the close at `done` send a
                    // reset instead of an orderly end.
                    linger abort{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                goto done;
            }

            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            // A Content-Length given by the handler is kept as it is and may differ from the real
            // body size.
            bool hasLength = false;
            for (const auto& [k, v] : reply.headers) {
                out += k + ": " + v + "\r\n";
                if (iequals(k, "Content-Length")) hasLength = true;
            }
            if (reply.close) out += "Connection: close\r\n";
            if (!reply.streamed) {
                if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
                out += "\r\n";
                // A HEAD answer states the length of the body but does not carry it.
                if (req.method != "HEAD") out += reply.body;
                if (!sendAll(fd, out)) goto done;
                if (reply.close || reply.drop) goto done;
                continue;
            }
            out += "Transfer-Encoding: chunked\r\n\r\n";
            bool alive = sendAll(fd, out);
            for (const auto& step : reply.steps) {
                if (!alive) break;
                if (step.delay.count() > 0) alive = pause(fd, step.delay);
                if (!alive) break;
                // `make` runs after the delay, so it can build data from the state at that moment.
                std::string data = step.make ? step.make() : step.data;
                // An empty piece must be skipped: a chunk of size 0 would tell the client that the
                // body is complete.
                if (!data.empty()) {
                    char size[32];
                    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
                    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                    alive = sendAll(fd, size + data + "\r\n");
                }
            }
            if (alive && reply.hang.count() > 0) alive = pause(fd, reply.hang);
            if (!alive) {
                // pause() also fails when the server stops, and that must not count as a client
                // leaving.
                if (!stopping_) {
                    std::lock_guard lock(mu_);
                    ++clientsGone_;
                }
                cv_.notify_all();
                goto done;
            }
            // With `cut` the closing zero chunk below is not sent, so the client sees a body that
            // breaks off.
            if (reply.cut || reply.close) goto done;
            if (!sendAll(fd, "0\r\n\r\n")) goto done;
        }
    }
done:
    {
        std::lock_guard lock(mu_);
        // Erased before the close: afterwards the system may give the same number to a new
        // connection, and the destructor must not shut down a descriptor that this thread no
        // longer owns.
        openFds_.erase(fd);
    }
    ::close(fd);
    // Counted once closed, so that a test waiting for the end finds the
    // client's side of the connection closed as well.
    {
        std::lock_guard lock(mu_);
        // Connections that end because the server is stopping are left out of the count.
        if (!stopping_) ++ended_;
    }
    cv_.notify_all();
}

}  // namespace dv::test
