#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTP/1.1 client over plain sockets for tests: whole
// requests, raw bytes (malformed input), and answers read piece by piece
// (event streams). Every read gives up after the connection's timeout.
namespace dv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;
    // First header of that name (any letter case); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

class Connection {
public:
    // To 127.0.0.1, or to `address` (an IPv4 or IPv6 literal such as "::1").
    explicit Connection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        const char* address = "127.0.0.1");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }
    // Writes everything; false once the peer is gone.
    bool send(std::string_view bytes);
    // Whatever arrives next (empty at end of stream or timeout).
    std::string readSome();
    // One whole answer (Content-Length, chunked, or up to the close).
    HttpResponse readResponse(bool headRequest = false);
    // Status line and headers only; then readChunk() for a chunked body.
    HttpResponse readHead();
    // The next chunk's data; nothing after the last chunk or on failure.
    std::optional<std::string> readChunk();
    // True when the server closed the connection (reads end of stream).
    bool closedByPeer();
    void close();

    HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                         const Headers& headers = {});

private:
    bool fill();
    std::optional<std::string> readLine();
    std::optional<std::string> readExact(std::size_t n);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// One request on its own connection.
HttpResponse request(int port, std::string_view method, std::string_view target, std::string_view body = {},
                     const Headers& headers = {});
HttpResponse get(int port, std::string_view target, const Headers& headers = {});
HttpResponse postJson(int port, std::string_view target, std::string_view json, const Headers& headers = {});

// The request bytes as this client sends them.
std::string formatRequest(std::string_view method, std::string_view target, std::string_view body,
                          const Headers& headers);

}  // namespace dv::test
