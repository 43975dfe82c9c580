/*
 * Turns administration requests for providers, channels, channel accounts and proxies into service
 * calls. A handler that takes input parses it into a local value, keeps the parse error in err,
 * and hands both to api::execute with a lambda that makes the service call. Four templates carry
 * the request shapes these resources share, while the Save handlers are written out because they
 * also attach the caller from the token claims. The end of the code wires the handlers to their
 * services, once per process through aiApiGroup().
 */
#include "app/ai/api/ai_api.h"

#include "core/api/execute.h"
#include "core/api/json.h"
#include "core/api/parsers.h"
#include "middleware/auth.h"

namespace dv::ai {

namespace {

// Declared ahead because the Save handlers use it before its body appears. Both unnamed namespaces
// are the same one within a source file, so the two match.
std::optional<db::Creator> callerOf(const http::Context& c);

// Op is a pointer to a member function, such as &ProviderService::ChangeStatus, so one body serves
// several services. The service receives a pointer to a value that lives only for the request and
// must not keep it.
template <class Service, class Op>
void statusChange(http::Context& c, Service& service, Op op, std::string_view label) {
    StatusChangeParams body;
    auto err = api::bodyParserVerify(c, body, label);
    api::execute(c, [&](const StatusChangeParams& p) { return (service.*op)(&p); }, body, err);
}

// The operation gets a pointer to the id list alone, not to the IdsReq around it.
template <class Service, class Op>
void bulkDelete(http::Context& c, Service& service, Op op, std::string_view label) {
    api::IdsReq body;
    auto err = api::bodyParser(c, body, label);
    api::execute(c, [&](const std::vector<int64_t>& ids) { return (service.*op)(&ids); }, body.ids, err);
}

// A failed parse may leave id at 0, so err has to travel with it to execute.
template <class Service, class Op>
void getById(http::Context& c, Service& service, Op op) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [&](int64_t v) { return (service.*op)(v); }, id, err);
}

// Params cannot be deduced from the arguments, so it stands first and callers spell it out, as in
// page<ProviderPageParams>(...), while Service and Op are deduced.
template <class Params, class Service, class Op>
void page(http::Context& c, Service& service, Op op, std::string_view label) {
    Params params;
    auto err = api::bodyParser(c, params, label);
    api::execute(c, [&](const Params& p) { return (service.*op)(&p); }, params, err);
}

}  // namespace

void ProviderApi::SaveProvider(http::Context& c) const {
    Provider record;
    auto err = api::bodyParser(c, record, "供应商配置");
    // Holds the address of record, so record must outlive the execute call. Without token claims
    // the caller is nullopt, and the request still goes on to execute.
    ProviderSaveParams params{callerOf(c), &record};
    api::execute(c, [&](const ProviderSaveParams& p) { return service->Save(&p); }, params, err);
}
void ProviderApi::ChangeProviderStatus(http::Context& c) const {
    statusChange(c, *service, &ProviderService::ChangeStatus, "供应商状态");
}
void ProviderApi::DeleteProvider(http::Context& c) const {
    bulkDelete(c, *service, &ProviderService::Delete, "删除供应商");
}
void ProviderApi::GetProvider(http::Context& c) const { getById(c, *service, &ProviderService::Get); }
void ProviderApi::ListProvider(http::Context& c) const {
    // List takes no input: the 0 only fills the parameter slot of execute, and std::nullopt says
    // there is no parse error.
    api::execute(c, [&](int) { return service->List(); }, 0, std::nullopt);
}
void ProviderApi::PageProvider(http::Context& c) const {
    page<ProviderPageParams>(c, *service, &ProviderService::Page, "供应商分页");
}

void ChannelApi::SaveChannel(http::Context& c) const {
    Channel record;
    auto err = api::bodyParserVerify(c, record, "渠道账号");
    ChannelSaveParams params{callerOf(c), &record};
    api::execute(c, [&](const ChannelSaveParams& p) { return service->Save(&p); }, params, err);
}
void ChannelApi::ChangeChannelStatus(http::Context& c) const {
    statusChange(c, *service, &ChannelService::ChangeStatus, "渠道状态");
}
void ChannelApi::DeleteChannel(http::Context& c) const { bulkDelete(c, *service, &ChannelService::Delete, "删除渠道"); }
void ChannelApi::GetChannel(http::Context& c) const { getById(c, *service, &ChannelService::Get); }
void ChannelApi::PageChannel(http::Context& c) const {
    page<ChannelPageParams>(c, *service, &ChannelService::Page, "渠道分页");
}

void ChannelAccountApi::SaveChannelAccount(http::Context& c) const {
    ChannelAccount record;
    auto err = api::bodyParserVerify(c, record, "渠道账户");
    ChannelAccountSaveParams params{callerOf(c), &record};
    api::execute(c, [&](const ChannelAccountSaveParams& p) { return service->Save(&p); }, params, err);
}
void ChannelAccountApi::ChangeChannelAccountStatus(http::Context& c) const {
    statusChange(c, *service, &ChannelAccountService::ChangeStatus, "渠道账户状态");
}
void ChannelAccountApi::DeleteChannelAccount(http::Context& c) const {
    bulkDelete(c, *service, &ChannelAccountService::Delete, "删除渠道账户");
}
void ChannelAccountApi::GetChannelAccount(http::Context& c) const {
    getById(c, *service, &ChannelAccountService::Get);
}
void ChannelAccountApi::PageChannelAccount(http::Context& c) const {
    page<ChannelAccountPageParams>(c, *service, &ChannelAccountService::Page, "渠道账户分页");
}

void ProxyApi::SaveProxy(http::Context& c) const {
    Proxy record;
    auto err = api::bodyParser(c, record, "代理节点");
    ProxySaveParams params{callerOf(c), &record};
    api::execute(c, [&](const ProxySaveParams& p) { return service->Save(&p); }, params, err);
}
void ProxyApi::ChangeProxyStatus(http::Context& c) const {
    statusChange(c, *service, &ProxyService::ChangeStatus, "代理状态");
}
void ProxyApi::DeleteProxy(http::Context& c) const { bulkDelete(c, *service, &ProxyService::Delete, "删除代理"); }
void ProxyApi::GetProxy(http::Context& c) const { getById(c, *service, &ProxyService::Get); }
void ProxyApi::PageProxy(http::Context& c) const { page<ProxyPageParams>(c, *service, &ProxyService::Page, "代理分页"); }

// The braces fill AiApiGroup by position, so their order must follow its members. CallLogApi takes
// two services, the second being the same access token service that AccessTokenApi uses.
AiApiGroup NewAiApiGroup(const AiServiceGroup& s) {
    return AiApiGroup{{s.gatewayService},
                      {s.providerService},
                      {s.channelService},
                      {s.channelAccountService},
                      {s.accessTokenService},
                      {s.accessTokenTagService},
                      {s.proxyService},
                      {s.callLogService, s.accessTokenService}};
}

AiApiGroup& aiApiGroup() {
    // Built on the first call; C++ makes concurrent first calls wait for that one initialisation.
    static AiApiGroup group = NewAiApiGroup(aiServiceGroup());
    return group;
}

namespace {
// Keeps "no caller" apart from a caller whose id is 0. The function of the same name in
// keys_api.cpp returns a zeroed Caller instead.
std::optional<db::Creator> callerOf(const http::Context& c) {
    const auto* claims = middleware::GetTokenClaims(c);
    if (!claims) return std::nullopt;
    return db::Creator{claims->id, claims->username};
}
}  // namespace

}  // namespace dv::ai
