// Load client for bench/remote-agent.sh: many fake remote agents and an
// administrator against one server, all on one epoll loop.
//
// It signs in as the administrator the way the web client does, creates the
// agents (and one conversation each) through the administration routes,
// registers them with their registration tokens and then runs, in turn:
//
//   events  every agent heartbeats every --heartbeat-seconds (staggered);
//           --event-streams "agent/events" streams are open; "agent/page" at
//           --admin-rate requests/s. Measures the heartbeat's answer, each
//           heartbeat's event on every stream (from the heartbeat's request
//           to the event's arrival) and the page's answer.
//   idle    (--polls) every agent also holds a "command/next" long poll
//           (--wait-seconds); nothing is sent for --idle-seconds: the
//           server's CPU then is the cost of the waiting polls' claims.
//           Then --one-token-polls more polls of one agent wait out their
//           wait beside them: threads, memory, and how each was answered.
//   turns   (--polls) admin traffic at --admin-rate requests/s in turn
//           "agent/page", "conversation/get", "conversation/message/send";
//           the agents answer each dispatched command with an
//           acknowledgement, --chunks chunk uploads --chunk-ms apart and a
//           result; up to --message-streams "conversation/message/stream"
//           streams follow the newest sends. Measures every admin answer and
//           the time from a send's request to its command's arrival at the
//           agent's poll. With --send-url the sends go to that other
//           instance (on the same database) while the agents poll this one.
//   stop    (--sigterm) with everything open, sends SIGTERM to --pid and
//           times the process until it has exited.
//
// With --pid it reads that process's resident memory, threads and CPU time
// from /proc, as stream_bench does.
//
//   remote_agent_bench --url http://127.0.0.1:PORT --password PW --captcha ANSWER [--pid PID]
//       [--agents 10000] [--heartbeat-seconds 10] [--event-streams 100] [--admin-rate 50]
//       [--events-seconds 30] [--polls 1] [--wait-seconds 25] [--idle-seconds 15]
//       [--turns-seconds 40] [--message-streams 20] [--chunks 3] [--chunk-ms 100]
//       [--sigterm 1] [--label NAME] [--slow-ms 0] [--one-token-polls 4000] [--send-url URL]
//
// --slow-ms N prints every answer slower than N ms with the wall-clock time
// its request went out, to line up stalls with a probe or a server log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/service/login_crypto.h"
#include "bench_proc.h"

namespace {

using dv::bench::rssKb;
using dv::bench::threadCount;

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Times are nanoseconds on the steady clock, so a difference between two readings can't go
// negative when the wall clock is set. They have no calendar meaning, which is why noteSlow reads
// the system clock for the times it prints.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// Filled by main from "--name value" pairs, with the defaults below standing in for options left
// out. Port 0 means that no URL was given and main refuses it. A pid of 0 turns off the server's
// memory and CPU lines and the SIGTERM phase.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string base = "/v1";
    std::string username = "admin";
    std::string password;
    std::string captcha;
    int pid = 0;
    int agents = 10000;
    int heartbeatSeconds = 10;
    int eventStreams = 100;
    double adminRate = 50;
    int eventsSeconds = 30;
    bool polls = true;
    int waitSeconds = 25;
    int idleSeconds = 15;
    int turnsSeconds = 40;
    int messageStreams = 20;
    int chunks = 3;
    int chunkMs = 100;
    bool sigterm = true;
    std::string label = "run";
    int slowMs = 0;  // 0: no slow-answer lines
    int oneTokenPolls = 4000;  // concurrent polls of one agent
    int sendPort = 0;       // another instance that takes the sends (0: this one)
};

// ---- /proc -------------------------------------------------------------------


// utime + stime in clock ticks; state letter through `state`.
long cpuTicks(int pid, char* state = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or parentheses, so splitting
    // starts after the last one. A process that is gone gives an empty text, no parenthesis, and
    // the state 'X', which the SIGTERM phase takes as exited.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        if (state) *state = 'X';
        return 0;
    }
    std::vector<std::string> f;
    // Skips the parenthesis and the space after it, so f[0] is field 3 and f[n] is field n + 3:
    // utime, field 14, is f[11] and stime, field 15, is f[12].
    size_t i = close + 2;
    while (i < text.size() && f.size() < 14) {
        size_t sp = text.find(' ', i);
        f.push_back(text.substr(i, sp - i));
        if (sp == std::string::npos) break;
        i = sp + 1;
    }
    if (state) *state = f.empty() ? 'X' : f[0][0];
    // Fields after the name: state is 3, utime 14, stime 15.
    return f.size() >= 13 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : 0;
}

// ---- figures -----------------------------------------------------------------

double pct(std::vector<double> v, double p) {
    // Without samples the figure is 0; this also keeps size() - 1 below from wrapping around. The
    // vector comes by value because it is sorted here and callers go on appending to theirs.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank over the indexes 0 to n - 1. With 10 samples p90 gives 0.9 * 9 + 0.5 = 8.6, so
    // index 8, the ninth smallest; p100 gives 9.5, so index 9, the largest, which is how
    // printLatency gets its maximum.
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void printLatency(const char* name, const std::vector<double>& v) {
    std::printf("  %-26s n %-7zu p50 %7.2f  p90 %7.2f  p99 %7.2f  max %8.2f ms\n", name, v.size(), pct(v, 50),
                pct(v, 90), pct(v, 99), pct(v, 100));
}

// Failures are counted by route, and just the first answer text of a route is kept, cut to 300
// characters, so that a run with thousands of equal failures still prints a short report. A total
// above 0 makes the bench exit with 1.
struct Errors {
    std::map<std::string, int> byRoute;
    std::map<std::string, std::string> first;
    int total() const {
        int n = 0;
        for (auto& [_, c] : byRoute) n += c;
        return n;
    }
    void add(const std::string& route, const std::string& what) {
        ++byRoute[route];
        if (!first.count(route)) first[route] = what.substr(0, 300);
    }
};

// ---- HTTP on one epoll loop ----------------------------------------------------

struct Request {
    // One HTTP exchange. An answer goes either whole to onDone or piece by piece to onData, in
    // which case onDone still runs at the end, with an empty body unless the connection failed.
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Called once: status 0 when the connection failed before the answer
    // was whole (the body then says why).
    std::function<void(int status, std::string& body)> onDone;
    // Set for streamed answers: the de-chunked body as it arrives; false
    // closes the connection.
    std::function<bool(std::string_view)> onData;
    int64_t startNs = 0;
};

// A connection carries one request at a time, and later ones wait in its queue. The fd is -1 while
// it is closed, and startNext opens it again for the next request, so a Conn outlives its sockets
// and callers can keep the pointer.
struct Conn {
    int fd = -1;
    int port = 0;  // the server's, or another instance's
    bool connecting = false;
    bool busy = false;
    bool wantOut = false;
    std::deque<Request> queue;
    Request cur;
    std::string out;
    size_t outSent = 0;
    std::string in;
    // How the end of the answer is found: Head until the blank line, then by Content-Length, by
    // chunks, or by the server closing the connection.
    enum Phase { Head, Length, Chunked, UntilClose } phase = Head;
    int status = 0;
    bool keepAlive = true;
    size_t left = 0;  // bytes of the body or of the current chunk
    bool inChunk = false;
    std::string body;
};

// Everything runs on the one thread inside run(): timers, socket events and the callbacks they
// lead to. So the bench's state needs no locks, but a callback that takes long delays the others
// and adds to the latencies they measure.
class Loop {
public:
    Loop(const std::string& host, int port) : host_(host), port_(port) {
        ep_ = ::epoll_create1(0);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &addr_.sin_addr);
    }

    // No socket is opened here; that happens when the first request starts. Port 0 stands for the
    // loop's own server.
    Conn* newConn(int port = 0) {
        conns_.push_back(std::make_unique<Conn>());
        conns_.back()->port = port ? port : port_;
        return conns_.back().get();
    }

    // If the connection is idle the request starts before this returns, and an immediate connect
    // or write failure then runs onDone from inside this call. Callers therefore finish their
    // bookkeeping, such as raising inFlight, before they send.
    void send(Conn* c, Request r) {
        r.startNs = 0;
        c->queue.push_back(std::move(r));
        if (!c->busy) startNext(c);
    }

    // Ends the connection's current request without calling it back.
    void drop(Conn* c) {
        // The old request stays in cur, but with the socket out of epoll and busy cleared its
        // callbacks can no longer run. Callers rely on this when those callbacks refer to their
        // local variables.
        closeFd(c);
        c->busy = false;
        c->queue.clear();
    }

    // The sequence number keeps timers with the same time in the order they were added, which the
    // priority queue does not promise by itself.
    void at(int64_t whenNs, std::function<void()> fn) { timers_.push({whenNs, seq_++, std::move(fn)}); }

    // Runs until `until` says so (checked after every wake) or the deadline.
    void run(const std::function<bool()>& until, int64_t deadlineNs) {
        epoll_event evs[512];
        while (!until() && nowNs() < deadlineNs) {
            int64_t now = nowNs();
            while (!timers_.empty() && timers_.top().at <= now) {
                // The function is copied out and the timer popped before the call, because the
                // function may add timers, and that reorders the heap under a reference to its
                // top. Reading the clock again afterwards lets timers that came due meanwhile run
                // in this pass too.
                auto fn = timers_.top().fn;
                timers_.pop();
                fn();
                now = nowNs();
            }
            int64_t next = timers_.empty() ? now + 100 * kMs : timers_.top().at;
            next = std::min(next, deadlineNs);
            // Rounded up to whole milliseconds, as rounding down would wake too early and spin
            // with a timeout of 0: a timer 2.3 ms away waits 3 ms. The cap of 100 ms has `until`
            // checked about ten times a second even when nothing arrives, which the SIGTERM phase
            // needs to notice the exit.
            int timeout = static_cast<int>(std::clamp<int64_t>((next - now + kMs - 1) / kMs, 0, 100));
            int n = ::epoll_wait(ep_, evs, 512, timeout);
            // An interrupted wait returns -1, so no event is handled and the outer loop goes round
            // again.
            for (int k = 0; k < n; ++k) {
                Conn* c = static_cast<Conn*>(evs[k].data.ptr);
                // A callback run earlier in this batch may have started a request on another
                // connection, whose write failed and closed it. The pointer is still valid then,
                // because connections are not freed while the loop lives.
                if (c->fd < 0) continue;
                uint32_t e = evs[k].events;
                if (e & EPOLLOUT) onWritable(c);
                // onWritable may have closed the connection, hence the second look at the fd.
                // Hang-ups and errors go to the reader as well, since its read() tells what
                // happened after any data still waiting.
                if (c->fd >= 0 && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) onReadable(c);
            }
        }
    }

    size_t openConnections() const {
        size_t n = 0;
        for (auto& c : conns_) n += c->fd >= 0;
        return n;
    }

private:
    // The queue is ordered by "greater", which puts the earliest time on top, and among equal
    // times the one added first.
    struct Timer {
        int64_t at;
        uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    void startNext(Conn* c) {
        // A callback run by complete, fail or deliver may already have started a request on this
        // connection. Their own call of startNext then has to do nothing, or it would overwrite
        // the request under way.
        if (c->busy || c->queue.empty()) return;
        c->cur = std::move(c->queue.front());
        c->queue.pop_front();
        c->busy = true;
        c->cur.startNs = nowNs();
        auto& r = c->cur;
        std::string head = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(c->port) +
                           "\r\n";
        for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        if (r.method == "POST")
            head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += "\r\n";
        // Head and body go into one buffer, so a small request normally leaves in one write.
        // outSent marks how far it got when the socket takes just a part.
        c->out = head + r.body;
        c->outSent = 0;
        c->phase = Conn::Head;
        c->in.clear();
        c->body.clear();
        if (c->fd < 0 && !openFd(c)) {
            fail(c, "connect: " + std::string(std::strerror(errno)));
            return;
        }
        // While the connection is still being made, the first EPOLLOUT event sends the request. On
        // an open connection it is written at once, without a trip through epoll_wait.
        if (!c->connecting) onWritable(c);
    }

    bool openFd(Conn* c) {
        c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c->fd < 0) return false;
        int one = 1;
        ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The address is that of the loop's host and only the port is replaced, so another
        // instance is reached on the same host.
        sockaddr_in addr = addr_;
        addr.sin_port = htons(static_cast<uint16_t>(c->port));
        // A non-blocking connect normally reports EINPROGRESS, which is no failure; the outcome
        // shows up when the socket turns writable. Even a connect that succeeds at once stays
        // marked as connecting until that event, so both ways take the same path.
        if (::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            ::close(c->fd);
            c->fd = -1;
            return false;
        }
        c->connecting = true;
        c->wantOut = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.ptr = c;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
        return true;
    }

    // Can be called on a closed connection too. It resets what belongs to the socket and leaves
    // busy, cur and the queue to the caller, which decides what becomes of the request.
    void closeFd(Conn* c) {
        if (c->fd >= 0) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
            ::close(c->fd);
        }
        c->fd = -1;
        c->connecting = false;
        c->wantOut = false;
        c->keepAlive = true;
    }

    // EPOLLOUT is asked for just while output is waiting. The events are level-triggered, so an
    // idle socket, which is nearly always writable, would otherwise wake the loop again and again.
    // The early return saves a system call when nothing changes.
    void watchOut(Conn* c, bool on) {
        if (c->wantOut == on || c->fd < 0) return;
        c->wantOut = on;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        ev.data.ptr = c;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
    }

    void onWritable(Conn* c) {
        // The first writable event ends the connect, and SO_ERROR tells whether it worked. On
        // success the code goes straight on to write the waiting request.
        if (c->connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail(c, "connect: " + std::string(std::strerror(err)));
                return;
            }
            c->connecting = false;
        }
        while (c->busy && c->outSent < c->out.size()) {
            // main ignores SIGPIPE, so writing to a connection the server has closed comes back as
            // an error and ends in fail() instead of killing the bench.
            ssize_t n = ::write(c->fd, c->out.data() + c->outSent, c->out.size() - c->outSent);
            if (n > 0) {
                c->outSent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watchOut(c, true);
                return;
            }
            fail(c, "write: " + std::string(std::strerror(errno)));
            return;
        }
        watchOut(c, false);
    }

    void onReadable(Conn* c) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(c->fd, buf, sizeof buf);
            if (n > 0) {
                // Bytes that arrive while no request is open are read and thrown away. Left in the
                // socket, they would make the level-triggered epoll report it on each wait.
                if (!c->busy) continue;  // nothing asked: ignore
                c->in.append(buf, static_cast<size_t>(n));
                // After false the connection may be closed or already serve its next request, so
                // reading on with the old assumptions would be wrong. Data still in the socket is
                // reported by the next epoll_wait.
                if (!parse(c)) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // End of the connection.
            if (c->busy && c->phase == Conn::UntilClose) {
                // An answer with neither a length nor chunks ends with its connection, so here the
                // end means that the body is whole.
                complete(c);
                return;
            }
            if (c->busy) {
                fail(c, n == 0 ? "connection closed by the server" : std::strerror(errno));
                return;
            }
            // The server closed a kept-alive connection between requests. That is no error: the
            // next request on it opens a new socket.
            closeFd(c);
            return;
        }
    }

    // False once the connection was closed or handed back.
    bool parse(Conn* c) {
        for (;;) {
            if (c->phase == Conn::Head) {
                auto end = c->in.find("\r\n\r\n");
                if (end == std::string::npos) return true;
                // "HTTP/1.1 " is nine characters long, so the status number starts at offset 9.
                c->status = std::atoi(c->in.c_str() + 9);
                std::string head = c->in.substr(0, end);
                // Header names may come in any letter case, so the head is lowered once and then
                // searched. The patterns begin with a line break to match at the start of a header
                // line and not inside some value.
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                c->in.erase(0, end + 4);
                c->keepAlive = head.find("\r\nconnection: close") == std::string::npos;
                // Checked before Content-Length because chunked encoding wins when an answer
                // carries both.
                if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
                    c->phase = Conn::Chunked;
                    c->inChunk = false;
                } else if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
                    c->phase = Conn::Length;
                    // "\r\ncontent-length:" is 17 characters long, and strtoul skips the blank
                    // before the number.
                    c->left = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
                } else {
                    c->phase = Conn::UntilClose;
                    c->keepAlive = false;
                }
                // The start of the body often arrives in the same read as the head, so the loop
                // goes on with what is left in the buffer. With a length of 0 the next pass
                // completes the answer at once.
                continue;
            }
            if (c->phase == Conn::Length) {
                size_t take = std::min(c->left, c->in.size());
                // The reader gets a view into the input buffer, valid during the call alone. When
                // deliver returns false it has moved on to the next request, which clears that
                // buffer, so nothing of the connection may be touched after it.
                if (!deliver(c, std::string_view(c->in).substr(0, take))) return false;
                c->in.erase(0, take);
                c->left -= take;
                if (c->left == 0) {
                    complete(c);
                    return false;
                }
                return true;
            }
            if (c->phase == Conn::UntilClose) {
                if (!deliver(c, c->in)) return false;
                c->in.clear();
                return true;
            }
            // Chunked: size line, data, CRLF; the zero chunk ends it.
            if (c->inChunk) {
                size_t take = std::min(c->left, c->in.size());
                // A chunk may be spread over many reads, with `left` counting what is still to
                // come. When just the closing line break is missing, take is 0 on the next visit
                // and the reader is not called with an empty piece.
                if (take && !deliver(c, std::string_view(c->in).substr(0, take))) return false;
                c->in.erase(0, take);
                c->left -= take;
                if (c->left) return true;
                // The two bytes after the data may come in a later read. Until both are there the
                // phase stays inside the chunk with left at 0.
                if (c->in.size() < 2) return true;
                c->in.erase(0, 2);
                c->inChunk = false;
                continue;
            }
            auto eol = c->in.find("\r\n");
            if (eol == std::string::npos) return true;
            // The size is hexadecimal, "1a3" being 419 bytes, and strtoul stops at the first other
            // character, so an extension after the size does no harm.
            size_t size = std::strtoul(c->in.c_str(), nullptr, 16);
            if (size == 0) {
                // The last chunk may be followed by trailer lines, so the answer is whole only at
                // the blank line. Nothing is erased before that, and the same size line is read
                // again when more input arrives.
                if (c->in.find("\r\n\r\n") == std::string::npos) return true;
                complete(c);
                return false;
            }
            c->in.erase(0, eol + 2);
            c->left = size;
            c->inChunk = true;
        }
    }

    bool deliver(Conn* c, std::string_view data) {
        if (!c->cur.onData) {
            c->body.append(data);
            return true;
        }
        // A reader that returns false ends the request early. The connection must be closed then,
        // as the rest of the unfinished answer would be read as the head of the next one. onDone
        // still runs, with the answer's status and an empty body.
        if (c->cur.onData(data)) return true;
        // The reader is done with the stream.
        closeFd(c);
        Request r = std::move(c->cur);
        c->busy = false;
        std::string none;
        if (r.onDone) r.onDone(c->status, none);
        startNext(c);
        return false;
    }

    void complete(Conn* c) {
        // Closing comes first, so that a request started by onDone opens a new socket instead of
        // writing to one the server is about to close.
        if (!c->keepAlive) closeFd(c);
        Request r = std::move(c->cur);
        std::string body = std::move(c->body);
        int status = c->status;
        // The request and body are moved out and the connection is marked free before the callback
        // runs. That lets the callback send its next request on this same connection, as an
        // agent's poll does.
        c->busy = false;
        c->in.clear();
        if (r.onDone) r.onDone(status, body);
        startNext(c);
    }

    // Reports the failure as status 0 with the reason in place of the body. The request is not
    // sent again; those queued behind it go on over a new socket.
    void fail(Conn* c, std::string why) {
        closeFd(c);
        Request r = std::move(c->cur);
        c->busy = false;
        if (r.onDone) r.onDone(0, why);
        startNext(c);
    }

    std::string host_;
    int port_;
    int ep_;
    sockaddr_in addr_{};
    // Held by pointer because epoll and the callers keep the address of a Conn, which must not
    // move as the vector grows. None is removed before the loop itself ends.
    std::vector<std::unique_ptr<Conn>> conns_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    uint64_t seq_ = 0;
};

// Server-sent events: calls back with each event's name and data.
struct SseReader {
    // buf keeps the unfinished line between pieces, since a piece can end anywhere, even inside a
    // word. An event is handed on at its blank line. Lines must end in a bare "\n", and a second
    // data line of an event replaces the first.
    std::string buf, event, data;
    template <class F>
    void feed(std::string_view piece, F&& onEvent) {
        buf.append(piece);
        size_t start = 0;
        for (;;) {
            auto nl = buf.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view line(buf.data() + start, nl - start);
            start = nl + 1;
            if (line.empty()) {
                // A block that held neither an event nor a data line, for example just a comment
                // line, calls nothing.
                if (!event.empty() || !data.empty()) onEvent(event, data);
                event.clear();
                data.clear();
            } else if (line.rfind("event: ", 0) == 0) {
                event = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                data = line.substr(6);
            }
        }
        buf.erase(0, start);
    }
};

// The text after `"key":` in flat JSON, up to the next ',' or '}' (quotes
// stripped); empty when absent. Enough for the agent record of an event.
std::string_view field(std::string_view text, std::string_view key, size_t from = 0) {
    // A plain text search, much cheaper than parsing: 10000 agents with a heartbeat every 10 s
    // make 1000 a second, and 100 streams turn that into 100000 events a second on this one
    // thread. The result is a view into `text` and lasts only as long as it does.
    std::string pat = "\"" + std::string(key) + "\":";
    auto at = text.find(pat, from);
    if (at == std::string_view::npos) return {};
    at += pat.size();
    if (at < text.size() && text[at] == '"') {
        auto end = text.find('"', at + 1);
        return text.substr(at + 1, end - at - 1);
    }
    auto end = text.find_first_of(",}", at);
    // When no end mark follows, the length comes out huge and substr cuts it at the end of the
    // text.
    return text.substr(at, end - at);
}

// ---- the bench -------------------------------------------------------------------

struct Agent {
    int index = 0;
    std::string key, id, registrationToken, token, conversationId;
    // The agent's own connection for its long polls, opened in the polls phase and null before it.
    // Its other calls go over the shared connections, as a waiting poll would hold them up.
    Conn* poll = nullptr;
    int64_t heartbeatSentNs = 0;
    int64_t heartbeatDueNs = 0;  // this agent's slot on the heartbeat grid
    int64_t sendStartNs = 0;  // a send answered or on its way, not dispatched yet
    bool turn = false;     // a send is on its way or its turn runs
    bool running = false;  // between the dispatch and the result: what "busy" reports
    bool polling = false;
};

struct Bench {
    Options o;
    Loop loop;
    Errors errors;
    std::string adminToken;
    std::vector<Agent> agents;
    std::unordered_map<std::string, int> agentById;

    std::vector<double> registerMs, heartbeatMs, pageMs, getMs, sendMs, dispatchMs, eventMs, messageChunkMs;
    std::vector<std::vector<double>> eventMsByStream;
    std::vector<std::vector<int64_t>> seenLastSeen;  // per stream, per agent
    int heartbeatsSent = 0, eventStreamsReady = 0, pollsWaiting = 0, pollsAnswered = 0, turnsDone = 0;
    int messageStreamsOpen = 0, messageStreamsDone = 0, messageStreamEvents = 0;
    int64_t pollsEmpty = 0;
    bool measuringEvents = false;  // the events counted for the heartbeat figure
    bool stopping = false;         // after SIGTERM: ended connections are expected
    bool adminOn = false;
    bool adminMixed = false;  // page, get and send in turn; else pages alone
    int adminTurn = 0;
    size_t nextSendAgent = 0;
    bool holdTurns = false;  // agents acknowledge and then keep the turn open
    std::map<int, std::vector<Conn*>> adminIdle;  // by port
    // Kept-alive connections for the agents' short calls: an agent holds
    // one connection of its own, its poll's, as the server's descriptors
    // are counted for one socket an agent.
    std::vector<Conn*> agentIdle;
    std::vector<Conn*> agentConns;  // at most kAgentConns; past that calls queue on them in turn
    size_t nextAgentConn = 0;
    static constexpr size_t kAgentConns = 1000;
    std::vector<Conn*> eventConns;
    // Admin and agent calls sent and not answered yet, which is what settle() waits for. Long
    // polls, streams and registrations are left out: the first two stay open by design, and
    // registrations are counted by inParallel.
    int inFlight = 0;

    explicit Bench(const Options& opts) : o(opts), loop(opts.host, opts.port) {}

    void noteSlow(const std::string& route, double ms) {
        if (o.slowMs <= 0 || ms <= o.slowMs) return;
        // The answer has just arrived, so going back by its latency on the wall clock gives the
        // time the request went out.
        auto sent = std::chrono::system_clock::now() - std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
        auto t = std::chrono::system_clock::to_time_t(sent);
        auto msPart = std::chrono::duration_cast<std::chrono::milliseconds>(sent.time_since_epoch()).count() % 1000;
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::printf("  slow %02d:%02d:%02d.%03d UTC %-22s %8.1f ms\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(msPart), route.c_str(), ms);
    }

    std::vector<std::pair<std::string, std::string>> adminHeaders() const { return {{"accessToken", adminToken}}; }

    // An envelope with code "1"; else counts an error and returns null.
    json envelope(const std::string& route, int status, const std::string& body) {
        if (status != 200) {
            // After SIGTERM a failed connection (status 0) is expected and not counted, while an
            // HTTP error status still is. Either way the caller gets null.
            if (!(stopping && status == 0)) errors.add(route, "HTTP " + std::to_string(status) + ": " + body);
            return nullptr;
        }
        // Parsing without exceptions: text that is not JSON gives a discarded value, which is not
        // an object and so counts as an error below.
        json j = json::parse(body, nullptr, false);
        if (!j.is_object() || j.value("code", "") != "1") {
            errors.add(route, body);
            return nullptr;
        }
        return j;
    }

    // An administration call on a kept-alive connection of the pool.
    void admin(const std::string& route, const std::string& method, const std::string& pathAndQuery,
               const json& body, std::function<void(const json& data, double ms)> then,
               std::function<void()> orElse = {}, int port = 0) {
        Conn* c;
        // The pool grows to as many connections as calls were ever open at once, kept apart by
        // port because an idle connection to one instance can't serve another.
        auto& idle = adminIdle[port];
        if (idle.empty()) {
            c = loop.newConn(port);
        } else {
            c = idle.back();
            idle.pop_back();
        }
        ++inFlight;
        Request r;
        r.method = method;
        r.path = o.base + "/ai-applications/remote-agent/" + pathAndQuery;
        r.body = method == "POST" ? body.dump() : "";
        r.headers = adminHeaders();
        int64_t start = nowNs();
        r.onDone = [this, c, route, then, orElse, start, port](int status, std::string& text) {
            --inFlight;
            // The connection goes back before the callbacks run, so a follow-up call made by
            // `then` can take it again.
            adminIdle[port].push_back(c);
            double ms = (nowNs() - start) / 1e6;
            noteSlow(route, ms);
            json j = envelope(route, status, text);
            // A failed call runs orElse and not `then`. Callers that keep a chain going or mark an
            // agent as taken need both, or one failure would end the chain or leave the agent
            // taken.
            if (!j.is_null() && then) then(j["data"], ms);
            else if (j.is_null() && orElse) orElse();
        };
        loop.send(c, std::move(r));
    }

    // Blocking-style: runs the loop until nothing is in flight.
    void settle(int seconds = 120) {
        loop.run([this] { return inFlight == 0; }, nowNs() + seconds * kSec);
    }

    json plainCall(const std::string& method, const std::string& path, const json& body) {
        json out;
        Conn* c = loop.newConn();
        Request r;
        r.method = method;
        r.path = o.base + path;
        r.body = method == "POST" ? body.dump() : "";
        ++inFlight;
        r.onDone = [&](int status, std::string& text) {
            --inFlight;
            out = envelope(path, status, text);
        };
        loop.send(c, std::move(r));
        settle(30);
        // If the wait above ran out, the request is still open and its callback refers to `out`
        // and `path` on this stack frame. Dropping the connection keeps it from running later.
        loop.drop(c);
        return out;
    }

    bool signIn() {
        // The captcha's token goes back with the answer given on the command line. The public key
        // and its uuid come from one call and are used together: the key encrypts the name and the
        // password, and the uuid is sent along with them.
        json captcha = plainCall("GET", "/captcha", nullptr);
        json key = plainCall("POST", "/public-key", nullptr);
        if (captcha.is_null() || key.is_null()) return false;
        std::string pub = key["data"]["publicKey"];
        json login = plainCall("POST", "/login",
                               {{"uuid", key["data"]["uuid"]},
                                {"username", dv::sys::encryptLoginValue(pub, o.username)},
                                {"password", dv::sys::encryptLoginValue(pub, o.password)},
                                {"captchaToken", captcha["data"]["token"]},
                                {"captchaCode", o.captcha}});
        if (login.is_null()) return false;
        adminToken = login["data"].value("token", "");
        return !adminToken.empty();
    }

    // Runs `count` calls of `issue` with at most `width` in flight.
    void inParallel(int count, int width, const std::function<void(int, std::function<void()>)>& issue) {
        // Starts `width` calls, and each one that finishes starts the next: with 5 calls and a
        // width of 2, calls 0 and 1 begin, and the first to end begins call 2. `issue` has to call
        // its callback exactly once, on failure too, or the wait lasts until the 600 s limit.
        int next = 0, done = 0;
        std::function<void()> more = [&] {
            ++done;
            if (next < count) issue(next++, more);
        };
        for (int k = 0; k < width && next < count; ++k) issue(next++, more);
        loop.run([&] { return done >= count; }, nowNs() + 600 * kSec);
    }

    void createAgents() {
        // Sized once and not changed afterwards. Callbacks and timers hold references to the
        // agents, and growing the vector later would leave those dangling.
        agents.resize(static_cast<size_t>(o.agents));
        inParallel(o.agents, 8, [this](int i, std::function<void()> next) {
            auto& a = agents[static_cast<size_t>(i)];
            a.index = i;
            char key[32];
            std::snprintf(key, sizeof key, "bench-%05d", i);
            a.key = key;
            admin("agent/create", "POST", "agent/create", {{"agentKey", a.key}, {"name", a.key}},
                  [this, &a, next](const json& d, double) {
                      a.id = d["agent"]["id"].get<std::string>();
                      a.registrationToken = d["registrationToken"];
                      agentById[a.id] = a.index;
                      // The conversation needs the agent's id, so it is created from the first
                      // call's answer. `next` runs only after this second call, so 8 agents at
                      // most are under way at a time.
                      admin("conversation/create", "POST", "conversation/create",
                            {{"agentId", a.id}, {"title", "bench"}, {"cliType", "CODEX"},
                             {"permissionMode", "FULL_ACCESS"}, {"workingDirectory", "."}},
                            [&a, next](const json& d2, double) {
                                a.conversationId = d2["id"].get<std::string>();
                                next();
                            },
                            next);
                  },
                  next);  // a failed create is counted and the next one goes on
        });
        settle();
    }

    void agentCall(Agent& a, const std::string& route, const std::string& method, const std::string& pathAndQuery,
                   std::string body, std::function<void(const json& data, double ms)> then,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request r;
        r.method = method;
        r.path = o.base + "/remote-agent/" + pathAndQuery;
        r.body = std::move(body);
        r.headers = std::move(headers);
        if (!a.token.empty()) r.headers.push_back({"Authorization", "Bearer " + a.token});
        ++inFlight;
        // Taken before the call gets its connection, so time spent queued behind other calls
        // counts in the latency.
        int64_t start = nowNs();
        r.onDone = [this, route, then, start](int status, std::string& text) {
            --inFlight;
            double ms = (nowNs() - start) / 1e6;
            noteSlow(route, ms);
            json j = envelope(route, status, text);
            if (!j.is_null() && then) then(j["data"], ms);
        };
        sendAgentCall(std::move(r));
    }

    void sendAgentCall(Request r) {
        Conn* c;
        // An idle connection is taken first, then a new one is opened while there are fewer than
        // kAgentConns. Past that the call is queued on a connection in use, in turn, so that the
        // queues stay about even.
        if (agentIdle.empty() && agentConns.size() >= kAgentConns) {
            c = agentConns[nextAgentConn++ % agentConns.size()];
        } else if (agentIdle.empty()) {
            c = loop.newConn();
            agentConns.push_back(c);
        } else {
            c = agentIdle.back();
            agentIdle.pop_back();
        }
        r.onDone = [this, c, done = std::move(r.onDone)](int status, std::string& text) {
            // A connection with calls still queued is not idle: the loop starts the next of them
            // right after this callback. It goes back to the idle list with its last call.
            if (c->queue.empty()) agentIdle.push_back(c);
            done(status, text);
        };
        loop.send(c, std::move(r));
    }

    void registerAgents() {
        inParallel(o.agents, 32, [this](int i, std::function<void()> next) {
            auto& a = agents[static_cast<size_t>(i)];
            // The agent's creation failed and was counted then. Calling next at once keeps the
            // chain going.
            if (a.registrationToken.empty()) return next();
            json body = {{"agentKey", a.key},         {"hostname", "bench-host-" + std::to_string(i)},
                         {"operatingSystem", "linux"}, {"architecture", "amd64"},
                         {"cpuInfo", "bench cpu"},     {"memoryTotal", 8589934592LL},
                         {"codexVersion", "0.1.0"},    {"agentVersion", "bench"}};
            Request r;
            r.method = "POST";
            r.path = o.base + "/remote-agent/register";
            r.body = body.dump();
            r.headers = {{"X-Agent-Registration-Token", a.registrationToken}};
            int64_t start = nowNs();
            r.onDone = [this, &a, next, start](int status, std::string& text) {
                json j = envelope("register", status, text);
                if (!j.is_null()) {
                    a.token = j["data"]["agentToken"];
                    registerMs.push_back((nowNs() - start) / 1e6);
                }
                next();
            };
            sendAgentCall(std::move(r));
        });
    }

    void heartbeat(Agent& a) {
        int64_t period = static_cast<int64_t>(o.heartbeatSeconds) * kSec;
        // The next one at its slot of the staggered grid, not a period after
        // this one ran: a moment when the loop was busy (all the polls opening
        // at once) would otherwise bunch the heartbeats it delayed, and the
        // bunch would come back every period as a burst on the server.
        int64_t now = nowNs();
        // Moves on by whole periods from the slot itself. With a period of 10 s, a slot at 2.5 s
        // that runs late at 23 s moves to 12.5, 22.5 and then 32.5 s: missed slots are left out,
        // not made up for.
        a.heartbeatDueNs += period;
        while (a.heartbeatDueNs <= now) a.heartbeatDueNs += period;
        // Set before the check below, so the agent's timer goes on even when this heartbeat is not
        // sent.
        loop.at(a.heartbeatDueNs, [this, &a] { heartbeat(a); });
        if (a.token.empty() || stopping) return;
        json body = {{"cpuUsage", 12.5}, {"memoryUsed", 1073741824LL}, {"codexVersion", "0.1.0"}, {"busy", a.running}};
        // Read by onAgentEvent as the start of the time to the event on the streams. It is set
        // before the call because the event may arrive ahead of the heartbeat's own answer.
        a.heartbeatSentNs = nowNs();
        ++heartbeatsSent;
        agentCall(a, "heartbeat", "POST", "heartbeat", body.dump(),
                  [this](const json&, double ms) { heartbeatMs.push_back(ms); });
    }

    void startHeartbeats() {
        int64_t period = static_cast<int64_t>(o.heartbeatSeconds) * kSec;
        int64_t t0 = nowNs();
        for (auto& a : agents) {
            // Spreads the agents evenly over one period: with 10000 agents and 10 s, agent 2500
            // starts at 2.5 s and one heartbeat falls due each millisecond.
            a.heartbeatDueNs = t0 + period * a.index / std::max(1, o.agents);
            loop.at(a.heartbeatDueNs, [this, &a] { heartbeat(a); });
        }
    }

    void openEventStreams() {
        eventMsByStream.resize(static_cast<size_t>(o.eventStreams));
        seenLastSeen.assign(static_cast<size_t>(o.eventStreams), std::vector<int64_t>(agents.size(), 0));
        for (int s = 0; s < o.eventStreams; ++s) {
            Conn* c = loop.newConn();
            eventConns.push_back(c);
            auto reader = std::make_shared<SseReader>();
            Request r;
            r.method = "GET";
            r.path = o.base + "/ai-applications/remote-agent/agent/events";
            r.headers = adminHeaders();
            // Returning true keeps the stream open for the whole run, so if it ends before the
            // SIGTERM phase, onDone counts that as an error.
            r.onData = [this, s, reader](std::string_view piece) {
                reader->feed(piece, [&](const std::string& event, const std::string& data) { onAgentEvent(s, event, data); });
                return true;
            };
            r.onDone = [this](int status, std::string& text) {
                if (!stopping) errors.add("agent/events", "stream ended: HTTP " + std::to_string(status) + " " + text);
            };
            loop.send(c, std::move(r));
        }
        // Opening counts as finished when each stream has had its "ready" event, counted in
        // onAgentEvent. After 60 s the bench goes on with those it has.
        loop.run([this] { return eventStreamsReady >= o.eventStreams; }, nowNs() + 60 * kSec);
    }

    void onAgentEvent(int stream, const std::string& event, const std::string& data) {
        if (event == "ready") {
            ++eventStreamsReady;
            return;
        }
        if (event != "agent") return;
        int64_t now = nowNs();
        // The fields are searched for from here on, so that an id standing earlier in the event is
        // not taken for the agent's.
        auto at = data.find("\"agent\":{");
        if (at == std::string::npos) return;
        auto it = agentById.find(std::string(field(data, "id", at)));
        if (it == agentById.end()) return;
        auto& a = agents[static_cast<size_t>(it->second)];
        int64_t lastSeen = std::atoll(std::string(field(data, "lastSeenAt", at)).c_str());
        int64_t updated = std::atoll(std::string(field(data, "updatedAt", at)).c_str());
        // A heartbeat's event: written at its own last-seen time, and newer
        // than the last one this stream saw of the agent.
        auto& seen = seenLastSeen[static_cast<size_t>(stream)][static_cast<size_t>(a.index)];
        // An event with updatedAt 2000 and lastSeenAt 1000 comes from some other change of the
        // agent and is passed over, as is a repeat with a last-seen time already noted.
        if (lastSeen != updated || lastSeen <= seen || a.heartbeatSentNs == 0) return;
        // Noted even while nothing is measured. Otherwise an old heartbeat's event, repeated after
        // measuring began, would pass for a new one.
        seen = lastSeen;
        if (!measuringEvents) return;
        double ms = (now - a.heartbeatSentNs) / 1e6;
        eventMs.push_back(ms);
        eventMsByStream[static_cast<size_t>(stream)].push_back(ms);
    }

    // ---- admin traffic ----

    void adminTick() {
        // Clearing adminOn ends the chain at its next tick. That tick must have run before
        // adminTick is called again, or two chains would go on side by side and double the rate;
        // the idle phases between the two uses leave time for it.
        if (!adminOn) return;
        // At 50 requests/s the next tick is 1000000000 / 50 ns = 20 ms away. It doesn't wait for
        // answers, so a slow server gets more calls at once. It counts from now, so a late tick
        // lowers the rate a little instead of causing a burst.
        loop.at(nowNs() + static_cast<int64_t>(kSec / o.adminRate), [this] { adminTick(); });
        int kind = adminMixed ? adminTurn++ % 3 : 0;
        if (kind == 0) {
            admin("agent/page", "POST", "agent/page", {{"page", 1}, {"pageSize", 20}},
                  [this](const json&, double ms) { pageMs.push_back(ms); });
        } else if (kind == 1) {
            auto& a = agents[static_cast<size_t>(std::rand()) % agents.size()];
            if (a.conversationId.empty()) return;
            admin("conversation/get", "GET", "conversation/get?id=" + a.conversationId, nullptr,
                  [this](const json&, double ms) { getMs.push_back(ms); });
        } else {
            sendOne();
        }
    }

    void sendOne() {
        // The next agent with nothing under way: an agent takes one turn at a time.
        for (size_t k = 0; k < agents.size(); ++k) {
            auto& a = agents[(nextSendAgent + k) % agents.size()];
            if (a.turn || a.conversationId.empty() || !a.polling) continue;
            // The search goes on behind the chosen agent next time, so that the turns go round all
            // the agents instead of falling on the first few. When none is free, this tick sends
            // nothing.
            nextSendAgent = (nextSendAgent + k + 1) % agents.size();
            a.turn = true;
            // The command may reach the agent's poll before the answer
            // reaches the administrator.
            a.sendStartNs = nowNs();
            admin("conversation/message/send", "POST", "conversation/message/send",
                  {{"conversationId", a.conversationId}, {"content", "bench turn " + std::to_string(a.sendStartNs)}},
                  [this](const json& d, double ms) {
                      sendMs.push_back(ms);
                      // With the limit reached the message is simply not followed; its turn runs
                      // all the same. Later sends are followed again once a stream has ended.
                      if (messageStreamsOpen < o.messageStreams) followMessage(d["assistantMessage"]["id"]);
                  },
                  [&a] {
                      // The send failed, so no command will come to end the turn. Without this the
                      // agent would count as taken for the rest of the run and as a send not
                      // dispatched.
                      a.turn = false;
                      a.sendStartNs = 0;
                  },
                  o.sendPort);
            return;
        }
    }

    void followMessage(const std::string& messageId) {
        ++messageStreamsOpen;
        Conn* c = loop.newConn();
        auto reader = std::make_shared<SseReader>();
        // Shared by both callbacks: the reader sets it at the closing event, and onDone uses it to
        // tell a finished stream from one that broke off.
        auto done = std::make_shared<bool>(false);
        Request r;
        r.method = "POST";
        r.path = o.base + "/ai-applications/remote-agent/conversation/message/stream";
        r.body = json{{"messageId", messageId}, {"afterSequence", 0}}.dump();
        r.headers = adminHeaders();
        r.onData = [this, reader, done](std::string_view piece) {
            reader->feed(piece, [&](const std::string& event, const std::string& data) {
                ++messageStreamEvents;
                if (event == "error") errors.add("conversation/message/stream", data);
                if (event == "done" || event == "error") *done = true;
            });
            // False once the closing event was seen, which makes the loop close the connection and
            // call onDone without waiting for the server to end the answer.
            return !*done;
        };
        r.onDone = [this, done, messageId](int status, std::string& text) {
            --messageStreamsOpen;
            if (*done) ++messageStreamsDone;
            else if (!stopping) errors.add("conversation/message/stream", "ended early: HTTP " + std::to_string(status) + " " + text);
        };
        loop.send(c, std::move(r));
    }

    // ---- the agents' side of a turn ----

    void poll(Agent& a) {
        // The server is shutting down and has closed this connection, so a new poll would just try
        // to connect to it again.
        if (stopping && a.poll->fd < 0) return;
        a.polling = true;
        ++pollsWaiting;
        Request r;
        r.method = "GET";
        r.path = o.base + "/remote-agent/command/next?waitSeconds=" + std::to_string(o.waitSeconds);
        r.headers = {{"Authorization", "Bearer " + a.token}};
        r.onDone = [this, &a](int status, std::string& text) {
            --pollsWaiting;
            ++pollsAnswered;
            json j = envelope("command/next", status, text);
            if (j.is_null()) {
                // Shutdown ends the poll; otherwise try again a little later.
                if (!stopping) loop.at(nowNs() + kSec, [this, &a] { poll(a); });
                return;
            }
            // The wait ran out with no command, the normal answer for an idle agent. It polls
            // again at once on the same connection, which is already free when this callback runs.
            if (j["data"].is_null()) {
                ++pollsEmpty;
                if (!stopping) poll(a);
                return;
            }
            // No new poll starts here. The agent polls again after its result was accepted, so it
            // has no poll open during a turn.
            runTurn(a, j["data"]);
        };
        loop.send(a.poll, std::move(r));
    }

    void runTurn(Agent& a, const json& command) {
        if (a.sendStartNs) dispatchMs.push_back((nowNs() - a.sendStartNs) / 1e6);
        // Cleared on arrival, so a value other than 0 after the turns phase marks a send whose
        // command did not come.
        a.sendStartNs = 0;
        a.running = true;
        std::string message = command["assistantMessageId"];
        std::string commandId = command["commandId"];
        int64_t sequence = command.value("nextChunkSequence", 1);
        agentCall(a, "command/acknowledge", "POST", "command/acknowledge", json{{"commandId", commandId}}.dump(),
                  [this, &a, message, sequence](const json&, double) {
                      // In the SIGTERM phase the turn stops after the acknowledgement, so its
                      // message stream is still open when the signal is sent.
                      if (!holdTurns) sendChunk(a, message, sequence, 0);
                  });
    }

    void sendChunk(Agent& a, const std::string& message, int64_t sequence, int k) {
        // k counts the chunks of this turn, while the sequence goes on from the number the command
        // gave. With 3 chunks from sequence 1, the calls send 1, 2 and 3 and the fourth, with k =
        // 3, sends the result.
        if (k >= o.chunks) {
            // Done running: a heartbeat queued behind the result must not
            // report the agent busy again once the result has freed it.
            a.running = false;
            json result = {{"messageId", message}, {"success", true}, {"content", "bench answer"}};
            agentCall(a, "message/result", "POST", "message/result", result.dump(), [this, &a](const json&, double) {
                ++turnsDone;
                a.turn = false;
                if (!stopping) poll(a);
            });
            return;
        }
        json body = {{"messageId", message},
                     {"chunks", {{{"sequence", sequence}, {"content", "chunk " + std::to_string(k) + " of the bench answer\n"}}}}};
        agentCall(a, "message/chunks", "POST", "message/chunks", body.dump(), [this, &a, message, sequence, k](const json&, double) {
            // The pause begins at the answer to the chunk, so two chunks are chunkMs plus one
            // round trip apart.
            loop.at(nowNs() + o.chunkMs * kMs, [this, &a, message, sequence, k] { sendChunk(a, message, sequence + 1, k + 1); });
        });
    }

    // Many concurrent polls of one agent (the last), nothing queued: each
    // is answered with success and no command at the end of its wait.
    void oneTokenPolls() {
        auto& a = agents.back();
        long rssBefore = rssKb(o.pid), threadsBefore = threadCount(o.pid);
        std::vector<Conn*> conns;
        int answered = 0, empty = 0;
        int64_t t0 = nowNs();
        for (int k = 0; k < o.oneTokenPolls; ++k) {
            conns.push_back(loop.newConn());
            Request r;
            r.method = "GET";
            r.path = o.base + "/remote-agent/command/next?waitSeconds=" + std::to_string(o.waitSeconds);
            r.headers = {{"Authorization", "Bearer " + a.token}};
            r.onDone = [this, &answered, &empty](int status, std::string& text) {
                ++answered;
                json j = envelope("command/next (one token)", status, text);
                if (!j.is_null() && j["data"].is_null()) ++empty;
            };
            loop.send(conns.back(), std::move(r));
        }
        runFor(3);
        long rss = rssKb(o.pid), threads = threadCount(o.pid), peakThreads = threads;
        // Runs in slices of a second to sample the thread count between them, so a short peak
        // within a slice can go unseen. Polls still open 15 s after their wait should have ended
        // are given up, after 40 s in all with the default wait.
        while (answered < o.oneTokenPolls && nowNs() < t0 + (o.waitSeconds + 15) * kSec) {
            loop.run([&] { return answered >= o.oneTokenPolls; }, nowNs() + kSec);
            peakThreads = std::max(peakThreads, threadCount(o.pid));
        }
        std::printf("-- %d concurrent polls of one agent (waitSeconds %d): server RSS %.1f MB -> %.1f MB, threads "
                    "%ld -> %ld (at most %ld); %d answered (%d with no command) after %.1f s\n",
                    o.oneTokenPolls, o.waitSeconds, rssBefore / 1024.0, rss / 1024.0, threadsBefore, threads,
                    peakThreads, answered, empty, (nowNs() - t0) / 1e9);
        // Polls not answered yet hold references to the local counters, so their connections must
        // be dropped before this returns.
        for (Conn* c : conns) loop.drop(c);
    }

    // ---- phases ----

    void runFor(int seconds) {
        // The condition is never true, so just the deadline ends it. Timers, heartbeats and open
        // streams go on meanwhile.
        loop.run([] { return false; }, nowNs() + static_cast<int64_t>(seconds) * kSec);
    }

    double coresOver(int seconds) {
        long ticks = cpuTicks(o.pid);
        int64_t t = nowNs();
        runFor(seconds);
        if (o.pid <= 0) return 0;
        // CPU seconds divided by elapsed seconds: 3000 ticks at 100 a second are 30 s of CPU, and
        // over 15 s that makes 2.00 cores. The real elapsed time is used because the loop may end
        // a little late.
        return (cpuTicks(o.pid) - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / ((nowNs() - t) / 1e9);
    }

    // With DORVEX_BENCH_SMAPS_DIR set, a copy of the server's /proc/PID/smaps
    // as "LABEL-WHEN.smaps" there, for bench/smaps-summary.py --diff.
    void saveSmaps(const char* when) {
        const char* dir = std::getenv("DORVEX_BENCH_SMAPS_DIR");
        if (!dir || o.pid <= 0) return;
        std::ifstream in("/proc/" + std::to_string(o.pid) + "/smaps");
        std::ofstream out(std::string(dir) + "/" + o.label + "-" + when + ".smaps");
        out << in.rdbuf();
    }

    bool turnsUnderWay() const {
        for (auto& a : agents)
            if (a.turn) return true;
        return false;
    }

    int main() {
        std::printf("== %s\n", o.label.c_str());
        if (!signIn()) {
            std::printf("sign-in failed: %s\n", errors.first.empty() ? "?" : errors.first.begin()->second.c_str());
            return 1;
        }
        int64_t t0 = nowNs();
        createAgents();
        std::printf("  created %d agents and conversations in %.1f s\n", o.agents, (nowNs() - t0) / 1e9);
        t0 = nowNs();
        registerAgents();
        std::printf("  registered in %.1f s\n", (nowNs() - t0) / 1e9);
        printLatency("register", registerMs);
        // The streams' own memory: opened before any other traffic.
        runFor(2);
        // The heartbeats start only after the streams were measured, so the growth between the two
        // readings is put down to the streams alone.
        long rssBeforeStreams = rssKb(o.pid);
        long threadsBeforeStreams = threadCount(o.pid);
        openEventStreams();
        runFor(2);
        long rssStreams = rssKb(o.pid);
        long threadsStreams = threadCount(o.pid);

        startHeartbeats();
        runFor(3);

        // Heartbeats, event streams and agent pages.
        heartbeatMs.clear();
        measuringEvents = true;
        adminOn = true;
        adminTick();
        runFor(o.eventsSeconds);
        adminOn = false;
        // Lets answers still under way arrive, while measuringEvents is on, so that the slowest
        // calls at the end are not missing from the figures.
        settle(30);
        measuringEvents = false;
        std::printf("-- heartbeats and agent events: %d agents, a heartbeat every %d s, %d event streams, "
                    "agent/page at %.0f/s, %d s\n",
                    o.agents, o.heartbeatSeconds, o.eventStreams, o.adminRate, o.eventsSeconds);
        printLatency("heartbeat", heartbeatMs);
        printLatency("heartbeat to event", eventMs);
        double worst = 0;
        int worstStream = -1;
        size_t fewest = eventMs.size();
        // Looks at each stream by itself, because one slow stream among a hundred hardly moves the
        // p99 of all the events together. The smallest event count, printed beside the number of
        // heartbeats, shows a stream that got fewer events than it should.
        for (size_t s = 0; s < eventMsByStream.size(); ++s) {
            double p = pct(eventMsByStream[s], 99);
            fewest = std::min(fewest, eventMsByStream[s].size());
            if (p > worst) worst = p, worstStream = static_cast<int>(s);
        }
        std::printf("  %-26s %.2f ms (stream %d); fewest heartbeat events on one stream %zu of %zu\n",
                    "worst stream's p99", worst, worstStream, fewest, heartbeatMs.size());
        printLatency("agent/page", pageMs);
        if (o.pid > 0)
            std::printf("  server RSS %.1f MB before the streams, %.1f MB with %d idle streams: %.1f KB a stream "
                        "(threads %ld -> %ld); %.1f MB after the events\n",
                        rssBeforeStreams / 1024.0, rssStreams / 1024.0, o.eventStreams,
                        (rssStreams - rssBeforeStreams) / static_cast<double>(std::max(1, o.eventStreams)),
                        threadsBeforeStreams, threadsStreams, rssKb(o.pid) / 1024.0);
        // The base for the polls phase, which subtracts it from its own figure to get the cost of
        // the waiting polls.
        double baseCores = coresOver(o.idleSeconds);
        std::printf("  server CPU with heartbeats and event streams alone: %.2f cores\n", baseCores);

        if (o.polls) {
            saveSmaps("before-polls");
            long rssBeforePolls = rssKb(o.pid);
            long threadsBeforePolls = threadCount(o.pid);
            for (auto& a : agents) {
                a.poll = loop.newConn();
                if (!a.token.empty()) poll(a);
            }
            runFor(3);
            long rssPolls = rssKb(o.pid);
            long threadsPolls = threadCount(o.pid);
            saveSmaps("polls");
            int waiting = pollsWaiting;
            double cores = coresOver(o.idleSeconds);
            std::printf("-- idle long polls: %d waiting (waitSeconds %d), %d s\n", waiting, o.waitSeconds,
                        o.idleSeconds);
            if (o.pid > 0)
                std::printf("  server RSS %.1f MB -> %.1f MB: %.1f KB a waiting poll; threads %ld -> %ld; "
                            "CPU %.2f cores (%.2f more than without the polls, at about %d claims/s)\n",
                            rssBeforePolls / 1024.0, rssPolls / 1024.0,
                            (rssPolls - rssBeforePolls) / static_cast<double>(std::max(1, waiting)),
                            threadsBeforePolls, threadsPolls, cores, cores - baseCores, waiting * 4);
            if (o.oneTokenPolls > 0) oneTokenPolls();

            // Drops the samples of the first phase, so the figures printed below belong to the
            // turns alone.
            pageMs.clear();
            heartbeatMs.clear();
            long ticks = cpuTicks(o.pid);
            int64_t turns0 = nowNs();
            adminOn = adminMixed = true;
            adminTick();
            runFor(o.turnsSeconds);
            adminOn = false;
            // Let the last turns finish.
            loop.run([this] { return !turnsUnderWay() && messageStreamsOpen == 0; }, nowNs() + 10 * kSec);
            // Measured over the turns and the time the last ones took to finish, since the ticks
            // and the clock were both read before the traffic began.
            double turnCores = o.pid > 0 ? (cpuTicks(o.pid) - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                                               ((nowNs() - turns0) / 1e9)
                                         : 0;
            int undispatched = 0;
            for (auto& a : agents) undispatched += a.sendStartNs != 0;
            std::printf("-- turns: admin traffic at %.0f/s (page, get, send in turn), %d message streams at most, "
                        "%d chunks %d ms apart a turn, %d s\n",
                        o.adminRate, o.messageStreams, o.chunks, o.chunkMs, o.turnsSeconds);
            printLatency("agent/page", pageMs);
            printLatency("conversation/get", getMs);
            printLatency("conversation/message/send", sendMs);
            std::vector<double> all = pageMs;
            all.insert(all.end(), getMs.begin(), getMs.end());
            all.insert(all.end(), sendMs.begin(), sendMs.end());
            printLatency("admin, all three", all);
            printLatency("send to dispatch", dispatchMs);
            printLatency("heartbeat", heartbeatMs);
            std::printf("  turns completed %d, sends not dispatched %d; message streams done %d (%d events); "
                        "empty polls %lld; server CPU %.2f cores\n",
                        turnsDone, undispatched, messageStreamsDone, messageStreamEvents,
                        static_cast<long long>(pollsEmpty), turnCores);
        }

        if (o.sigterm && o.pid > 0) {
            // Everything open: polls, event streams, and message streams of
            // turns that the agents hold open.
            if (o.polls) {
                // Set before the sends, so that the agents stop after acknowledging them and the
                // streams have no closing event to end on.
                holdTurns = true;
                for (int k = 0; k < o.messageStreams; ++k) sendOne();
                loop.run([this] { return messageStreamsOpen >= o.messageStreams; }, nowNs() + 10 * kSec);
                runFor(1);
            }
            size_t open = loop.openConnections();
            long threads = threadCount(o.pid);
            int polls = pollsWaiting, streams = messageStreamsOpen;
            // Set before the signal goes out. From then on ended connections are not counted as
            // errors, and heartbeats and new polls stop.
            stopping = true;
            int64_t t = nowNs();
            ::kill(o.pid, SIGTERM);
            char state = 'R';
            loop.run(
                [&] {
                    // Read after each wake of the loop, at most about 100 ms apart, which bounds
                    // how exact the exit time is. 'Z' is a process that has exited but was not yet
                    // collected by its parent, and 'X' also stands for one no longer listed.
                    cpuTicks(o.pid, &state);
                    return state == 'Z' || state == 'X';
                },
                nowNs() + 30 * kSec);
            double s = (nowNs() - t) / 1e9;
            std::printf("-- SIGTERM with %zu client connections open (%d polls waiting, %d event streams, %d "
                        "message streams; %ld server threads): exited after %.2f s%s\n",
                        open, polls, o.eventStreams, streams, threads, s,
                        state == 'Z' || state == 'X' ? "" : " (still running after 30 s)");
        }
        std::printf("  errors: %d\n", errors.total());
        for (auto& [route, n] : errors.byRoute)
            std::printf("    %s: %d, first: %s\n", route.c_str(), n, errors.first[route].c_str());
        return errors.total() ? 1 : 0;
    }
};

bool parseUrl(const std::string& url, Options& o) { return dv::bench::parseHttpUrl(url, o.host, o.port); }

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each phase as it ends, also into a pipe
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        int n = std::atoi(v.c_str());
        if (k == "--url") {
            if (!parseUrl(v, o)) {
                std::fprintf(stderr, "remote_agent_bench: --url takes http://HOST:PORT\n");
                return 2;
            }
        } else if (k == "--base") o.base = v;
        else if (k == "--username") o.username = v;
        else if (k == "--password") o.password = v;
        else if (k == "--captcha") o.captcha = v;
        else if (k == "--pid") o.pid = n;
        else if (k == "--agents") o.agents = n;
        else if (k == "--heartbeat-seconds") o.heartbeatSeconds = n;
        else if (k == "--event-streams") o.eventStreams = n;
        else if (k == "--admin-rate") o.adminRate = std::atof(v.c_str());
        else if (k == "--events-seconds") o.eventsSeconds = n;
        else if (k == "--polls") o.polls = n != 0;
        else if (k == "--wait-seconds") o.waitSeconds = n;
        else if (k == "--idle-seconds") o.idleSeconds = n;
        else if (k == "--turns-seconds") o.turnsSeconds = n;
        else if (k == "--message-streams") o.messageStreams = n;
        else if (k == "--chunks") o.chunks = n;
        else if (k == "--chunk-ms") o.chunkMs = n;
        else if (k == "--sigterm") o.sigterm = n != 0;
        else if (k == "--label") o.label = v;
        else if (k == "--slow-ms") o.slowMs = n;
        else if (k == "--one-token-polls") o.oneTokenPolls = n;
        else if (k == "--send-url") {
            std::string host;
            if (!dv::bench::parseHttpUrl(v, host, o.sendPort)) return 2;
        }
        else {
            std::fprintf(stderr, "remote_agent_bench: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // A rate of 0 would be divided by in adminTick, and without agents the picks by remainder
    // would divide by 0, so both are refused here.
    if (o.port <= 0 || o.agents <= 0 || o.password.empty() || o.adminRate <= 0) {
        std::fprintf(stderr, "usage: remote_agent_bench --url http://HOST:PORT --password PW --captcha ANSWER "
                             "[--pid PID] [options, see the first comment of the source]\n");
        return 2;
    }
    Bench bench(o);
    int rc = bench.main();
    // _Exit runs no destructors and need not flush the output, so the last lines are flushed by
    // hand. Leaving this way skips taking down the thousands of open connections and their
    // callbacks.
    std::fflush(stdout);
    std::_Exit(rc);
}
