#pragma once
// Two requests at once, held open by a seam: the first stops at its seam
// (between its check and its write), the second runs on a thread of its own,
// and the first goes on only once the second has answered or waits for a
// lock the first holds. No timing decides the order.
//
//   holdAndLetIn(db(), kind(), repo->seam, LetIn::kFirstHoldsLock, first, second);
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "core/db/db.h"
#include "toolkit/race_seam.h"
#include "support/db_fixture.h"
#include "support/eventually.h"
#include "support/lock_waits.h"

namespace dv::test {

class LetIn {
public:
    // Whether the first request holds a lock at its seam (inside its
    // transaction) or none yet.
    static constexpr bool kFirstHoldsLock = true;
    static constexpr bool kFirstHoldsNothing = false;

    LetIn(db::Database& db, DbKind kind) : db_(db), kind_(kind) {}
    ~LetIn() { join(); }
    LetIn(const LetIn&) = delete;
    LetIn& operator=(const LetIn&) = delete;

    // The seam's hold: its first call, at whichever step, starts `second`
    // and returns when `second` has ended or, with `firstHoldsLock`, waits
    // for the first's lock (on SQLite, whose transactions hold the whole file
    // from their start, once it has begun). Later calls, the second's own
    // included, pass.
    std::function<void(std::string_view)> seam(std::function<void()> second, bool firstHoldsLock) {
        return [this, second = std::move(second), firstHoldsLock](std::string_view) {
            if (armed_.exchange(false) == false) return;
            thread_ = std::thread([this, second] {
                begun_ = true;
                second();
                ended_ = true;
            });
            waited_ = eventually(
                [&] {
                    if (ended_) return true;
                    if (!firstHoldsLock) return false;
                    return kind_ == DbKind::SQLite ? begun_.load() : someoneWaitsForALock(db_, kind_);
                },
                std::chrono::seconds(20));
        };
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // The seam was reached and let the second request in.
    bool reached() const { return !armed_; }
    // The second ended or was seen waiting before the first went on.
    bool waited() const { return waited_; }

private:
    db::Database& db_;
    DbKind kind_;
    std::atomic<bool> armed_{true}, begun_{false}, ended_{false};
    bool waited_ = false;
    std::thread thread_;
};

// Runs `first` with `seam` set to let `second` in, then clears the seam.
inline void holdAndLetIn(db::Database& db, DbKind kind, RaceSeam& seam, bool firstHoldsLock,
                         const std::function<void()>& first, const std::function<void()>& second) {
    LetIn race(db, kind);
    seam.hold = race.seam(second, firstHoldsLock);
    first();
    race.join();
    seam.hold = nullptr;
    EXPECT_TRUE(race.reached()) << "the first request did not reach its seam";
    EXPECT_TRUE(race.waited()) << "the second request neither ended nor waited";
}

}  // namespace dv::test
