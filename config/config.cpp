#include "config/config.h"

#include <atomic>

#include "toolkit/time.h"

namespace dv::config {

namespace {
std::shared_ptr<const Server>& slot() {
    // Never destroyed: background threads may read or publish while the
    // process exits.
    static auto* current = new std::shared_ptr<const Server>(std::make_shared<const Server>());
    return *current;
}
}  // namespace

std::shared_ptr<const Server> get() { return std::atomic_load(&slot()); }

void publish(std::shared_ptr<const Server> next) { std::atomic_store(&slot(), std::move(next)); }

namespace {
std::atomic<int64_t> sessionLifetimeMs{0};
}

int64_t Jwt::getExpiresTime() const {
    int64_t lifetime = sessionLifetimeMs.load();
    if (lifetime == 0) {
        lifetime = expiresTime * 60000;
        sessionLifetimeMs.store(lifetime);
    }
    return toolkit::getNowUnixMilli() - lifetime;
}

namespace detail {
void resetExpiresTime() { sessionLifetimeMs.store(0); }
}  // namespace detail

}  // namespace dv::config
