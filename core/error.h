#pragma once
#include <stdexcept>
#include <string>

namespace dv {

// An operation's failure. Its text is what the user sees (most messages are
// the system's own Chinese sentences); `status` is an HTTP status where the
// failure carries one (relay and pass-through answers), else 0.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int status = 0)
        : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

}  // namespace dv
