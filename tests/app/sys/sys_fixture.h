#pragma once
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "app/sys/model/sys_models.h"
#include "core/api/execute.h"
#include "support/db_fixture.h"

namespace dv::sys::testing {

// A fresh database of each kind with the system tables, installed as the
// global handle.
class SysDbTest : public dv::test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<Resource, ResourceApi, Role, RoleResource, User, UserRole, UserSession>();
        db_ = &db();
    }
    // The first column of the first row of a query, e.g. a COUNT(*).
    template <class... A>
    int64_t count(std::string_view sql, A&&... args) {
        return std::get<0>(db_->raw<int64_t>(sql, std::forward<A>(args)...).at(0));
    }

    db::Database* db_ = nullptr;
};

// A service's answer as an answer's data carries it, for the golden files
// beside these tests: values that differ from run to run (tokens, keys,
// times) are replaced, their members kept.
inline nlohmann::ordered_json masked(nlohmann::ordered_json j) {
    static const std::set<std::string> varying = {"token",     "refreshToken", "base64Image", "uuid",     "publicKey",
                                                  "expiresAt", "createdAt",    "updatedAt",   "loginTime", "pwdTime"};
    if (j.is_array()) {
        for (auto& v : j) v = masked(v);
    } else if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
            if (!varying.contains(k)) v = masked(v);
            else if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = "<varies>";
            else if (v.is_number()) v = 1;
        }
    }
    return j;
}
template <class R>
nlohmann::ordered_json answer(R&& r) {
    return masked(api::detail::toJson(std::forward<R>(r)));
}

}  // namespace dv::sys::testing
