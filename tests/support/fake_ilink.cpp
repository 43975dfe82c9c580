/*
 * Turns HTTP requests that a FakeUpstream receives into bot platform answers. handle() runs on the
 * thread of the request's connection: it takes a script for the endpoint if one waits, then builds
 * the normal body from the tables guarded by mu_ and merges the script over it. Tests change those
 * tables from their own threads through queue(), script() and qrStatuses(). A held poll sleeps in
 * hold() on its token's condition variable, while waitFor() sleeps on cv_, so a state change that
 * both must see notifies both.
 */
#include "support/fake_ilink.h"

#include <algorithm>

namespace dv::test {

namespace {

// The last path segment: "/a/getupdates" gives "getupdates". The path carries no query, so nothing
// more needs cutting.
std::string endpointOf(const RecordedRequest& r) {
    auto slash = r.path.rfind('/');
    return slash == std::string::npos ? r.path : r.path.substr(slash + 1);
}

// A missing header or another scheme gives "", so such polls share the one TokenState kept under
// the empty key.
std::string tokenOf(const RecordedRequest& r) {
    std::string auth = r.header("Authorization");
    return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
}

}  // namespace

// The handler captures `this`. Requests can arrive as soon as upstream_ is built, which is after
// the other members because it is declared last.
FakeILink::FakeILink() : upstream_([this](const RecordedRequest& r) { return handle(r); }) {}

// Only wakes the holds. The threads themselves are joined when upstream_ is destroyed, right after
// this body and before the other members go.
FakeILink::~FakeILink() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Held polls wait on their own token's variable, so notifying cv_ alone would leave them
        // asleep until their next 100 ms check.
        for (auto& [token, st] : tokens_) st.arrived.notify_all();
    }
    cv_.notify_all();
}

void FakeILink::setHold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
}

void FakeILink::queue(const std::string& token, ilink::WeixinMessage message) {
    {
        std::lock_guard lock(mu_);
        // Creates the token's state when it is new, so a test may queue messages before the bot's
        // first poll.
        auto& st = tokens_[token];
        st.queue.push_back(std::move(message));
        st.arrived.notify_all();
    }
    cv_.notify_all();
}

void FakeILink::script(const std::string& endpoint, ILinkScript s) {
    std::lock_guard lock(mu_);
    scripts_[endpoint].push_back(std::move(s));
}

void FakeILink::qrStatuses(std::vector<nlohmann::json> statuses) {
    std::lock_guard lock(mu_);
    qrStatuses_ = std::move(statuses);
    qrStatusNext_ = 0;
}

std::vector<RecordedRequest> FakeILink::requests(const std::string& endpoint) const {
    std::vector<RecordedRequest> out;
    // upstream_.requests() returns a copy, so moving elements out leaves the recording intact.
    for (auto& r : upstream_.requests())
        if (endpointOf(r) == endpoint) out.push_back(std::move(r));
    return out;
}

int FakeILink::openPolls(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    return it == tokens_.end() ? 0 : it->second.open;
}

int FakeILink::polls(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    return it == tokens_.end() ? 0 : it->second.polls;
}

// `pred` runs without mu_, so it may call openPolls() or polls(), which lock it. A change between
// the check and the wait can go unnoticed, which the 20 ms limit makes up for. The predicate is
// tried at least once, even when `within` is zero.
bool FakeILink::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Removes the script it returns, so each one serves a single call; later calls get the normal
// answer again.
std::optional<ILinkScript> FakeILink::nextScript(const std::string& endpoint) {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(endpoint);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    ILinkScript s = std::move(it->second.front());
    it->second.pop_front();
    return s;
}

// `wake` is called with mu_ held: it may read the tables directly but must not lock. A null `wake`
// leaves the time, the client and the stop to end the hold. With d = 300 ms and no event, the
// waits end near 100, 200 and 300 ms and the result is true.
bool FakeILink::hold(const RecordedRequest& r, std::chrono::milliseconds d, const std::function<bool()>& wake,
                     std::condition_variable* cv) {
    auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mu_);
    while (!stopping_ && !(wake && wake())) {
        if (std::chrono::steady_clock::now() >= until) return true;
        // The socket check runs unlocked so that other requests and the test can go on meanwhile.
        lock.unlock();
        bool gone = r.clientGone && r.clientGone();
        lock.lock();
        if (gone) return false;
        // A client that left is noticed within 100 ms; a thousand held
        // polls looking more often would keep the machine busy.
        (cv ? *cv : cv_).wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    }
    // The loop ends on a stop or on `wake`; a stop counts as failure even if `wake` holds too.
    return !stopping_;
}

Reply FakeILink::handle(const RecordedRequest& r) {
    // The server has recorded the request before calling here, so a waitFor() that counts requests
    // can succeed now.
    cv_.notify_all();
    const std::string endpoint = endpointOf(r);
    auto scripted = nextScript(endpoint);
    if (scripted && scripted->hang.count() > 0) {
        if (!hold(r, scripted->hang, nullptr)) return Reply::text(499, "client gone");
    }
    // A raw body skips the endpoint's branch: no poll is counted, no login code is used up and the
    // queue stays as it is.
    if (scripted && scripted->rawBody) return Reply::text(scripted->status, *scripted->rawBody, "application/json");

    nlohmann::json body = nlohmann::json::object();
    if (endpoint == kQRCode) {
        std::lock_guard lock(mu_);
        ++qrCodes_;
        body = {{"qrcode", "qr-" + std::to_string(qrCodes_)}, {"qrcode_img_content", "img-" + std::to_string(qrCodes_)}};
    } else if (endpoint == kQRStatus) {
        std::lock_guard lock(mu_);
        if (qrStatuses_.empty()) {
            body = {{"status", "wait"}};
        } else {
            // With two statuses the index runs 0, 1 and then stays at 2, which min() turns back
            // into 1. The empty list is handled above, since size() - 1 would wrap around.
            body = qrStatuses_[std::min(qrStatusNext_, qrStatuses_.size() - 1)];
            if (qrStatusNext_ < qrStatuses_.size()) ++qrStatusNext_;
        }
    } else if (endpoint == kGetUpdates) {
        const std::string token = tokenOf(r);
        std::string sentCursor = r.json().value("get_updates_buf", "");
        {
            std::lock_guard lock(mu_);
            ++tokens_[token].open;
            ++tokens_[token].polls;
        }
        cv_.notify_all();
        std::chrono::milliseconds holdFor;
        {
            std::lock_guard lock(mu_);
            holdFor = hold_;
        }
        // A scripted answer is given at once; the ordinary one waits for mail.
        bool alive = true;
        if (!scripted) {
            std::condition_variable* arrived;
            {
                std::lock_guard lock(mu_);
                // The pointer stays valid without the lock: map nodes do not move and tokens are
                // not erased.
                arrived = &tokens_[token].arrived;
            }
            alive = hold(r, holdFor, [&] { return !tokens_[token].queue.empty(); }, arrived);
        }
        std::lock_guard lock(mu_);
        auto& st = tokens_[token];
        // Balances the increment above on every way out, so it comes before the check for a lost
        // client. That early return leaves the queue untouched for the next poll.
        --st.open;
        cv_.notify_all();
        if (!alive) return Reply::text(499, "client gone");
        nlohmann::json msgs = nlohmann::json::array();
        if (!scripted)
            while (!st.queue.empty()) {
                // Goes through text to turn the ordered JSON into the plain type that `msgs`
                // holds.
                msgs.push_back(nlohmann::json::parse(nlohmann::ordered_json(st.queue.front()).dump()));
                st.queue.pop_front();
            }
        body = {{"ret", 0}, {"msgs", msgs}};
        // The first non-empty batch of token "t" answers "t-cursor-1". A scripted poll takes no
        // messages, so it echoes the cursor it was sent unless its fields replace it.
        if (!msgs.empty())
            body["get_updates_buf"] = cursorName(token, ++st.batches);
        else
            body["get_updates_buf"] = sentCursor;
    } else if (endpoint == kSendMessage) {
        body = {{"ret", 0}};
    } else {
        return Reply::text(404, "unknown endpoint");
    }
    if (scripted) {
        // Scripted fields replace top-level keys of the normal body: {"ret": 1} overrides the 0
        // and keeps the rest.
        for (auto it = scripted->fields.begin(); it != scripted->fields.end(); ++it) body[it.key()] = it.value();
        return Reply::json(scripted->status, body);
    }
    return Reply::json(200, body);
}

// `id` also serves as the sequence number and as the offset of the creation time, so a higher id
// is a later message.
ilink::WeixinMessage textMessage(int64_t id, const std::string& from, const std::string& text,
                                 const std::string& contextToken) {
    ilink::WeixinMessage m;
    m.message_id = id;
    m.seq = id;
    m.from_user_id = from;
    m.create_time_ms = 1700000000000 + id;
    m.context_token = contextToken;
    m.message_type = 1;
    ilink::MessageItem item;
    item.type = 1;
    item.text_item = ilink::TextItem{text};
    m.item_list.push_back(item);
    return m;
}

}  // namespace dv::test
