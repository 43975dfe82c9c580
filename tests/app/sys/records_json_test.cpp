/*
 * Pins how the system records turn into JSON: which members are written, under which names, and
 * which are left out while empty or zero.
 */
#include <gtest/gtest.h>

#include "app/sys/model/sys_models.h"

namespace dv::sys {
namespace {

using nlohmann::json;

TEST(SysRecordsJson, NamesOmissionsAndIdsAsText) {
    User u;
    u.ID = 7;
    u.Password = "$argon2id$secret";
    u.Status = 1;
    // Ids are written as text, since a 64-bit id can exceed 2^53, beyond which JavaScript numbers
    // lose digits. The password is left out even when set.
    EXPECT_EQ(json(u), json({{"id", "7"}, {"username", ""}, {"status", 1}}));
    u.NickName = "N";
    u.CreatedId = 3;
    u.CreatedAt = 5;
    EXPECT_EQ(json(u), json({{"id", "7"}, {"createdId", "3"}, {"createdAt", 5}, {"username", ""}, {"nickName", "N"},
                             {"status", 1}}));

    Resource r;
    r.Title = "T";
    EXPECT_EQ(json(r), json({{"title", "T"}, {"hidden", false}, {"keepAlive", false}}));
    r.Pid = 10010;
    r.ParentRoute = "/p";
    r.KeepAlive = true;
    EXPECT_EQ(json(r), json({{"pid", "10010"}, {"title", "T"}, {"hidden", false}, {"parentRoute", "/p"},
                             {"keepAlive", true}}));

    ResourceApi a;
    a.ResourceId = 12;
    a.Url = "/v1/x";
    EXPECT_EQ(json(a), json({{"resource_id", "12"}, {"url", "/v1/x"}}));

    // Both linked ids are written even at zero, unlike an unset createdId above.
    EXPECT_EQ(json(UserRole{}), json({{"userId", "0"}, {"roleId", "0"}}));
    RoleResource rr;
    rr.ID = 4;
    rr.RoleId = 1;
    rr.ResourceId = 2;
    EXPECT_EQ(json(rr), json({{"id", "4"}, {"roleId", "1"}, {"resourceId", "2"}}));

    UserSession s;
    s.UserId = 1;
    s.St = 9;
    EXPECT_EQ(json(s), json({{"userId", "1"}, {"username", ""}, {"sid", ""}, {"browser", ""}, {"ip", ""}, {"st", 9}}));
}

}  // namespace
}  // namespace dv::sys
