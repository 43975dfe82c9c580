/*
 * Drives one blocking TCP socket as an HTTP/1.1 client. Received bytes collect in buffer_, and the
 * line, exact-count and chunk readers cut their pieces from its front, so whatever arrives beyond
 * one piece waits there for the next read. Reads must therefore follow the order on the wire: head
 * first, then body. Failures come back as false, nullopt or a response with status 0, not as
 * exceptions.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dv::test {

namespace {
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char may hold.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}
}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return true;
    return false;
}

// A failure at any step leaves fd_ at -1, which open() reports.
Connection::Connection(int port, std::chrono::milliseconds timeout, const char* address) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        return;
    }
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. Zero in both fields would mean waiting without limit. The
    // options are set before connect so that the send timeout bounds connecting too on Linux.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Small pieces go out at once instead of waiting for earlier ones to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) close();
}

Connection::~Connection() { close(); }

// Can be called repeatedly: with fd_ at -1 the destructor does not close a number that may since
// belong to another descriptor. buffer_ is kept, so bytes already received remain readable.
void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // The kernel may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends one recv to buffer_. False covers end of stream, timeout and error alike, but only end
// of stream sets eof_, so a later call may try again after a timeout.
bool Connection::fill() {
    if (fd_ < 0 || eof_) return false;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

std::string Connection::readSome() {
    if (buffer_.empty()) fill();
    return std::exchange(buffer_, std::string());
}

bool Connection::closedByPeer() {
    // Unread bytes count as not closed yet, even when the end of stream has already been seen.
    if (!buffer_.empty()) return false;
    if (eof_) return true;
    if (fd_ < 0) return true;
    char c;
    // This blocks up to the timeout, and a timeout yields false. A byte that does arrive goes into
    // buffer_ so the next reader still gets it.
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) {
        eof_ = true;
        return true;
    }
    if (n > 0) buffer_.push_back(c);
    return n < 0 && errno == ECONNRESET;
}

std::optional<std::string> Connection::readLine() {
    while (true) {
        auto pos = buffer_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 2);
            return line;
        }
        // An unfinished line stays in buffer_.
        if (!fill()) return std::nullopt;
    }
}

// Takes nothing from buffer_ unless all n bytes are there; n of 0 gives an empty string without
// reading.
std::optional<std::string> Connection::readExact(std::size_t n) {
    while (buffer_.size() < n)
        if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

HttpResponse Connection::readHead() {
    HttpResponse r;
    auto status = readLine();
    // Status 0 tells callers that no answer came.
    if (!status) return r;
    // "HTTP/1.1 200 OK"
    auto sp = status->find(' ');
    if (sp != std::string::npos) r.status = std::atoi(status->c_str() + sp + 1);
    // The empty line ends the head. A failed read ends it too, returning the headers gathered so
    // far.
    while (auto line = readLine()) {
        if (line->empty()) break;
        auto colon = line->find(':');
        if (colon == std::string::npos) continue;
        std::string value = line->substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line->substr(0, colon), value);
    }
    return r;
}

std::optional<std::string> Connection::readChunk() {
    auto sizeLine = readLine();
    if (!sizeLine) return std::nullopt;
    // Parsing stops at the first character that is not a hex digit, so "1a;x" gives 26.
    std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
    if (size == 0) {
        readLine();  // the empty line after the last chunk
        return std::nullopt;
    }
    auto data = readExact(size);
    // Takes the line end behind the data. Left in place, it would be read as the next size line,
    // parse as 0 and end the body early.
    readLine();
    return data;
}

HttpResponse Connection::readResponse(bool headRequest) {
    HttpResponse r = readHead();
    if (r.status == 0) return r;
    while (r.status == 100) r = readHead();
    // These answers carry no body even if they state a length; waiting for one would run into the
    // timeout.
    if (headRequest || r.status == 204 || r.status == 304) return r;
    if (iequal(r.header("Transfer-Encoding"), "chunked")) {
        while (auto c = readChunk()) r.body += *c;
    } else if (r.hasHeader("Content-Length")) {
        // A body cut short leaves r.body empty, while status and headers are kept.
        auto body = readExact(std::strtoul(r.header("Content-Length").c_str(), nullptr, 10));
        if (body) r.body = *body;
    } else {
        // With no length given, the body is everything up to the close, or up to a timeout.
        while (fill()) {
        }
        r.body = std::exchange(buffer_, std::string());
    }
    return r;
}

std::string formatRequest(std::string_view method, std::string_view target, std::string_view body,
                          const Headers& headers) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    // Host and a length are added only if the caller gave none, so a test can send its own values,
    // even ones that do not match the body.
    bool host = false, length = false;
    for (const auto& [k, v] : headers) {
        if (iequal(k, "Host")) host = true;
        if (iequal(k, "Content-Length") || iequal(k, "Transfer-Encoding")) length = true;
        out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!host) out += "Host: 127.0.0.1\r\n";
    // An empty POST gets "Content-Length: 0"; an empty GET gets no length.
    if (!length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
}

HttpResponse Connection::request(std::string_view method, std::string_view target, std::string_view body,
                                 const Headers& headers) {
    if (!send(formatRequest(method, target, body, headers))) return {};
    return readResponse(method == "HEAD");
}

HttpResponse request(int port, std::string_view method, std::string_view target, std::string_view body,
                     const Headers& headers) {
    // If connecting failed, sending fails too and the caller sees status 0.
    Connection c(port);
    return c.request(method, target, body, headers);
}

HttpResponse get(int port, std::string_view target, const Headers& headers) {
    return request(port, "GET", target, {}, headers);
}

HttpResponse postJson(int port, std::string_view target, std::string_view json, const Headers& headers) {
    Headers h = headers;
    h.emplace_back("Content-Type", "application/json");
    return request(port, "POST", target, json, h);
}

}  // namespace dv::test
