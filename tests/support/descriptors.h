#pragma once
// A process out of file descriptors, for as long as the guard lives: the soft
// limit is lowered and every free descriptor below it taken, so the next
// socket() fails with EMFILE as it does under a real shortage. What was open
// before stays usable (database connections, epoll sets, kept threads).
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace dv::test {

class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(rlim_t limit = 1024) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        if (lowered.rlim_cur == RLIM_INFINITY || lowered.rlim_cur > limit) lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        limit_ = lowered.rlim_cur;
        refill();
    }
    ~DescriptorsUsedUp() { release(); }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    // The soft limit while the guard holds.
    rlim_t limit() const { return limit_; }

    // Takes again the descriptors the process has closed since (a pooled
    // connection pruned, a housekeeping tick).
    void refill() {
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
    }

    void release() {
        if (released_) return;
        released_ = true;
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    rlim_t limit_ = 0;
    std::vector<int> held_;
    bool released_ = false;
};

}  // namespace dv::test
