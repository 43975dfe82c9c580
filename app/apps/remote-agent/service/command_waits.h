#pragma once
// The long polls of this process that found nothing to claim, parked without
// a thread until a claim for them succeeds, their wait ends, their token
// stops working, their client leaves or shutdown begins. One thread claims
// for all of them: at once for an agent whose turn was queued in this
// process, and every tick with one read that finds the turns other instances
// queued and the leases that ran out.
//
// A poll keeps the digest of the token it was authenticated with, and every
// claim made for it holds only while that digest is still its agent's (the
// database decides, in the claim's conditional update), so once a change that
// replaced or cleared the token, or disabled the agent, has committed, here
// or on another instance, the poll gets no turn. It ends with the token's refusal: at once when the change was made
// in this process (`endStale`), else at its first claim after the change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/apps/remote-agent/model/response/remote_agent_responses.h"
#include "app/apps/remote-agent/service/agent_tokens.h"
#include "app/apps/remote-agent/service/conversation_repository.h"

namespace dv::remoteagent {

// How a parked poll ended: with a command, with the error its agent is
// told, or (neither) without a command.
struct PollOutcome {
    std::optional<CommandDispatch> dispatch;
    std::optional<std::string> error;
};

// One parked poll.
class CommandWait {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    CommandWait(int64_t agentId, std::string tokenHash, int64_t leaseMs, TimePoint deadline)
        : agentId_(agentId), tokenHash_(std::move(tokenHash)), leaseMs_(leaseMs), deadline_(deadline) {}

    int64_t agentId() const { return agentId_; }
    // The digest of the token the poll was authenticated with.
    const std::string& tokenHash() const { return tokenHash_; }
    std::optional<PollOutcome> outcome() const;
    // `wake` runs once the outcome is there (at once when it already is), on
    // the thread that settled it.
    void onSettled(std::function<void()> wake);

private:
    friend class CommandWaits;
    // False when it was settled already.
    bool settle(PollOutcome outcome);

    const int64_t agentId_;
    const std::string tokenHash_;
    const int64_t leaseMs_;
    const TimePoint deadline_;
    mutable std::mutex mu_;
    std::optional<PollOutcome> outcome_;
    std::function<void()> wake_;
};

class CommandWaits {
public:
    using Candidate = CommandCandidate;
    // The claimable commands with a dispatch cut-off, of one agent or (none)
    // of every agent.
    using FindCandidates = std::function<std::vector<Candidate>(std::optional<int64_t> agentId, int64_t leaseCutoff)>;
    // Claims that command for a poll with that token digest and makes its
    // dispatch; nullopt when another poll took it first. Throws TokenRefused
    // when the digest is no longer the agent's, else the error the agent is
    // told.
    using Dispatch = std::function<std::optional<CommandDispatch>(int64_t commandId, const std::string& tokenHash,
                                                                  int64_t leaseCutoff, int64_t now)>;
    // The refusal a token digest of the agent now meets, or none while it
    // still works.
    using Refusal = std::function<std::optional<std::string>(const std::string& tokenHash)>;
    using Clock = std::function<int64_t()>;  // Unix milliseconds

    // No thread runs until the first poll parks.
    CommandWaits(FindCandidates find, Dispatch dispatch, Clock clock, std::chrono::milliseconds tick);
    ~CommandWaits();
    CommandWaits(const CommandWaits&) = delete;
    CommandWaits& operator=(const CommandWaits&) = delete;

    // Parks a poll of the agent until `deadline`; once shutdown has begun
    // it comes back settled without a command.
    std::shared_ptr<CommandWait> park(int64_t agentId, std::string tokenHash, int64_t leaseMs,
                                      CommandWait::TimePoint deadline);
    // The client left: the poll is forgotten (no harm when it was settled).
    void forget(const std::shared_ptr<CommandWait>& wait);
    // A turn of the agent was queued in this process: its parked polls claim
    // now rather than at the next tick.
    void notify(int64_t agentId);
    // The agent's token changed in this process: each of its polls parked
    // by now whose digest meets a refusal ends with it (`refusal` is asked
    // once a digest, after the list was taken, and not at all when the agent
    // has no parked poll). A poll that parks just after is refused by its
    // first claim.
    void endStale(int64_t agentId, const Refusal& refusal);
    // Runs a tick at once, as the thread would at its next one.
    void tickNow();
    std::size_t parked() const;

private:
    void run(std::stop_token stop);
    void tick();
    // Offers the agent's candidates, oldest first, to its parked polls in
    // the order they parked.
    void serve(int64_t agentId, std::vector<Candidate> candidates);
    std::shared_ptr<CommandWait> firstParked(int64_t agentId);
    // Ends the agent's parked polls that hold this token digest.
    void settleToken(int64_t agentId, const std::string& tokenHash, const std::string& refusal);
    void settle(const std::shared_ptr<CommandWait>& wait, PollOutcome outcome);
    void settleAll();

    FindCandidates find_;
    Dispatch dispatch_;
    Clock clock_;
    const std::chrono::milliseconds tick_;

    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::unordered_map<int64_t, std::deque<std::shared_ptr<CommandWait>>> byAgent_;
    std::size_t parked_ = 0;
    std::vector<int64_t> notified_;
    bool stopping_ = false;
    // One tick at a time, the thread's or a test's.
    std::mutex tickMu_;
    std::once_flag started_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace dv::remoteagent
