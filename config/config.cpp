#include "config/config.h"

#include <atomic>

namespace dv::config {

namespace {
std::shared_ptr<const Server>& slot() {
    static std::shared_ptr<const Server> current = std::make_shared<const Server>();
    return current;
}
}  // namespace

std::shared_ptr<const Server> get() { return std::atomic_load(&slot()); }

void publish(std::shared_ptr<const Server> next) { std::atomic_store(&slot(), std::move(next)); }

}  // namespace dv::config
