// Placeholder until the HTTP server lands: binds nothing, serves until shut down.
#include <condition_variable>
#include <mutex>

#include "initialize/initialize.h"

namespace dv::initialize {
namespace {
class StubApp : public App {
public:
    int bind(int port) override { return port; }
    void serve() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_; });
    }
    void shutdown() override {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};
}  // namespace
std::unique_ptr<App> routers() { return std::make_unique<StubApp>(); }
}  // namespace dv::initialize
