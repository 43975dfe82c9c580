/*
 * Holds waiting polls in a list for each agent and ends each with a command, an error or nothing.
 * `park` appends to the list; one thread, woken by `notify` or by the tick, reads candidates and
 * has `serve` match them with the polls at the front. Ending a poll takes it off its list first,
 * then stores the outcome and runs its wake callback. `mu_` guards the lists and is released
 * before the find, dispatch, refusal and wake callbacks run; `tickMu_` keeps claiming passes apart
 * and stays held through them, so a wake must not call `tickNow`.
 */
#include "app/apps/remote-agent/service/command_waits.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <tuple>

#include "core/http/shutdown.h"
#include "toolkit/thread_name.h"

namespace dv::remoteagent {

std::optional<PollOutcome> CommandWait::outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
}

// Checking and storing under the lock that `settle` takes means a wake is either kept for `settle`
// or run here, never lost between. A second call before the outcome replaces the first wake.
void CommandWait::onSettled(std::function<void()> wake) {
    {
        std::lock_guard lock(mu_);
        if (!outcome_) {
            wake_ = std::move(wake);
            return;
        }
    }
    wake();
}

bool CommandWait::settle(PollOutcome outcome) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        // The first outcome stands, so a claim, a refusal and a deadline may race for one poll.
        if (outcome_) return false;
        outcome_ = std::move(outcome);
        // Moved out to run after the lock is released: a wake may call `outcome()`, which takes
        // the same mutex.
        wake = std::move(wake_);
    }
    if (wake) wake();
    return true;
}

CommandWaits::CommandWaits(FindCandidates find, Dispatch dispatch, Clock clock, std::chrono::milliseconds tick)
    : find_(std::move(find)), dispatch_(std::move(dispatch)), clock_(std::move(clock)), tick_(tick) {}

CommandWaits::~CommandWaits() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so the thread cannot test the flag, miss the notification and then
        // sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::shared_ptr<CommandWait> CommandWaits::park(int64_t agentId, std::string tokenHash, int64_t leaseMs,
                                                CommandWait::TimePoint deadline) {
    auto wait = std::make_shared<CommandWait>(agentId, std::move(tokenHash), leaseMs, deadline);
    if (dv::shutdown::requested()) {
        wait->settle({});
        return wait;
    }
    std::call_once(started_, [this] {
        thread_ = std::jthread([this](std::stop_token stop) {
            toolkit::nameThisThread("dv-claims");
            run(stop);
        });
    });
    {
        std::lock_guard lock(mu_);
        // Appending keeps the order of parking, on which `firstParked` relies.
        byAgent_[agentId].push_back(wait);
        ++parked_;
    }
    return wait;
}

// Reached from a leaving client and from `settle`, so a poll already gone is normal and must not
// lower `parked_` twice. An emptied list is erased, which lets the other methods take an entry in
// the map as a sign of a parked poll.
void CommandWaits::forget(const std::shared_ptr<CommandWait>& wait) {
    std::lock_guard lock(mu_);
    auto it = byAgent_.find(wait->agentId());
    if (it == byAgent_.end()) return;
    auto& list = it->second;
    auto at = std::find(list.begin(), list.end(), wait);
    if (at == list.end()) return;
    list.erase(at);
    --parked_;
    if (list.empty()) byAgent_.erase(it);
}

void CommandWaits::notify(int64_t agentId) {
    {
        std::lock_guard lock(mu_);
        // Without a parked poll nothing is queued. Repeats are allowed, as `run` reduces 7, 3, 7
        // to 3, 7.
        if (!byAgent_.count(agentId)) return;
        notified_.push_back(agentId);
    }
    changed_.notify_all();
}

std::size_t CommandWaits::parked() const {
    std::lock_guard lock(mu_);
    return parked_;
}

void CommandWaits::endStale(int64_t agentId, const Refusal& refusal) {
    std::vector<std::shared_ptr<CommandWait>> polls;
    {
        std::lock_guard lock(mu_);
        auto it = byAgent_.find(agentId);
        if (it == byAgent_.end()) return;
        // A copy, because settling edits the agent's list.
        polls.assign(it->second.begin(), it->second.end());
    }
    // Asked after the list was taken: a poll on it was authenticated before
    // this answer was read, so a refusal now means its token was replaced.
    std::unordered_map<std::string, std::optional<std::string>> byDigest;
    for (const auto& w : polls) {
        auto [at, fresh] = byDigest.try_emplace(w->tokenHash());
        // An answer of "still works" is kept too, so three polls on two digests ask twice.
        if (fresh) at->second = refusal(w->tokenHash());
        if (at->second) settle(w, {std::nullopt, *at->second});
    }
}

void CommandWaits::tickNow() { tick(); }

void CommandWaits::run(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + tick_;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested() && !stopping_) {
        // Repeated every tick while the signal is up, which catches a poll that passed the check
        // in `park` just before the signal and was listed after the first sweep.
        if (dv::shutdown::requested()) {
            lock.unlock();
            settleAll();
            lock.lock();
            // Polls parked from now on come back settled; only a test lowers
            // the signal again.
            changed_.wait_for(lock, tick_, [&] { return stopping_; });
            continue;
        }
        // This wait watches the shutdown token, not `stop`; the destructor ends it through
        // `stopping_` and its notification.
        changed_.wait_until(lock, dv::shutdown::token(), next,
                            [&] { return stopping_ || !notified_.empty(); });
        if (stopping_) break;
        std::vector<int64_t> agents;
        agents.swap(notified_);
        lock.unlock();
        std::sort(agents.begin(), agents.end());
        agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
        for (int64_t agentId : agents) {
            std::lock_guard ticking(tickMu_);
            auto first = firstParked(agentId);
            if (!first) continue;
            try {
                // The front poll's lease sets what is read: at 100,000 ms with a lease of 30,000
                // the cut-off is 70,000. `serve` works out the cut-off again for the poll it
                // claims for.
                serve(agentId, find_(agentId, clock_() - first->leaseMs_));
            } catch (const std::exception& e) {
                // A failed read is the agent's answer, as a poll's own claim
                // error would be.
                while (auto w = firstParked(agentId)) settle(w, {std::nullopt, std::string(e.what())});
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next && !dv::shutdown::requested()) {
            tick();
            // Counted from the planned time to avoid drift: with a tick of 1,000 ms due at 5,000
            // and run at 5,200, the next is due at 6,000; run at 7,300, it is due at 8,300.
            next += tick_;
            if (next <= now) next = now + tick_;  // fell behind: no burst of catching up
        }
        lock.lock();
    }
}

void CommandWaits::tick() {
    std::lock_guard ticking(tickMu_);
    int64_t shortestLease = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> agents;
    {
        std::lock_guard lock(mu_);
        // Past this return at least one lease is read, so the maximum above never becomes a
        // cut-off.
        if (parked_ == 0) return;
        for (const auto& [agentId, list] : byAgent_) {
            agents.push_back(agentId);
            for (const auto& w : list) shortestLease = std::min(shortestLease, w->leaseMs_);
        }
    }
    // One read for every parked poll: the cut-off of the shortest lease
    // finds all that any of them may claim; each claim applies its own.
    std::vector<Candidate> found;
    std::optional<std::string> failure;
    try {
        // With leases of 30 and 60 seconds at second 100, this asks for 70, which also covers the
        // longer lease's 40.
        found = find_(std::nullopt, clock_() - shortestLease);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        for (int64_t agentId : agents)
            while (auto w = firstParked(agentId)) settle(w, {std::nullopt, *failure});
        return;
    }
    std::unordered_map<int64_t, std::vector<Candidate>> byAgent;
    for (const auto& c : found) byAgent[c.agentId].push_back(c);
    // Agents with candidates but no parked poll cost nothing more: `serve` returns before its
    // first claim.
    for (auto& [agentId, candidates] : byAgent) serve(agentId, std::move(candidates));

    // A wait that ended answers without a command, after the tick's claims
    // had their chance at it.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<CommandWait>> ended;
    {
        std::lock_guard lock(mu_);
        for (const auto& [agentId, list] : byAgent_)
            for (const auto& w : list)
                if (w->deadline_ <= now) ended.push_back(w);
    }
    for (const auto& w : ended) settle(w, {});
}

void CommandWaits::serve(int64_t agentId, std::vector<Candidate> candidates) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.createdAt, a.commandId) < std::tie(b.createdAt, b.commandId);
    });
    // The poll is looked up afresh each round, since it may have left. With commands A and B and
    // polls P and Q, if A is lost to another poll, P is offered B and Q goes on waiting.
    for (std::size_t i = 0; i < candidates.size();) {
        auto wait = firstParked(agentId);
        if (!wait) return;
        const int64_t now = clock_();
        try {
            // Another poll took it first: the next candidate, for the same poll.
            if (auto dispatch = dispatch_(candidates[i].commandId, wait->tokenHash(), now - wait->leaseMs_, now))
                settle(wait, {std::move(dispatch), std::nullopt});
        } catch (const TokenRefused& e) {
            // Nothing was claimed: the same command for the next poll, once
            // every poll of the dead token has its answer.
            settleToken(agentId, wait->tokenHash(), e.what());
            // `i` stays put, yet the loop ends: each refusal has removed at least the poll at the
            // front.
            continue;
        } catch (const std::exception& e) {
            settle(wait, {std::nullopt, std::string(e.what())});
        }
        ++i;
    }
}

std::shared_ptr<CommandWait> CommandWaits::firstParked(int64_t agentId) {
    std::lock_guard lock(mu_);
    auto it = byAgent_.find(agentId);
    if (it == byAgent_.end() || it->second.empty()) return nullptr;
    // The poll stays listed until settled or forgotten; the shared pointer keeps it alive if
    // another thread removes it meanwhile.
    return it->second.front();
}

// `tokenHash` may refer into a poll being settled here, so the caller must hold that poll until
// this returns.
void CommandWaits::settleToken(int64_t agentId, const std::string& tokenHash, const std::string& refusal) {
    std::vector<std::shared_ptr<CommandWait>> stale;
    {
        std::lock_guard lock(mu_);
        auto it = byAgent_.find(agentId);
        if (it == byAgent_.end()) return;
        for (const auto& w : it->second)
            if (w->tokenHash() == tokenHash) stale.push_back(w);
    }
    for (const auto& w : stale) settle(w, {std::nullopt, refusal});
}

void CommandWaits::settle(const std::shared_ptr<CommandWait>& wait, PollOutcome outcome) {
    // Unlisted before the wake runs, so a callback that reads `parked()` no longer counts this
    // poll.
    forget(wait);
    wait->settle(std::move(outcome));
}

void CommandWaits::settleAll() {
    std::vector<std::shared_ptr<CommandWait>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [agentId, list] : byAgent_)
            for (auto& w : list) all.push_back(std::move(w));
        byAgent_.clear();
        parked_ = 0;
    }
    // Settled directly, as the lists are already empty and there is nothing to forget.
    for (const auto& w : all) w->settle({});
}

}  // namespace dv::remoteagent
