// Streaming client for bench/relay-stream.sh: opens many streamed chat
// completions at once on one epoll loop and measures, for each stream, the
// time to the first byte of the answer and to its first event, and for each
// event its delay on the way (the upstream stamps each chunk's content with
// the monotonic clock when it left; this machine's clock reads the same).
// With --pid it samples that process's resident memory while streams are open.
//
// It also reports the threads of that process and, with --settle-seconds, its
// memory and threads that long after the last stream ended.
//
//   stream_bench --url http://127.0.0.1:PORT [--key sk-...] [--streams 50]
//                [--events 20] [--interval-ms 50] [--pid PID] [--label name]
//                [--settle-seconds S]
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"

namespace {

using dv::bench::rssKb;
using dv::bench::threadCount;

using Clock = std::chrono::steady_clock;

// On Linux the steady clock is the machine-wide monotonic clock, so a reading taken here can be
// subtracted from one stamped by another process on the same machine.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Port 0 stands for no --url given, which main refuses. Pid 0 turns off the memory and thread
// sampling in run and the server lines in main's report.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string key;
    int streams = 50;
    int events = 20;
    int intervalMs = 50;
    int pid = 0;
    int settleSeconds = 0;
    std::string label = "run";
};

// One streamed request: the raw answer is de-chunked, then split into lines.
struct Stream {
    // -1 when never opened or already closed; run ignores events for such a stream.
    int fd = -1;
    bool sent = false;
    bool headersDone = false;
    // Tells run to close the socket. It is set by [DONE], by the zero-size chunk, by end of file
    // or by a read error, so alone it does not mean success.
    bool done = false;
    bool failed = false;
    int status = 0;
    int64_t startNs = 0;
    // In both of these times 0 means not yet, which is how later code recognises the first byte
    // and the first event.
    int64_t firstByteNs = 0;
    int64_t firstEventNs = 0;
    int events = 0;
    std::string request;
    size_t requestSent = 0;
    std::string raw;        // bytes not yet consumed by the chunk decoder
    std::string body;       // de-chunked bytes not yet split into lines
    // It can be 0 while inChunk is still true: the data is all taken but the CRLF after it has not
    // fully arrived.
    size_t chunkLeft = 0;   // bytes left in the current chunk
    bool inChunk = false;
};

// Filled by the read path across the streams, then completed by run's final pass. The sample
// vectors stay in arrival order, since pct sorts a copy.
struct Results {
    std::vector<double> firstByteMs, firstEventMs, delayMs;
    // The first event split at the upstream's stamp: until the upstream sent
    // it (connect, request, the fake's answer) and its way back.
    std::vector<double> firstSentMs, firstWayMs;
    // Pushed together with delayMs, so equal indexes belong to the same event; main relies on that
    // to pick out the events after the ramp.
    std::vector<int64_t> delayAtNs;  // when each of delayMs arrived
    int64_t lastFirstEventNs = 0;    // the ramp ends when every stream has had its first event
    // A stream counts as failed or as incomplete, not both. Incomplete means a 200 stream that
    // brought fewer stamped events than asked for.
    int failed = 0, incomplete = 0, eventsSeen = 0;
    std::map<int, int> failedByStatus;  // 0: no answer
    std::string firstFailure;           // the start of one refused answer
    long rssIdleKb = 0, rssPeakKb = 0;
    int mostLive = 0;        // most streams receiving at one sample
    long rssMostLiveKb = 0;  // resident memory at that sample
    long threadsIdle = 0, threadsMostLive = 0, threadsPeak = 0;
    int64_t startNs = 0;
    long rssSettledKb = 0, threadsSettled = 0;
};


// Handles one line with its line end removed. Only a stamped chunk reaches the measurements; the
// rest either ends the stream or is passed over.
void onLine(Stream& s, const std::string& line, Results& r) {
    if (line.rfind("data: ", 0) != 0) return;
    if (line.compare(6, std::string::npos, "[DONE]") == 0) {
        s.done = true;
        return;
    }
    // "content":"<ns>" of a stamped chunk; other events carry no stamp.
    auto at = line.find("\"content\":\"");
    // The upstream's finish and usage chunks have no content field, so they leave here uncounted
    // and s.events stays comparable with the number of events requested.
    if (at == std::string::npos) return;
    // 11 is the length of the searched text, so this lands on the first digit of the stamp;
    // strtoll then stops at the closing quote.
    at += 11;
    if (at >= line.size() || line[at] < '0' || line[at] > '9') return;
    int64_t sent = std::strtoll(line.c_str() + at, nullptr, 10);
    int64_t now = nowNs();
    // The first event is split so that sent time plus way back equals the total. With start at
    // 1000000, stamp 4000000 and now 4500000, the parts are 3.0 ms and 0.5 ms and the total is 3.5
    // ms.
    if (!s.firstEventNs) {
        s.firstEventNs = now;
        r.firstEventMs.push_back((now - s.startNs) / 1e6);
        r.firstSentMs.push_back((sent - s.startNs) / 1e6);
        r.firstWayMs.push_back((now - sent) / 1e6);
        r.lastFirstEventNs = std::max(r.lastFirstEventNs, now);
    }
    ++s.events;
    ++r.eventsSeen;
    // The first event goes in here as well, so the chunk delays cover the whole stream.
    r.delayMs.push_back((now - sent) / 1e6);
    r.delayAtNs.push_back(now);
}

// Passes on complete lines only. An unfinished tail stays in s.body until a later read completes
// it, so an event split across chunks or reads is still seen whole.
void feedBody(Stream& s, Results& r) {
    size_t start = 0;
    for (;;) {
        auto nl = s.body.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = s.body.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        onLine(s, line, r);
        start = nl + 1;
    }
    // Erasing once after the loop avoids shifting the remaining bytes for each line.
    s.body.erase(0, start);
}

// Chunked transfer decoding: size line, data, CRLF.
void feedRaw(Stream& s, Results& r) {
    // Alternates between reading a size line and taking data, until raw lacks the bytes for the
    // next step. For "5\r\nhello\r\n0\r\n\r\n" it takes size 5, moves "hello" to the body, drops
    // the CRLF, then reads size 0 and marks the stream done.
    for (;;) {
        if (s.inChunk) {
            size_t take = std::min(s.chunkLeft, s.raw.size());
            s.body.append(s.raw, 0, take);
            s.raw.erase(0, take);
            s.chunkLeft -= take;
            if (s.chunkLeft) break;
            // The CRLF after the data may be split between reads. Leaving inChunk set makes the
            // next call take zero bytes and come back to this check.
            if (s.raw.size() < 2) break;
            s.raw.erase(0, 2);
            s.inChunk = false;
            continue;
        }
        auto eol = s.raw.find("\r\n");
        if (eol == std::string::npos) break;
        // The size is hexadecimal and parsing stops at the first other character, so "1f\r\n"
        // gives 31.
        size_t size = std::strtoul(s.raw.c_str(), nullptr, 16);
        s.raw.erase(0, eol + 2);
        if (size == 0) {
            s.done = true;
            break;
        }
        s.chunkLeft = size;
        s.inChunk = true;
    }
    // Runs after every way out of the loop, so lines that arrived together with the final chunk
    // are still measured.
    feedBody(s, r);
}

// Reads until the socket has nothing more or the stream ends. The answer's head is collected in
// s.raw first; after that each read goes straight to the decoder. Closing the socket is left to
// run.
void onReadable(Stream& s, Results& r) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n > 0) {
            // The first byte belongs to the answer's head, so a refused answer adds a sample here
            // too.
            if (!s.firstByteNs) {
                s.firstByteNs = nowNs();
                r.firstByteMs.push_back((s.firstByteNs - s.startNs) / 1e6);
            }
            s.raw.append(buf, static_cast<size_t>(n));
            if (!s.headersDone) {
                auto end = s.raw.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                // The status code follows "HTTP/1.1 ", which is 9 characters long.
                s.status = std::atoi(s.raw.c_str() + 9);
                std::string head = s.raw.substr(0, end);
                // Header names may come in any letter case, so the search below works on a
                // lowercased copy.
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                s.headersDone = true;
                // What is left in raw is the beginning of the body, possibly with whole chunks
                // already in it.
                s.raw.erase(0, end + 4);
                if (s.status != 200 || head.find("transfer-encoding: chunked") == std::string::npos) {
                    // Not a stream: keep the body for the report.
                    s.failed = true;
                    continue;
                }
            }
            // For a failed stream the bytes just pile up in raw until the server closes, and run
            // quotes their start in the report.
            if (!s.failed) feedRaw(s, r);
            if (s.done) return;
            continue;
        }
        // End of file is not marked as a failure here. If it came before the head, status is still
        // 0 and run counts the stream as failed; if it came mid-stream, the event count shows it
        // as cut short.
        if (n == 0) {
            s.done = true;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        // A read error counts the stream as failed even when the status was 200 and events had
        // already arrived.
        s.failed = true;
        s.done = true;
        return;
    }
}

// Returns true once the whole request is written. A partial write is remembered in requestSent, so
// the next call continues from there.
bool trySend(Stream& s) {
    while (s.requestSent < s.request.size()) {
        ssize_t n = ::write(s.fd, s.request.data() + s.requestSent, s.request.size() - s.requestSent);
        if (n > 0) {
            s.requestSent += static_cast<size_t>(n);
            continue;
        }
        // The send buffer is full; run calls again at the next EPOLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    s.sent = true;
    return true;
}

// Nearest rank on a sorted copy; taking v by value keeps the caller's order, which delayMs needs.
// For 10 values p50 gives 0.5 * 9 + 0.5 = 5, the sixth smallest, and p100 gives index 9, the
// largest.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Takes the idle readings, starts all connections without waiting for any, serves them from one
// epoll loop, then sorts the streams into failed and incomplete. The order matters: the idle
// figures must come before the first socket, and the settled ones after the last is closed.
Results run(const Options& o) {
    Results r;
    r.rssIdleKb = rssKb(o.pid);
    r.threadsIdle = threadCount(o.pid);
    r.startNs = nowNs();
    int ep = ::epoll_create1(0);
    // Sized once and not resized, because epoll events carry an index into it.
    std::vector<Stream> streams(static_cast<size_t>(o.streams));
    // The message content is "<events> <interval ms>", for example "20 50", which the fake
    // upstream reads as its instructions.
    std::string body = "{\"model\":\"bench\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"" +
                       std::to_string(o.events) + " " + std::to_string(o.intervalMs) + "\"}]}";
    std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                       "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nConnection: close\r\n";
    if (!o.key.empty()) head += "Authorization: Bearer " + o.key + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);

    // Counts the sockets registered with epoll; the loop below ends when it reaches 0.
    int open = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        auto& s = streams[i];
        s.request = head;
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s.fd < 0) {
            std::perror("socket");
            s.failed = s.done = true;
            continue;
        }
        int one = 1;
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Taken before connect, so the measured times include setting up the connection.
        s.startNs = nowNs();
        // EINPROGRESS is the normal result for a non-blocking connect; EPOLLOUT later tells that
        // the socket can be written.
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            s.failed = s.done = true;
            ::close(s.fd);
            s.fd = -1;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
        ++open;
    }

    std::vector<epoll_event> evs(1024);
    auto lastSample = Clock::now();
    int live = 0;  // streams that had their first event and have not ended
    // Whole run bound: every event's interval plus a minute of slack.
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.events) * o.intervalMs + 60000);
    // With 20 events 50 ms apart the bound is 1000 + 60000 ms. Streams still open then are closed
    // and judged below by what they received.
    while (open > 0 && Clock::now() < deadline) {
        // The 200 ms timeout keeps the deadline check and the memory sampling going when no socket
        // has news.
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
        for (int k = 0; k < n; ++k) {
            auto& s = streams[evs[static_cast<size_t>(k)].data.u64];
            if (s.fd < 0) continue;
            if (!s.sent && (evs[static_cast<size_t>(k)].events & EPOLLOUT)) {
                if (trySend(s)) {
                    // Stop watching for EPOLLOUT once the request is out. The registration is
                    // level-triggered, so a writable socket would otherwise wake the loop
                    // constantly.
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.u64 = evs[static_cast<size_t>(k)].data.u64;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                }
            }
            bool before = s.firstEventNs != 0;
            // Hang-ups and errors also go through the read path, so bytes that arrived before the
            // end are still consumed.
            if (evs[static_cast<size_t>(k)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(s, r);
            // One read can bring both the first event and the end; the stream is then added here
            // and taken off below, leaving live balanced.
            if (!before && s.firstEventNs) ++live;
            if (s.done) {
                if (s.firstEventNs) --live;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                ::close(s.fd);
                s.fd = -1;
                --open;
            }
        }
        if (o.pid > 0 && Clock::now() - lastSample > std::chrono::milliseconds(200)) {
            lastSample = Clock::now();
            long kb = rssKb(o.pid);
            long threads = threadCount(o.pid);
            r.rssPeakKb = std::max(r.rssPeakKb, kb);
            r.threadsPeak = std::max(r.threadsPeak, threads);
            // With >= a later sample at the same number of live streams replaces the earlier one.
            if (live >= r.mostLive) {
                r.mostLive = live;
                r.rssMostLiveKb = kb;
                r.threadsMostLive = threads;
            }
        }
    }
    for (auto& s : streams) {
        if (s.fd >= 0) ::close(s.fd);
        // The status test also catches streams that never got an answer by the deadline, whose
        // status is still 0.
        if (s.failed || s.status != 200) {
            ++r.failed;
            ++r.failedByStatus[s.status];
            if (r.firstFailure.empty()) r.firstFailure = s.raw.substr(0, 300);
        }
        else if (s.events < o.events) ++r.incomplete;
    }
    ::close(ep);
    if (o.pid > 0 && o.settleSeconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(o.settleSeconds));
        r.rssSettledKb = rssKb(o.pid);
        r.threadsSettled = threadCount(o.pid);
    }
    return r;
}

bool parseUrl(const std::string& url, Options& o) { return dv::bench::parseHttpUrl(url, o.host, o.port); }

}  // namespace

// Exit code 2 means bad arguments, 1 that at least one stream failed, and 0 otherwise; streams cut
// short are reported but do not change it.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--url") {
            if (!parseUrl(v, o)) {
                std::fprintf(stderr, "stream_bench: --url takes http://HOST:PORT\n");
                return 2;
            }
        } else if (k == "--key") o.key = v;
        else if (k == "--streams") o.streams = std::atoi(v.c_str());
        else if (k == "--events") o.events = std::atoi(v.c_str());
        else if (k == "--interval-ms") o.intervalMs = std::atoi(v.c_str());
        else if (k == "--pid") o.pid = std::atoi(v.c_str());
        else if (k == "--label") o.label = v;
        else if (k == "--settle-seconds") o.settleSeconds = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "stream_bench: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so this catches such values for streams and
    // events as well as a missing --url.
    if (o.port <= 0 || o.streams <= 0 || o.events <= 0) {
        std::fprintf(stderr, "usage: stream_bench --url http://HOST:PORT [--key K] [--streams N] [--events E] "
                             "[--interval-ms MS] [--pid PID] [--label NAME] [--settle-seconds S]\n");
        return 2;
    }
    Results r = run(o);
    std::printf("%s: %d streams x %d events, %d ms apart: %d events seen, %d failed, %d cut short\n", o.label.c_str(),
                o.streams, o.events, o.intervalMs, r.eventsSeen, r.failed, r.incomplete);
    std::printf("  first byte   ms  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(r.firstByteMs, 50),
                pct(r.firstByteMs, 90), pct(r.firstByteMs, 99), pct(r.firstByteMs, 100));
    std::printf("  first event  ms  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(r.firstEventMs, 50),
                pct(r.firstEventMs, 90), pct(r.firstEventMs, 99), pct(r.firstEventMs, 100));
    std::printf("    sent at    ms  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f  (the upstream's stamp)\n",
                pct(r.firstSentMs, 50), pct(r.firstSentMs, 90), pct(r.firstSentMs, 99), pct(r.firstSentMs, 100));
    std::printf("    on the way ms  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(r.firstWayMs, 50),
                pct(r.firstWayMs, 90), pct(r.firstWayMs, 99), pct(r.firstWayMs, 100));
    std::printf("  chunk delay  ms  mean %.3f  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", mean(r.delayMs),
                pct(r.delayMs, 50), pct(r.delayMs, 90), pct(r.delayMs, 99), pct(r.delayMs, 100));
    // The same once every stream is open: what a stream sees when the
    // server is not also busy starting the others.
    std::vector<double> steady;
    // Strictly later, so the event that ended the ramp is itself left out.
    for (size_t i = 0; i < r.delayMs.size(); ++i)
        if (r.delayAtNs[i] > r.lastFirstEventNs) steady.push_back(r.delayMs[i]);
    std::printf("  after ramp   ms  mean %.3f  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f  (%zu events)\n", mean(steady),
                pct(steady, 50), pct(steady, 90), pct(steady, 99), pct(steady, 100), steady.size());
    if (r.lastFirstEventNs)
        std::printf("  ramp         %.2f s until every stream had its first event\n",
                    (r.lastFirstEventNs - r.startNs) / 1e9);
    for (auto [status, count] : r.failedByStatus) std::printf("  failed with status %d: %d\n", status, count);
    if (!r.firstFailure.empty()) std::printf("  one refused answer: %s\n", r.firstFailure.c_str());
    // Memory per stream is the growth over idle at the busiest sample. From 20480 KB idle to 71680
    // KB with 50 streams receiving, that is 1024 KB a stream; with no live sample it prints 0.
    if (o.pid > 0)
        std::printf("  server RSS   idle %.1f MB, %.1f MB with %d streams receiving, peak %.1f MB; %.1f KB a stream\n",
                    r.rssIdleKb / 1024.0, r.rssMostLiveKb / 1024.0, r.mostLive, r.rssPeakKb / 1024.0,
                    r.mostLive ? (r.rssMostLiveKb - r.rssIdleKb) / static_cast<double>(r.mostLive) : 0.0);
    if (o.pid > 0)
        std::printf("  server threads idle %ld, %ld with %d streams receiving, peak %ld\n", r.threadsIdle,
                    r.threadsMostLive, r.mostLive, r.threadsPeak);
    if (o.pid > 0 && o.settleSeconds > 0)
        std::printf("  %d s after the last stream: RSS %.1f MB, %ld threads\n", o.settleSeconds,
                    r.rssSettledKb / 1024.0, r.threadsSettled);
    return r.failed ? 1 : 0;
}
