#pragma once
// A loopback HTTP/1.1 server standing in for an upstream provider in tests.
// A handler sees each recorded request and scripts the answer: a whole body,
// or timed pieces sent as they are due (chunked), optionally cut off or left
// hanging. The server records every request and notices clients that leave
// in the middle of a streamed answer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // the number of the connection it came on, from 1
    // Inside the handler only: whether the client has closed the connection
    // (a held long poll that its client gave up).
    std::function<bool()> clientGone;

    std::string header(const std::string& name) const;  // "" when absent
    nlohmann::json json() const;                        // discarded when not JSON
};

struct Step {
    Step() = default;
    Step(std::chrono::milliseconds d, std::string bytes) : delay(d), data(std::move(bytes)) {}

    std::chrono::milliseconds delay{0};  // wait before sending `data`
    std::string data;
    std::function<std::string()> make;  // when set, builds the data at sending time
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;         // whole answer, with its Content-Length
    std::vector<Step> steps;  // when `streamed`: chunks sent in turn
    bool streamed = false;
    bool cut = false;         // close the connection after the steps, body unfinished
    std::chrono::milliseconds hang{0};  // after the steps, send nothing for this long
    bool close = false;       // close the connection after the answer
    bool drop = false;        // close it after the answer without saying so (kept-alive as far as the client knows)
    // Read the request, then close the connection without a byte of answer;
    // with `reset` abortively, so that the client reads a reset, not an end.
    bool unanswered = false;
    bool reset = false;

    static Reply json(int status, const nlohmann::json& body);
    static Reply text(int status, std::string body, std::string contentType = "text/plain");
    // Server-sent events, each `delay` apart.
    static Reply sse(std::vector<std::string> events, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
};

// "data: <json>\n\n" and "event: <name>\ndata: <json>\n\n".
std::string sseData(const nlohmann::json& data);
std::string sseData(const std::string& raw);
std::string sseEvent(const std::string& name, const nlohmann::json& data);
std::string gzipBytes(const std::string& plain);

class FakeUpstream {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit FakeUpstream(Handler handler = {});
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"
    void setHandler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    RecordedRequest last() const;  // the last request; empty when none
    size_t requestCount() const;
    int connections() const { return connections_.load(); }
    // Connections open now, each served by a thread of its own.
    size_t openConnections() const;
    // Streamed answers whose client closed the connection before the end.
    int clientsGone() const { return clientsGone_.load(); }
    bool waitClientsGone(int count, std::chrono::milliseconds within);
    // Connections that ended while the server ran (either side closed),
    // counted once the server has closed its end.
    int connectionsEnded() const { return ended_.load(); }
    bool waitConnectionsEnded(int count, std::chrono::milliseconds within);
    bool waitRequests(size_t count, std::chrono::milliseconds within);

private:
    void acceptLoop();
    void serve(int fd, int number);
    bool sendAll(int fd, const std::string& bytes);
    // Waits up to `d`; false when the peer closed or the server stops.
    bool pause(int fd, std::chrono::milliseconds d);
    static bool peerClosed(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> clientsGone_{0};
    std::atomic<int> ended_{0};
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::set<int> openFds_;
    std::vector<std::thread> workers_;
};

}  // namespace dv::test
