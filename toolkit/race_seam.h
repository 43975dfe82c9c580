#pragma once
// Where a test holds one request between a check and the write that rests
// on it, so that another request lands in between; unset outside tests.
#include <functional>
#include <string_view>

namespace dv {

struct RaceSeam {
    // Set before the requests it holds start; called with the step's name.
    std::function<void(std::string_view step)> hold;
    void at(std::string_view step) const {
        if (hold) hold(step);
    }
};

}  // namespace dv
