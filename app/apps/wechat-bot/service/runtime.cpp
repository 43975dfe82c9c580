/*
 * Keeps a registry of live bot connections and runs their long polls as steps on one shared worker
 * pool. StartBot registers a connection and queues runTask, which hands the poll to the client's
 * monitor; received messages pass through handleMessage into the database and then to the inbound
 * hook, while Send looks up the same registry to reach a contact. The registry, the root context
 * and the hook are guarded by mu_. A separate count, running_ under tasksMu_, goes up in StartBot
 * and down in taskEnded, and the destructor and Shutdown wait on it after cancelling the
 * connections.
 */
#include "app/apps/wechat-bot/service/runtime.h"

#include "toolkit/strings.h"
#include "core/log.h"
#include "toolkit/time.h"

namespace dv::wechat {

namespace {

// Counted in code points, not bytes: 500 Chinese characters of three bytes each keep all their
// 1500 bytes.
constexpr size_t kErrorCodePoints = 500;
constexpr size_t kLastMessageCodePoints = 500;
// The tasks' steps are short database writes and the inbound hook, which
// may wait for a send: a few threads serve every bot.
constexpr size_t kStepThreads = 32;

// The first `n` code points of valid UTF-8.
std::string firstCodePoints(std::string_view text, size_t n) {
    std::string valid = ilink::validUtf8(text);
    size_t i = 0, count = 0;
    while (i < valid.size() && count < n) {
        char32_t cp;
        size_t len = toolkit::decodeUtf8(valid, i, cp);
        // A decoded length of 0 still moves on one byte, so the loop ends on any input.
        i += len ? len : 1;
        ++count;
    }
    // The index stands just after a whole code point, so the cut cannot split a character.
    valid.resize(i);
    return valid;
}

}  // namespace

std::string truncateError(std::string_view text) { return firstCodePoints(text, kErrorCodePoints); }

void logWechatError(std::string_view message, const std::exception& e) { log::error(message, {{"error", e}}); }

std::string contentTypeOf(const ilink::WeixinMessage& m) {
    static const char* names[] = {"text", "image", "voice", "file", "video"};
    // Items typed outside 1 to 5 are passed over: types 0, 3, 1 give "voice".
    for (const auto& item : m.item_list)
        if (item.type >= 1 && item.type <= 5) return names[item.type - 1];
    return "unknown";
}

Runtime::Runtime(std::shared_ptr<ai::CredentialVault> vault, NowFn now, std::shared_ptr<BotRepository> repository,
                 std::shared_ptr<core::Timers> timers)
    : vault_(std::move(vault)),
      now_(now ? std::move(now) : NowFn(toolkit::getNowUnixMilli)),
      repository_(repository ? std::move(repository) : std::make_shared<BotRepository>()),
      timers_(timers ? std::move(timers) : std::make_shared<core::TimerQueue>()),
      steps_(http::WorkerPool::Options{.minThreads = 0, .maxThreads = kStepThreads, .threadName = "dv-wechat"}) {}

Runtime::~Runtime() {
    // Cancelling comes first, since a poll that nobody stops would keep the wait below from
    // ending.
    stopAll();
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [&] { return running_ == 0; });
}

void Runtime::stopAll() {
    std::map<int64_t, std::shared_ptr<Connection>> conns;
    {
        std::unique_lock lock(mu_);
        if (root_) root_->cancel();
        // Swapped into a local map so that the stops below run without mu_.
        conns.swap(conns_);
        // The next start finds no root and makes a new one; a child of the cancelled root would be
        // dead from the beginning.
        root_.reset();
    }
    for (auto& [id, c] : conns) c->stop();
}

// Works together with the end of runTask. The context is cancelled before the watch is read, and
// runTask stores the watch before it checks the context, so whichever side comes second sees the
// other's step and stops the watch. Both may do so when the two overlap.
void Runtime::Connection::stop() {
    ctx.cancel();
    std::shared_ptr<ilink::Watch> w;
    {
        std::lock_guard lock(watchMu);
        w = watch;
    }
    if (w) w->stop();
}

void Runtime::SetInboundHandler(MessageHook handler) {
    std::unique_lock lock(mu_);
    inboundHandler_ = std::move(handler);
}

void Runtime::StartAll() {
    {
        std::unique_lock lock(mu_);
        if (!root_) root_ = llm::Context().withCancel();
    }
    std::vector<Bot> bots;
    try {
        bots = repository_->EnabledBots();
    } catch (const std::exception& e) {
        logWechatError("load WeChat Bots", e);
        return;
    }
    for (const auto& bot : bots) {
        // Caught per bot, so one that cannot start does not keep the later ones from starting.
        try {
            StartBot(bot.ID);
        } catch (const std::exception& e) {
            logWechatError("start WeChat Bot", e);
            markStartFailure(bot.ID, e);
        }
    }
}

void Runtime::markStartFailure(int64_t botId, const std::exception& e) {
    // A bot disabled meanwhile stays "DISABLED". The start's own error is
    // what the caller answers; a failed write of it must not replace that.
    try {
        repository_->UpdateIfEnabled(botId, {{"status", kStatusError}, {"last_error", truncateError(e)}});
    } catch (const std::exception& writeFailure) {
        logWechatError("store WeChat Bot start failure", writeFailure);
    }
}

// Registers the new connection before writing the status, then lets the write's row count decide
// whether the bot may run. It returns once the task is queued, so success does not mean that a
// poll has already been answered.
void Runtime::StartBot(int64_t botId) {
    Bot bot = repository_->Get(botId);
    if (!bot.Enabled) throw Error("微信 Bot 已停用");
    std::string token;
    try {
        token = vault_->Decrypt(bot.BotToken);
    } catch (const std::exception& e) {
        throw Error(std::string("解密 Bot Token: ") + e.what());
    }
    std::vector<ilink::Option> options;
    // A blank address adds no option, which leaves the client its own default.
    if (!toolkit::trimSpace(bot.BaseURL).empty()) options.push_back(ilink::WithBaseURL(bot.BaseURL));
    auto conn = std::make_shared<Connection>(ilink::NewClient(token, options));
    {
        std::unique_lock lock(mu_);
        if (!root_) root_ = llm::Context().withCancel();
        // Stopped and replaced under one lock, so the registry holds one connection per bot. The
        // old task stays in running_ until its own end is reported.
        if (auto it = conns_.find(botId); it != conns_.end()) it->second->stop();
        conn->ctx = root_->withCancel();
        conns_[botId] = conn;
    }
    int64_t matched = 0;
    try {
        matched = repository_->UpdateIfEnabled(botId,
                                               {{"status", kStatusConnecting}, {"last_error", ""}, {"connected_at", now_()}});
    } catch (const std::exception&) {
        matched = 1;  // a failed write changes nothing about whether the bot may run
    }
    if (matched == 0) {
        // Disabled or deleted meanwhile: that operation wins.
        std::unique_lock lock(mu_);
        conn->ctx.cancel();
        // Another StartBot may have replaced the entry since it was registered; only this call's
        // own connection is removed.
        if (auto it = conns_.find(botId); it != conns_.end() && it->second == conn) conns_.erase(it);
        throw Error("微信 Bot 已停用");
    }
    {
        std::lock_guard lock(tasksMu_);
        // Counted before the submit: a task that ends at once cannot bring the count below zero,
        // and a waiter cannot overlook a queued one.
        ++running_;
    }
    steps_.submit([this, botId, bot = std::move(bot), conn] { runTask(botId, bot, conn); });
}

// Does nothing for a bot without a connection, and does not wait for the task to end.
void Runtime::StopBot(int64_t botId) {
    std::unique_lock lock(mu_);
    auto it = conns_.find(botId);
    if (it == conns_.end()) return;
    it->second->stop();
    conns_.erase(it);
}

std::string Runtime::Shutdown(std::chrono::steady_clock::time_point deadline) {
    stopAll();
    std::unique_lock lock(tasksMu_);
    if (!tasksCv_.wait_until(lock, deadline, [&] { return running_ == 0; })) return ilink::kDeadlineExceeded;
    return "";
}

bool Runtime::connected(int64_t botId) const {
    std::shared_lock lock(mu_);
    // True from registration until removal, whatever the poll's state: an expired session writes a
    // status but leaves the entry here.
    return conns_.count(botId) > 0;
}

int Runtime::runningTasks() const {
    std::lock_guard lock(tasksMu_);
    return running_;
}

void Runtime::writeIfLive(const Connection& conn, int64_t botId, const ColumnSet& set) {
    // Keeps a replaced connection's late events from overwriting the status written for its
    // successor.
    if (conn.ctx.cancelled()) return;
    // The poll goes on whatever the write did: the next event writes again.
    try {
        repository_->UpdateIfEnabled(botId, set);
    } catch (const std::exception& e) {
        logWechatError("update WeChat Bot status", e);
    }
}

// Sets up the poll and returns, so no pool thread is held. The hooks capture the connection's
// shared pointer, which keeps it alive after it has left the registry.
void Runtime::runTask(int64_t botId, const Bot& bot, const std::shared_ptr<Connection>& conn) {
    try {
        writeIfLive(*conn, botId, {{"status", kStatusOnline}, {"last_error", ""}});
        ilink::MonitorHooks hooks;
        // Polling resumes at the cursor stored by onCursor during an earlier run.
        hooks.initialCursor = bot.SyncBuf;
        hooks.onCursor = [this, botId, conn](const std::string& cursor) {
            if (conn->ctx.cancelled()) return;
            try {
                repository_->UpdateIfEnabled(botId, {{"sync_buf", cursor}});
            } catch (const std::exception& e) {
                logWechatError("update WeChat Bot cursor", e);
            }
        };
        hooks.onError = [this, botId, conn](const std::exception& e) {
            writeIfLive(*conn, botId, {{"last_error", truncateError(e)}});
        };
        hooks.onSessionExpired = [this, botId, conn] {
            writeIfLive(*conn, botId,
                        {{"status", kStatusSessionExpired}, {"last_error", "iLink 会话已过期，请重新扫码绑定"}});
        };
        ilink::MonitorRunner runner{[this](std::function<void()> step) { steps_.submit(std::move(step)); },
                                    timers_.get()};
        // The last callback reports the task's end and balances the increment in StartBot; when
        // the setup throws, the catch below does that instead.
        auto watch = conn->client.Monitor(
            conn->ctx, [this, botId, conn](const ilink::WeixinMessage& m) { handleMessage(botId, *conn, m); },
            std::move(hooks), std::move(runner), [this](const std::string&) { taskEnded(); });
        std::lock_guard lock(conn->watchMu);
        conn->watch = watch;
        // Stopped before the watch was here to be stopped.
        if (conn->ctx.cancelled()) watch->stop();
    } catch (const std::exception& e) {
        logWechatError("WeChat Bot long poll ended", e);
        taskEnded();
    }
}

void Runtime::taskEnded() {
    std::lock_guard lock(tasksMu_);
    --running_;
    // Notified with the lock held, so the waiting destructor cannot go on to destroy the condition
    // variable during this call.
    tasksCv_.notify_all();
}

void Runtime::handleMessage(int64_t botId, const Connection& conn, const ilink::WeixinMessage& m) {
    bool fresh = false;
    try {
        fresh = storeInboundResult(botId, m, !conn.ctx.cancelled());
    } catch (const std::exception& e) {
        logWechatError("store inbound WeChat message", e);
        return;
    }
    // A message delivered twice is not new the second time, so the hook does not answer it again.
    if (!fresh || contentTypeOf(m) != "text" || toolkit::trimSpace(m.from_user_id).empty()) return;
    MessageHook handler;
    {
        std::shared_lock lock(mu_);
        // Copied so the hook runs without mu_; it may take long, and a send from it locks mu_
        // itself.
        handler = inboundHandler_;
    }
    if (!handler) return;
    try {
        handler(botId, m.from_user_id, std::string(toolkit::trimSpace(ilink::ExtractText(m))));
    } catch (const std::exception& e) {
        logWechatError("处理微信接管消息", e);
    }
}

bool Runtime::storeInboundResult(int64_t botId, const ilink::WeixinMessage& m, bool live) {
    const int64_t stored = now_();
    const int64_t occurred = m.create_time_ms > 0 ? m.create_time_ms : stored;
    const std::string type = contentTypeOf(m);
    std::string content = std::string(toolkit::trimSpace(ilink::ExtractText(m)));
    // A message without text still gets readable content, such as "[image]".
    if (content.empty()) content = "[" + type + "]";
    Message msg;
    static_cast<db::MODEL&>(msg) = db::NewModel({});
    msg.CreatedAt = stored;
    msg.BotRecordID = botId;
    // Without a message id, the sequence number and time stand in: seq 7 at 1700000000000 gives
    // "seq:7:1700000000000".
    msg.ExternalMessageID = m.message_id != 0
                                ? std::to_string(m.message_id)
                                : "seq:" + std::to_string(m.seq) + ":" + std::to_string(occurred);
    msg.Direction = kDirectionInbound;
    msg.UserID = m.from_user_id;
    msg.Content = content;
    msg.ContentType = type;
    msg.SessionID = m.session_id;
    msg.GroupID = m.group_id;
    msg.OccurredAt = occurred;
    std::optional<InboundContact> contact;
    // A contact needs both a user and a context token, because Send decrypts that token to reply.
    if (!m.context_token.empty() && !m.from_user_id.empty()) {
        // Sealed before the transaction: no vault work while the bot row is locked.
        contact = InboundContact{m.from_user_id, vault_->Encrypt(m.context_token),
                                 firstCodePoints(content, kLastMessageCodePoints)};
    }
    return repository_->StoreInbound(msg, contact, live);
}

Message Runtime::Send(const llm::Context& ctx, int64_t botId, const std::string& userId, const std::string& text) {
    std::shared_ptr<Connection> conn;
    {
        std::shared_lock lock(mu_);
        // The shared pointer keeps the connection alive if the bot is stopped or restarted during
        // the send.
        if (auto it = conns_.find(botId); it != conns_.end()) conn = it->second;
    }
    if (!conn) throw Error(kNotConnected);
    auto contact = repository_->FindContact(botId, userId);
    if (!contact) throw Error("未找到联系人上下文，请先让该用户向 Bot 发送一条消息");
    // A contact exactly one window old is already refused.
    if (now_() - contact->LastActiveAt >= kContactWindowMs)
        throw Error("联系人会话已超过 24 小时，请先让该用户向 Bot 发送一条消息");
    std::string contextToken;
    try {
        contextToken = vault_->Decrypt(contact->ContextToken);
    } catch (const std::exception& e) {
        throw Error(std::string("解密联系人上下文: ") + e.what());
    }
    std::string clientId;
    {
        // One send at a time per connection, each waiting no longer than its
        // own deadline, so a queue of pushes cannot hold request threads.
        std::unique_lock<std::timed_mutex> lock(conn->sendMu, std::defer_lock);
        if (auto dl = ctx.deadline()) {
            if (!lock.try_lock_until(*dl)) throw Error(ilink::kDeadlineExceeded);
        } else {
            lock.lock();
        }
        clientId = conn->client.SendText(ctx, userId, text, contextToken);
    }
    // Read after the send, so time spent queueing for the connection is not counted as sent.
    const int64_t sentAt = now_();
    Message msg;
    static_cast<db::MODEL&>(msg) = db::NewModel({});
    msg.CreatedAt = sentAt;
    msg.BotRecordID = botId;
    msg.ExternalMessageID = clientId;
    msg.Direction = kDirectionOutbound;
    msg.UserID = userId;
    msg.Content = text;
    msg.ContentType = "text";
    msg.OccurredAt = sentAt;
    // The text has left: a bot deleted meanwhile keeps no row of it, as if
    // the delete had come after the send.
    repository_->StoreOutbound(msg);
    return msg;
}

}  // namespace dv::wechat
