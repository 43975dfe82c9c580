#pragma once
// Test seams: named points on a request's path, between a check and the
// write that depends on it, where a test holds one request while another
// goes by. Nothing is installed outside tests; passing a point then costs
// one atomic load.
#include <functional>
#include <string>
#include <string_view>

namespace dv::seam {

// Runs what a test installed at `point`, if anything, on the calling thread.
void reach(std::string_view point);

// Installs fn at `point` for the life of this object (one per point).
class Install {
public:
    Install(std::string point, std::function<void()> fn);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

private:
    std::string point_;
};

}  // namespace dv::seam
