#include "app/ai/model/request/keys_requests.h"

#include "app/ai/model/request/ai_requests.h"

#include "core/api/json.h"
#include "core/error.h"
#include "toolkit/snowflake/snowflake.h"

namespace dv::ai {

namespace {
using request::readUnsigned;

void readPage(const nlohmann::json& j, db::PageInfo& p) {
    if (j.is_object()) db::from_json(j, p);
}
}  // namespace

std::vector<int64_t> readIdList(const nlohmann::json& j) {
    std::vector<int64_t> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw Error("json: an ID list must be an array");
    for (const auto& e : j) out.push_back(e.get<dv::ID>().int64());
    return out;
}

void readId(const nlohmann::json& obj, std::string_view key, int64_t& out) { request::readId(obj, key, out); }

void from_json(const nlohmann::json& j, AccessTokenResetParams& p) {
    if (j.is_null()) return;
    readId(j, "id", p.id);
}

void from_json(const nlohmann::json& j, AccessTokenTagUpdateParams& p) {
    if (j.is_null()) return;
    readId(j, "id", p.id);
    if (const auto* v = api::findKey(j, "tagIds"); v && !v->is_null()) p.tagIds = readIdList(*v);
}

void from_json(const nlohmann::json& j, AccessTokenTagSortParams& p) {
    if (j.is_null()) return;
    if (const auto* v = api::findKey(j, "ids")) p.ids = readIdList(*v);
}

void from_json(const nlohmann::json& j, AccessTokenPageParams& p) {
    if (j.is_null()) return;
    readPage(j, p.page);
    api::read(j, "keyword", p.keyword);
    api::read(j, "name", p.name);
    readUnsigned(j, "status", p.status);
}

void from_json(const nlohmann::json& j, AccessTokenStatisticsParams& p) {
    if (j.is_null()) return;
    readPage(j, p.page);
    api::read(j, "keyword", p.keyword);
    readId(j, "tagId", p.tagId);
    api::read(j, "startAt", p.startAt);
    api::read(j, "endAt", p.endAt);
}

void from_json(const nlohmann::json& j, CallLogPageParams& p) {
    if (j.is_null()) return;
    readPage(j, p.page);
    api::read(j, "keyword", p.keyword);
    api::read(j, "model", p.model);
    readId(j, "providerId", p.providerId);
    readId(j, "channelId", p.channelId);
    readId(j, "accessTokenId", p.accessTokenId);
    readUnsigned(j, "success", p.success);
    api::read(j, "startAt", p.startAt);
    api::read(j, "endAt", p.endAt);
}

}  // namespace dv::ai
