/*
 * Parses decimal IDs and makes new ones by packing elapsed milliseconds, a node number and a
 * sequence number into one integer. id() creates a single Node on first use and draws from its
 * generate(), where a mutex guards the last time and step. Time comes from the monotonic clock
 * unless createWithClock supplied a function.
 */
#include "toolkit/snowflake/snowflake.h"

#include <charconv>

#include "toolkit/words.h"

namespace dv::snowflake {

using toolkit::quotedText;

ID ID::parse(std::string_view text) {
    const std::string prefix = "strconv.ParseInt: parsing " + quotedText(text) + ": ";
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) throw Error(prefix + "invalid syntax");
    for (char c : digits)
        if (c < '0' || c > '9') throw Error(prefix + "invalid syntax");
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further: "-9223372036854775808" parses, the same digits
    // without the minus do not. On overflow from_chars leaves magnitude at 0, so ec has to be
    // tested as well.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || magnitude > limit) throw Error(prefix + "value out of range");
    (void)ptr;
    return ID(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
}

// The base class is initialized first, so raw is still intact for the message when it is then
// moved into raw_.
JSONSyntaxError::JSONSyntaxError(std::string raw)
    : Error("invalid snowflake ID " + quotedText(raw)), raw_(std::move(raw)) {}

Node::Node(int64_t node) : node_(node) {
    using namespace std::chrono;
    // Anchor the epoch on the monotonic clock: its distance from now is the
    // wall-clock distance at creation.
    auto wallNow = system_clock::now();
    auto monoNow = steady_clock::now();
    auto sinceEpoch = wallNow.time_since_epoch() - milliseconds(kEpoch);
    epoch_ = monoNow - duration_cast<steady_clock::duration>(sinceEpoch);
}

std::unique_ptr<Node> Node::create(int64_t node) {
    if (node < 0 || node > kNodeMax)
        throw Error("Node number must be between 0 and " + std::to_string(kNodeMax));
    return std::unique_ptr<Node>(new Node(node));
}

std::unique_ptr<Node> Node::createWithClock(int64_t node, std::function<int64_t()> clock) {
    auto n = create(node);
    n->clock_ = std::move(clock);
    return n;
}

int64_t Node::elapsed() const {
    if (clock_) return clock_() - kEpoch;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count() /
           1000000;
}

ID Node::generate() {
    std::lock_guard lock(mu_);
    int64_t now = elapsed();
    if (now == time_) {
        // The sequence runs from 0 to 4095. The 4097th ID of one millisecond wraps it to 0, and
        // the loop below then spins, with the lock held, until the clock moves on.
        step_ = (step_ + 1) & kStepMask;
        if (step_ == 0) {
            while (now <= time_) now = elapsed();
        }
    } else {
        step_ = 0;
    }
    time_ = now;
    // For now = 1000, node 1 and step 5 this gives 1000 * 4194304 + 1 * 4096 + 5 = 4194308101.
    return ID((now << kTimeShift) | (node_ << kNodeShift) | step_);
}

ID id(int64_t node) {
    static std::once_flag once;
    static Node* generator = nullptr;
    static std::string failure;
    std::call_once(once, [&] {
        try {
            generator = Node::create(node).release();  // lives for the process
        } catch (const Error& e) {
            // An exception leaving call_once would let the next call try again with its own node;
            // storing the message makes the first outcome final.
            failure = e.what();
        }
    });
    if (!generator) throw Error(failure);
    return generator->generate();
}

}  // namespace dv::snowflake
