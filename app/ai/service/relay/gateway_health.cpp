/*
 * Answers health probes from one shared ping. answer() gets the current Flight from join() and
 * wraps it in a HealthAnswer; the ping's thread settles the Flight, which wakes the waiting
 * answers, and pull() then reads the outcome. Flight::mu guards the result and the wake list,
 * while HealthCheck::mu_ guards which Flight is current.
 */
#include "app/ai/service/relay/gateway_health.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/context.h"

namespace dv::ai {

struct HealthCheck::Flight {
    std::mutex mu;
    std::optional<bool> ok;  // set once the ping has ended
    std::vector<std::function<void()>> wakes;

    std::optional<bool> outcome() {
        std::lock_guard lock(mu);
        return ok;
    }
    // Calls wake once the ping has ended (at once when it has).
    void onDone(std::function<void()> wake) {
        {
            std::lock_guard lock(mu);
            if (!ok) return wakes.push_back(std::move(wake));
        }
        // Called outside the lock: a wake that led back into outcome() or onDone() on this thread
        // would otherwise deadlock, as std::mutex is not recursive.
        wake();
    }
    void settle(bool answered) {
        std::vector<std::function<void()>> waiting;
        {
            // Setting the result and taking the list under one lock loses no wake: onDone() either
            // joins the list before the swap or sees the result and calls at once.
            std::lock_guard lock(mu);
            ok = answered;
            waiting.swap(wakes);
        }
        for (auto& wake : waiting) wake();
    }
};

namespace {

class HealthAnswer final : public http::AsyncBody {
public:
    HealthAnswer(std::shared_ptr<HealthCheck::Flight> flight, Clock::time_point deadline)
        : flight_(std::move(flight)), deadline_(deadline) {}

    void start(std::function<void()> wake) override { flight_->onDone(std::move(wake)); }
    Pull pull(std::string&) override {
        Pull p;
        if (auto outcome = flight_->outcome()) {
            ok_ = *outcome;
        } else if (Clock::now() < deadline_) {
            p.wakeAt = deadline_;
            return p;
        }
        // Reached with an outcome or past the deadline; in the second case ok_ is still false, so
        // respond() writes the 503.
        p.done = p.settled = true;
        return p;
    }
    void respond(http::Context& ctx) override {
        if (ok_) ctx.status(200).json({{"status", "ok"}, {"database", "ok"}});
        else ctx.status(503).json({{"status", "unhealthy"}, {"database", "unavailable"}});
    }
    void finish(bool) override {}

private:
    std::shared_ptr<HealthCheck::Flight> flight_;
    Clock::time_point deadline_;
    bool ok_ = false;
};

}  // namespace

HealthCheck::HealthCheck(std::function<void()> ping, std::chrono::milliseconds bound)
    : ping_(std::move(ping)),
      bound_(bound),
      pinger_(http::WorkerPool::Options{.minThreads = 0, .maxThreads = 1, .threadName = "dv-health"}) {}

HealthCheck::~HealthCheck() = default;

std::shared_ptr<HealthCheck::Flight> HealthCheck::join() {
    // Held from the check to the submit, so that two probes arriving together cannot start two
    // pings.
    std::lock_guard lock(mu_);
    if (flight_ && !flight_->outcome()) return flight_;
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    pinger_.submit([this, flight] {
        bool ok = true;
        try {
            ping_();
        } catch (...) {
            ok = false;  // the answer carries no error text
        }
        flight->settle(ok);
    });
    return flight;
}

void HealthCheck::answer(http::Context& ctx) {
    auto body = std::make_shared<HealthAnswer>(join(), http::AsyncBody::Clock::now() + bound_);
    if (!ctx.streamAsync(body)) http::driveHere(ctx, body);
}

}  // namespace dv::ai
