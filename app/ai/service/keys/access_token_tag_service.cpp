#include "app/ai/service/keys/access_token_tag_service.h"

#include <unordered_set>

#include "app/ai/service/ai_store.h"
#include "app/ai/service/write_seam.h"
#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::ai {

namespace {
constexpr size_t kMaxSort = 1000;
constexpr const char* kTagNameTaken = "标签名称已存在";
}

db::Database& AccessTokenTagService::database() {
    db::Database* d = db_ ? db_() : nullptr;
    if (!d) throw Error(kDatabaseNotReady);
    return *d;
}

bool AccessTokenTagService::Save(AccessTokenTagSaveParams params) {
    AccessTokenTag& tag = params.tag;
    tag.Name = toolkit::trimSpace(tag.Name);
    tag.Remark = toolkit::trimSpace(tag.Remark);
    if (tag.Name.empty()) throw Error("标签名称不能为空");
    if (toolkit::utf8Length(tag.Name) > 30) throw Error("标签名称不能超过 30 个字符");
    if (toolkit::utf8Length(tag.Remark) > 120) throw Error("标签备注不能超过 120 个字符");
    auto& d = database();
    // The database's LOWER() on both sides, as the unique index on the live
    // names compares them; this is a first answer, the index the last word.
    auto taken = d.query<AccessTokenTag>().where("LOWER(name) = LOWER(?)", tag.Name);
    if (tag.ID != 0) taken.where("id <> ?", tag.ID);
    if (taken.count() > 0) throw Error(kTagNameTaken);
    writeSeam().at("token-tag/save:checked");
    if (tag.ID != 0) {
        auto stored = d.getById<AccessTokenTag>(tag.ID);
        if (tag.Sort <= 0) tag.Sort = stored.Sort;
        static_cast<db::MODEL&>(tag) = static_cast<const db::MODEL&>(stored);
        db::refuseTaken(kTagNameTaken, [&] { d.updateColumns(tag, {"name", "remark", "sort_order"}); });
        return true;
    }
    if (tag.Sort <= 0) {
        auto top = d.query<AccessTokenTag>().pluck<int64_t>("COALESCE(MAX(sort_order), 0)");
        tag.Sort = (top.empty() ? 0 : top.front()) + 1;
    }
    static_cast<db::MODEL&>(tag) = db::NewModel(params.caller);
    db::refuseTaken(kTagNameTaken, [&] { d.create(tag); });
    return true;
}

bool AccessTokenTagService::Delete(const std::vector<int64_t>& ids) {
    validateAIBulkIDs(&ids, "请选择要删除的标签");
    // The tags stay locked to their delete, so that a key's tag update lands
    // before it (its links go with the tags) or is refused after it. The keys
    // carrying them are locked first, as every key path locks a key before
    // its tags: on MySQL the link rows' gap locks would otherwise let a tag
    // update and this delete wait on each other.
    writeSeam().at("token-tag/delete:locking");
    database().transaction([&](db::Tx& tx) {
        auto carriers = tx.query<AccessTokenTagRelation>().whereIn("tag_id", ids).pluck<int64_t>("access_token_id");
        tx.lockByIds<AccessToken>(std::move(carriers));
        tx.lockByIds<AccessTokenTag>(ids);
        writeSeam().at("token-tag/delete:checked");
        tx.query<AccessTokenTagRelation>().whereIn("tag_id", ids).remove();
        tx.query<AccessTokenTag>().unscoped().whereIn("id", ids).remove();
    });
    return true;
}

std::vector<AccessTokenTag> AccessTokenTagService::List() {
    return database().query<AccessTokenTag>().orderBy("sort_order ASC, created_at ASC").all();
}

bool AccessTokenTagService::Sort(const AccessTokenTagSortParams& params) {
    const auto& ids = params.ids;
    if (ids.empty()) throw Error("标签排序不能为空");
    if (ids.size() > kMaxSort) throw Error("标签排序不能超过 " + std::to_string(kMaxSort) + " 条");
    if (std::unordered_set<int64_t>(ids.begin(), ids.end()).size() != ids.size()) throw Error("标签排序包含重复项");
    auto& d = database();
    if (d.query<AccessTokenTag>().whereIn("id", ids).count() != static_cast<int64_t>(ids.size()))
        throw Error("标签排序数据已变化，请刷新后重试");
    if (d.query<AccessTokenTag>().count() != static_cast<int64_t>(ids.size())) throw Error("请提交完整的标签排序");
    d.transaction([&](db::Tx& tx) {
        for (size_t i = 0; i < ids.size(); ++i)
            tx.query<AccessTokenTag>().where("id = ?", ids[i]).update({{"sort_order", static_cast<int64_t>(i + 1)}});
    });
    return true;
}

}  // namespace dv::ai
