#include "app/apps/code-review/service/url_policy.h"

#include "core/error.h"

namespace dv::review {

CheckedRemote validateRepositoryRemote(const llm::Context&, const std::string&) {
    throw dv::Error("无法解析仓库地址");
}

}  // namespace dv::review
