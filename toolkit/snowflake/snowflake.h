#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::snowflake {

// Record identifier: a signed 64-bit number, written as a decimal text and,
// in JSON, always as a quoted decimal string.
class ID {
public:
    constexpr ID() = default;
    constexpr ID(int64_t v) : value_(v) {}  // NOLINT: IDs and integers mix freely in records and SQL
    constexpr int64_t int64() const { return value_; }
    constexpr explicit operator int64_t() const { return value_; }
    constexpr bool isZero() const { return value_ == 0; }
    // Decimal text without quotes or leading zeros.
    std::string str() const { return std::to_string(value_); }
    // An optional sign and decimal digits within 64 bits; throws dv::Error
    // with the number parser's message otherwise.
    static ID parse(std::string_view text);

    friend constexpr auto operator<=>(ID, ID) = default;
    friend constexpr bool operator==(ID, ID) = default;

private:
    int64_t value_ = 0;
};

// The error of a rejected JSON form; what() is `invalid snowflake ID "<raw>"`.
class JSONSyntaxError : public Error {
public:
    explicit JSONSyntaxError(std::string raw);
    const std::string& raw() const { return raw_; }

private:
    std::string raw_;
};

// JSON form: the quoted decimal text. Reading refuses anything but a
// non-empty JSON string (JSONSyntaxError over the offered token), then parses
// the text as ID::parse does.
// Templates, so that ordered_json works as well as json.
template <typename BasicJson>
void to_json(BasicJson& j, const ID& id) {
    j = id.str();
}
template <typename BasicJson>
void from_json(const BasicJson& j, ID& id) {
    using Text = typename BasicJson::string_t;
    if (!j.is_string() || j.template get_ref<const Text&>().empty()) throw JSONSyntaxError(j.dump());
    id = ID::parse(j.template get_ref<const Text&>());
}

inline constexpr int64_t kEpoch = 1288834974657;
inline constexpr int kNodeBits = 10;
inline constexpr int kStepBits = 12;
inline constexpr int64_t kNodeMax = (int64_t{1} << kNodeBits) - 1;
inline constexpr int64_t kStepMask = (int64_t{1} << kStepBits) - 1;
inline constexpr int64_t kNodeMask = kNodeMax << kStepBits;
inline constexpr uint8_t kTimeShift = kNodeBits + kStepBits;
inline constexpr uint8_t kNodeShift = kStepBits;

// The generator: milliseconds since the epoch (wall clock at creation, then
// the monotonic clock, so a clock set back never yields a smaller ID), node,
// and a sequence within the millisecond.
class Node {
public:
    // Throws dv::Error "Node number must be between 0 and 1023".
    static std::unique_ptr<Node> create(int64_t node);
    // A generator whose millisecond count comes from `clock`; for tests.
    static std::unique_ptr<Node> createWithClock(int64_t node, std::function<int64_t()> clock);

    ID generate();
    int64_t node() const { return node_; }

    // The parts of an ID.
    static int64_t timeOf(ID id) { return (id.int64() >> kTimeShift) + kEpoch; }
    static int64_t nodeOf(ID id) { return (id.int64() & kNodeMask) >> kNodeShift; }
    static int64_t stepOf(ID id) { return id.int64() & kStepMask; }

private:
    explicit Node(int64_t node);
    int64_t elapsed() const;

    std::mutex mu_;
    std::chrono::steady_clock::time_point epoch_;
    int64_t time_ = 0;
    int64_t node_ = 0;
    int64_t step_ = 0;
    std::function<int64_t()> clock_;
};

// The next ID of the process-wide generator. The first call creates it with
// `node`; later calls ignore their argument. A node outside 0..1023 makes
// this and every later call throw dv::Error.
ID id(int64_t node);

}  // namespace dv::snowflake

namespace dv {
using ID = snowflake::ID;
}  // namespace dv

template <>
struct std::hash<dv::snowflake::ID> {
    size_t operator()(dv::snowflake::ID id) const noexcept { return std::hash<int64_t>{}(id.int64()); }
};
