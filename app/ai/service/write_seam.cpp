#include "app/ai/service/write_seam.h"

#include <atomic>
#include <memory>

namespace dv::ai {

namespace {
std::atomic<std::shared_ptr<const WriteSeam>> installed;
}  // namespace

void setWriteSeam(WriteSeam seam) {
    installed.store(seam ? std::make_shared<const WriteSeam>(std::move(seam)) : nullptr);
}

void atWritePoint(std::string_view write, WritePoint point) {
    if (auto seam = installed.load()) (*seam)(write, point);
}

}  // namespace dv::ai
