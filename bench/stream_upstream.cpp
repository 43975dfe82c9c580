// Fake upstream for bench/relay.sh and bench/relay-stream.sh: OpenAI chat
// completions from epoll loops, so that thousands of open streams cost it a
// socket each, its accept rate never bounds the ramp and its own tail stays
// far below the gateway's (the test suite's fake starts a thread per
// connection). A request without "stream": true gets the whole answer of the
// suite's bench fake ("pong", 12 + 3 tokens). A streamed request's last
// message reads "<events> <interval ms>"; the answer is that many OpenAI
// chunks whose content is the monotonic clock in nanoseconds when the chunk
// left, then a finish chunk, a usage chunk and "[DONE]". Connections are
// kept alive.
//
//   stream_upstream [--port 0] [--ports-file FILE] [--threads 1]
// --threads N runs N loops, each with a listener of its own on the same port
// (SO_REUSEPORT), so the kernel spreads the connections over them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Conn {
    int fd = -1;
    std::string in;
    std::string out;
    int eventsLeft = -1;  // -1: no answer running
    int events = 0;
    int64_t intervalNs = 0;
    uint64_t generation = 0;  // tells a timer of a closed connection's fd apart
};

struct Due {
    int64_t at;
    int fd;
    uint64_t generation;
    bool operator>(const Due& o) const { return at > o.at; }
};

// The whole answer, byte for byte as the suite's bench fake writes it.
const std::string kWholeAnswer =
    "{\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"message\":{\"content\":\"pong\",\"role\":"
    "\"assistant\"}}],\"id\":\"chatcmpl-bench\",\"model\":\"bench-up\",\"object\":\"chat.completion\",\"usage\":{"
    "\"completion_tokens\":3,\"prompt_tokens\":12,\"total_tokens\":15}}";
const std::string kWholeReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(kWholeAnswer.size()) + "\r\n\r\n" + kWholeAnswer;

// Header names compared without regard to letter case.
size_t findNoCase(std::string_view text, std::string_view lowerNeedle) {
    for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < lowerNeedle.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == lowerNeedle[j]) ++j;
        if (j == lowerNeedle.size()) return i;
    }
    return std::string_view::npos;
}

// "stream": true anywhere in the body, with any spaces around the colon.
bool wantsStream(std::string_view body) {
    for (size_t at = body.find("\"stream\""); at != std::string_view::npos; at = body.find("\"stream\"", at + 1)) {
        size_t i = at + 8;
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
        if (i >= body.size() || body[i] != ':') continue;
        ++i;
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
        if (body.substr(i, 4) == "true") return true;
    }
    return false;
}

const char* kChunkHead = "data: {\"choices\":[{\"delta\":{\"content\":\"";
const char* kChunkTail =
    "\"},\"finish_reason\":null,\"index\":0}],\"id\":\"chatcmpl-bench\",\"model\":\"bench-up\",\"object\":\"chat.completion.chunk\"}\n\n";

void chunk(std::string& out, const std::string& data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out += size;
    out += data;
    out += "\r\n";
}

class Loop {
public:
    int listen(int port) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd_, 65535) != 0) {
            std::perror("stream_upstream: listen");
            std::exit(1);
        }
        socklen_t len = sizeof addr;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr), &len);
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        add(lfd_, EPOLLIN);
        return ntohs(addr.sin_port);
    }

    void run() {
        std::vector<epoll_event> evs(1024);
        for (;;) {
            int wait = 1000;
            if (!timers_.empty()) {
                int64_t left = timers_.top().at - nowNs();
                wait = left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
            }
            int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), wait);
            for (int i = 0; i < n; ++i) {
                int fd = evs[static_cast<size_t>(i)].data.fd;
                if (fd == lfd_) {
                    acceptAll();
                    continue;
                }
                auto it = conns_.find(fd);
                if (it == conns_.end()) continue;
                uint32_t e = evs[static_cast<size_t>(i)].events;
                if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(it->second);
                if (conns_.count(fd) && (e & EPOLLOUT)) flush(conns_[fd]);
            }
            int64_t now = nowNs();
            while (!timers_.empty() && timers_.top().at <= now) {
                Due d = timers_.top();
                timers_.pop();
                auto it = conns_.find(d.fd);
                if (it != conns_.end() && it->second.generation == d.generation) step(it->second);
            }
        }
    }

private:
    void add(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    void acceptAll() {
        for (;;) {
            int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn& c = conns_[fd];
            c = Conn{};
            c.fd = fd;
            c.generation = ++generations_;
            add(fd, EPOLLIN | EPOLLOUT | EPOLLET);
        }
    }

    void closeConn(Conn& c) {
        ::close(c.fd);
        conns_.erase(c.fd);
    }

    void readFrom(Conn& c) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return closeConn(c);
            if (errno == EAGAIN) break;
        }
        if (c.eventsLeft < 0) parseRequest(c);
    }

    void parseRequest(Conn& c) {
        // Pipelined whole answers are written together.
        while (c.eventsLeft < 0) {
            auto headEnd = c.in.find("\r\n\r\n");
            if (headEnd == std::string::npos) break;
            size_t length = 0;
            std::string_view head(c.in.data(), headEnd);
            if (auto at = findNoCase(head, "content-length:"); at != std::string_view::npos)
                length = std::strtoul(c.in.c_str() + at + 15, nullptr, 10);
            if (c.in.size() < headEnd + 4 + length) break;
            std::string_view body(c.in.data() + headEnd + 4, length);
            if (!wantsStream(body)) {
                c.out += kWholeReply;
                c.in.erase(0, headEnd + 4 + length);
                continue;
            }
            int events = 20, interval = 50;
            if (auto at = body.rfind("\"content\":\""); at != std::string_view::npos)
                std::sscanf(std::string(body.substr(at + 11)).c_str(), "%d %d", &events, &interval);
            c.in.erase(0, headEnd + 4 + length);
            c.events = events;
            c.eventsLeft = events;
            c.intervalNs = static_cast<int64_t>(interval) * 1000000;
            c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
            return step(c);
        }
        flush(c);
    }

    // The next chunk of the running answer, then the next timer or the end.
    void step(Conn& c) {
        if (c.eventsLeft > 0) {
            --c.eventsLeft;
            chunk(c.out, kChunkHead + std::to_string(nowNs()) + kChunkTail);
        }
        if (c.eventsLeft > 0) {
            timers_.push({nowNs() + c.intervalNs, c.fd, c.generation});
        } else {
            chunk(c.out, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"chatcmpl-bench\","
                         "\"model\":\"bench-up\",\"object\":\"chat.completion.chunk\"}\n\n");
            chunk(c.out, "data: {\"choices\":[],\"id\":\"chatcmpl-bench\",\"model\":\"bench-up\",\"object\":"
                         "\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":" +
                             std::to_string(c.events) + ",\"prompt_tokens\":12,\"total_tokens\":" +
                             std::to_string(12 + c.events) + "}}\n\n");
            chunk(c.out, "data: [DONE]\n\n");
            c.out += "0\r\n\r\n";
            c.eventsLeft = -1;
        }
        int fd = c.fd;
        flush(c);
        auto it = conns_.find(fd);
        if (it != conns_.end() && it->second.eventsLeft < 0 && !it->second.in.empty()) parseRequest(it->second);
    }

    void flush(Conn& c) {
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) return;
            if (n < 0 && errno == EINTR) continue;
            return closeConn(c);
        }
    }

    int lfd_ = -1;
    int ep_ = -1;
    uint64_t generations_ = 0;
    std::unordered_map<int, Conn> conns_;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> timers_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int threads = 1;
    std::string portsFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--port") port = std::atoi(argv[i + 1]);
        else if (k == "--ports-file") portsFile = argv[i + 1];
        else if (k == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    }
    // Every loop listens before the port is announced.
    std::vector<Loop> loops(static_cast<size_t>(threads));
    int bound = loops[0].listen(port);
    for (size_t i = 1; i < loops.size(); ++i) loops[i].listen(bound);
    if (!portsFile.empty()) std::ofstream(portsFile) << bound << "\n";
    std::printf("%d\n", bound);
    std::fflush(stdout);
    std::vector<std::thread> running;
    for (size_t i = 1; i < loops.size(); ++i) running.emplace_back([&loops, i] { loops[i].run(); });
    loops[0].run();
}
