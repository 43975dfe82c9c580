#pragma once
// A loopback iLink bot platform for tests: the four endpoints in their wire
// format over real HTTP. Per bot token it keeps a queue of messages and a
// cursor; "getupdates" holds until a message is queued for the token or the
// hold time passes, then answers the batch with the next cursor (an empty
// batch keeps the cursor). Calls can be scripted one by one per endpoint,
// QR logins walk a scripted sequence of statuses, and every request is
// recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ilink/types.h"
#include "support/fake_upstream.h"

namespace dv::test {

// A scripted answer for one call of an endpoint.
struct ILinkScript {
    int status = 200;
    std::optional<std::string> rawBody{};  // sent as it is (malformed JSON, "boom")
    nlohmann::json fields = nlohmann::json::object();  // merged into the normal answer
    std::chrono::milliseconds hang{0};  // hold this long first (until the client leaves)
};

class FakeILink {
public:
    // Endpoint names as the scripts and recordings use them.
    static constexpr const char* kQRCode = "get_bot_qrcode";
    static constexpr const char* kQRStatus = "get_qrcode_status";
    static constexpr const char* kGetUpdates = "getupdates";
    static constexpr const char* kSendMessage = "sendmessage";

    FakeILink();
    ~FakeILink();

    std::string url() const { return upstream_.url(); }
    FakeUpstream& upstream() { return upstream_; }

    // How long "getupdates" holds an empty queue (default 300 ms).
    void setHold(std::chrono::milliseconds hold);
    void queue(const std::string& token, ilink::WeixinMessage message);
    // The next call of `endpoint` answers as scripted (in order of adding).
    void script(const std::string& endpoint, ILinkScript s);
    // The statuses that "get_qrcode_status" answers in turn; the last one
    // repeats. Each is a QRStatusResponse as JSON ({"status": "wait"}).
    void qrStatuses(std::vector<nlohmann::json> statuses);
    // "qrcode" and "qrcode_img_content" of the next login codes: "qr-1",
    // "img-1", "qr-2", ...

    // Recorded requests of one endpoint, in arrival order.
    std::vector<RecordedRequest> requests(const std::string& endpoint) const;
    size_t count(const std::string& endpoint) const { return requests(endpoint).size(); }
    // "getupdates" calls of the token now held open.
    int openPolls(const std::string& token) const;
    // "getupdates" calls of the token received so far.
    int polls(const std::string& token) const;
    // Waits until `pred` holds (checked whenever the fake's state changes and
    // every 20 ms); false after `within`.
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds within);
    // The cursor the fake hands out after `n` non-empty batches of a token.
    static std::string cursorName(const std::string& token, int n) { return token + "-cursor-" + std::to_string(n); }

private:
    Reply handle(const RecordedRequest& r);
    std::optional<ILinkScript> nextScript(const std::string& endpoint);
    // Holds the calling request for `d` or until `wake` says so, woken by
    // `cv` (the fake's own when null); false once its client has gone or the
    // fake stops.
    bool hold(const RecordedRequest& r, std::chrono::milliseconds d, const std::function<bool()>& wake,
              std::condition_variable* cv = nullptr);

    struct TokenState {
        std::deque<ilink::WeixinMessage> queue;
        int batches = 0;
        int open = 0;
        int polls = 0;
        // Wakes the token's held polls alone: a thousand held polls must
        // not all wake for every request.
        std::condition_variable arrived;
    };

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::chrono::milliseconds hold_{300};
    std::map<std::string, TokenState> tokens_;
    std::map<std::string, std::deque<ILinkScript>> scripts_;
    std::vector<nlohmann::json> qrStatuses_;
    size_t qrStatusNext_ = 0;
    int qrCodes_ = 0;
    FakeUpstream upstream_;  // last: its threads stop before the state above goes
};

// A text message from `from` with a context token.
ilink::WeixinMessage textMessage(int64_t id, const std::string& from, const std::string& text,
                                 const std::string& contextToken = "ctx-token");

}  // namespace dv::test
