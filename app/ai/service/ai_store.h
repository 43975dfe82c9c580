#pragma once
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ai/model/request/ai_requests.h"
#include "core/db/db.h"

namespace dv::ai {

// The persistence port of the gateway's administration services. A store
// made without a provider reaches the global database handle at every call
// (it is built before the handle exists); a store handed to a transaction
// callback works on that transaction.
class AIStore {
public:
    using DbProvider = std::function<db::Executor&()>;

    AIStore() = default;
    explicit AIStore(DbProvider provider) : provider_(std::move(provider)) {}

    db::Executor& db() const { return provider_ ? provider_() : db::GetDB(); }

    template <db::Declared T>
    bool Create(T& rec) const {
        if constexpr (requires { rec.beforeCreate(); }) rec.beforeCreate();
        db().create(rec);
        return true;
    }

    // Writes the whole row but its identity and creation fields, zero and
    // empty values included; a row that is not live is left alone.
    template <db::Declared T>
    bool Update(const T& rec) const {
        std::vector<std::pair<std::string, db::Arg>> set;
        for (const auto& c : T::table().columns()) {
            if (c.isVirtual() || c.opt.primaryKey || c.name == "created_id" || c.name == "created_by" ||
                c.name == "created_at" || c.name == "updated_by" || c.name == "updated_at" || c.name == "deleted_at")
                continue;
            set.emplace_back(c.name, c.get(rec));
        }
        db().template query<T>().whereEq("id", rec.ID).update(set);  // stamps updated_at
        return true;
    }

    template <db::Declared T>
    bool DeleteByIDs(const std::vector<int64_t>& ids) const {
        db().deleteByIds<T>(ids);
        return true;
    }

    // Throws db::RecordNotFound ("record not found") for a missing row.
    template <db::Declared T>
    void GetByID(T& dest, int64_t id) const {
        dest = db().getById<T>(id);
    }

    template <db::Declared T>
    db::Query<T> Query() const {
        return db().query<T>();
    }

    template <db::Declared T>
    db::PageResult<T> Page(const db::Query<T>& query, const db::PageInfo& info) const {
        return query.page(info);
    }

    // Commits when fn returns, rolls back when it throws.
    void Transaction(const std::function<void(AIStore&)>& fn) const {
        db().atomically([&](db::Executor& ex) {
            AIStore bound([&ex]() -> db::Executor& { return ex; });
            fn(bound);
        });
    }

private:
    DbProvider provider_;
};

// The gateway's paging bounds: page 1..1000000, size 1..1000, searchCount
// kept only when exactly 1. An absent record gives page 1 of 10.
db::PageInfo pageInfo(const db::PageInfo* info);

// The check ahead of every bulk delete: not empty, at most 1000, no 0.
void validateAIBulkIDs(const std::vector<int64_t>* ids, std::string_view emptyMessage);

// Switches the status of one live row; "<label>不存在" when none matched.
template <db::Declared T>
void changeResourceStatus(const AIStore& store, std::string_view label, const StatusChangeParams* params) {
    if (!params) throw Error("状态参数不能为空");
    // Here, not in a record's rule: five resources share this switch, and a negative ID is refused too.
    if (params->Id <= 0) throw Error("资源 ID 不能为空");
    if (params->Status != 1 && params->Status != 2) throw Error("状态仅支持启用或禁用");
    int64_t affected = store.Query<T>().whereEq("id", params->Id).update({{"status", params->Status}});
    if (affected == 0) throw Error(std::string(label) + "不存在");
}

// The base record of a new row from the signed-in caller; without one
// there is nobody to stamp and nothing is created.
inline db::MODEL newModelFor(const std::optional<db::Creator>& caller) {
    if (!caller) throw Error("无法获取登录信息");
    return db::NewModel(*caller);
}

// Status of a saved resource: 2 stays 2, anything else is 1.
inline uint32_t normalStatus(uint32_t status) { return status == 2 ? 2 : 1; }

}  // namespace dv::ai
