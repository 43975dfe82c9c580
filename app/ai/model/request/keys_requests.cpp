/*
 * Fills the records of the key, tag, statistics and call-log requests from JSON and lists the
 * fields that id-based and sorting requests must carry. Readers that test for null return early,
 * leaving the record at its defaults, and the rules then see an id of 0 or an empty list. The save
 * reader has no such test and passes the body straight to the key record.
 */
#include "app/ai/model/request/keys_requests.h"

#include "app/ai/service/keys/access_token_service.h"
#include "core/api/json.h"
#include "core/error.h"

namespace dv::ai {

namespace {
using api::readId;
using api::readUnsigned;

// Only an object reaches the paging reader; with any other shape the page keeps its defaults.
void readPage(const nlohmann::json& j, db::PageInfo& p) {
    if (j.is_object()) db::from_json(j, p);
}
}  // namespace

void from_json(const nlohmann::json& j, AccessTokenResetParams& p) {
    if (j.is_null()) return;
    readId(j, "id", p.id);
}

api::Rules validationRules(const AccessTokenResetParams& p) { return {{"id", p.id}}; }

void from_json(const nlohmann::json& j, AccessTokenTagUpdateParams& p) {
    if (j.is_null()) return;
    readId(j, "id", p.id);
    // An absent or null list leaves the optional unset, whereas a given list, even [], sets it.
    if (const auto* v = api::findKey(j, "tagIds"); v && !v->is_null()) p.tagIds = api::idList(*v);
}
api::Rules validationRules(const AccessTokenTagUpdateParams& p) { return {{"id", p.id}}; }

void from_json(const nlohmann::json& j, AccessTokenTagSortParams& p) {
    if (j.is_null()) return;
    api::readIds(j, "ids", p.ids);
}
api::Rules validationRules(const AccessTokenTagSortParams& p) { return {{"ids", nlohmann::json(p.ids)}}; }

void from_json(const nlohmann::json& j, AccessTokenPageParams& p) {
    if (j.is_null()) return;
    readPage(j, p.page);
    api::read(j, "keyword", p.keyword);
    api::read(j, "name", p.name);
    readUnsigned(j, "status", p.status);
}

// An accessTokenId in the body has no effect, because no read here looks for it.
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

void from_json(const nlohmann::json& j, AccessTokenSaveParams& p) {
    j.get_to(p.token);
    const auto* tags = api::findKey(j, "tagIds");
    // Notes presence, not content: [] gives true, while null or a missing key gives false.
    p.tagIdsGiven = tags && !tags->is_null();
}

}  // namespace dv::ai
