#include "core/error.h"
#include "initialize/setup/setup.h"

namespace dv::initialize::setup {
void initializeSetupDatabase(const std::string&, const std::string&, const config::Database&) {
    throw Error("连接数据库: data layer not available");
}
}  // namespace dv::initialize::setup
