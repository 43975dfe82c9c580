#pragma once
// The bots' live connections: one iLink client and one long-poll task per
// enabled bot, which stores what the bot receives and hands users' text to
// the inbound hook. Every text sent to a WeChat user leaves through Send.
// A task holds no thread while it waits: its polls are transfers on the
// HTTP client's loops, its pauses timers, and its steps (storing a batch,
// the hook) jobs of a small pool shared by all bots.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/ai/service/vault.h"
#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "app/apps/wechat-bot/service/bot_repository.h"
#include "core/http/worker_pool.h"
#include "core/timer.h"
#include "ilink/client.h"
#include "llm/context.h"

namespace dv::wechat {

// The current time in Unix milliseconds; tests inject their own.
using NowFn = std::function<int64_t()>;
// (bot record ID, WeChat user ID, text); a failure is thrown.
using MessageHook = std::function<void(int64_t botId, const std::string& userId, const std::string& text)>;

inline constexpr const char* kNotConnected = "微信 Bot 当前未连接";

// The first 500 code points of the text, made valid UTF-8 first (a peer's
// error body may not be, and PostgreSQL refuses such text).
std::string truncateError(std::string_view text);
inline std::string truncateError(const std::exception& e) { return truncateError(std::string_view(e.what())); }
// An error-level entry with the error's text under "error"; nothing while no
// logger is set.
void logWechatError(std::string_view message, const std::exception& e);
// "text", "image", "voice", "file" or "video" of the first item typed 1 to
// 5, else "unknown".
std::string contentTypeOf(const ilink::WeixinMessage& m);

class Runtime {
public:
    // Without a repository, one over the global database handle. `timers`
    // hold the tasks' pauses (a queue of the runtime's own when absent;
    // tests pass timers they move by hand).
    explicit Runtime(std::shared_ptr<ai::CredentialVault> vault, NowFn now = nullptr,
                     std::shared_ptr<BotRepository> repository = nullptr,
                     std::shared_ptr<core::Timers> timers = nullptr);
    // Cancels every connection and waits for every task to end.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void SetInboundHandler(MessageHook handler);
    // Starts every enabled bot; a bot that cannot start is stored "ERROR".
    void StartAll();
    // (Re)connects the bot, replacing its current connection. Throws.
    void StartBot(int64_t botId);
    // Stores "ERROR" and the cut failure text on a bot that is still enabled;
    // the write's own failure is only logged.
    void markStartFailure(int64_t botId, const std::exception& e);
    void StopBot(int64_t botId);
    // Cancels everything and waits for the tasks until `deadline`: "" once
    // they have ended, else "context deadline exceeded" (they still end).
    std::string Shutdown(std::chrono::steady_clock::time_point deadline);
    // Sends through the bot's connection to a contact active within 24
    // hours and stores the outbound message. Throws the refusal's text.
    Message Send(const llm::Context& ctx, int64_t botId, const std::string& userId, const std::string& text);

    // Stores one received message with its contact and the bot's counters in
    // one transaction over the bot's locked row (no row when the bot is
    // gone). `live` false (a stopped connection) leaves the bot's status
    // alone. True when the message was new.
    bool storeInboundResult(int64_t botId, const ilink::WeixinMessage& m, bool live = true);

    bool connected(int64_t botId) const;
    int runningTasks() const;
    int64_t now() const { return now_(); }
    ai::CredentialVault& vault() const { return *vault_; }

private:
    struct Connection {
        explicit Connection(ilink::Client c) : client(std::move(c)) {}
        // Cancels the connection and ends its task's poll or pause.
        void stop();
        ilink::Client client;
        llm::Context ctx;
        std::timed_mutex sendMu;
        std::mutex watchMu;
        std::shared_ptr<ilink::Watch> watch;
    };

    // Cancels and stops every connection and empties the registry.
    void stopAll();
    void runTask(int64_t botId, const Bot& bot, const std::shared_ptr<Connection>& conn);
    void taskEnded();
    void handleMessage(int64_t botId, const Connection& conn, const ilink::WeixinMessage& m);
    // A write of the bot's own task: only while its connection is live and
    // its row live and enabled; failures are logged.
    void writeIfLive(const Connection& conn, int64_t botId, const ColumnSet& set);

    std::shared_ptr<ai::CredentialVault> vault_;
    NowFn now_;
    std::shared_ptr<BotRepository> repository_;

    mutable std::shared_mutex mu_;
    std::optional<llm::Context> root_;
    std::map<int64_t, std::shared_ptr<Connection>> conns_;
    MessageHook inboundHandler_;

    mutable std::mutex tasksMu_;
    std::condition_variable tasksCv_;
    int running_ = 0;

    std::shared_ptr<core::Timers> timers_;
    // Last: destroyed first, waiting for the steps under way, which use the
    // members above.
    http::WorkerPool steps_;
};

}  // namespace dv::wechat
