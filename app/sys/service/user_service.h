#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"
#include "app/sys/model/request/requests.h"
#include "app/sys/model/response/sys_responses.h"
#include "app/sys/service/common.h"
#include "toolkit/race_seam.h"

namespace dv::sys {

// User accounts, their role links and their login sessions. Every operation
// throws dv::Error with the text the caller sees.
class UserService {
public:
    bool AssignSet(const Caller& caller, const UserAssignSetParams& p);
    bool Update(User u);
    bool ResetPassword(const ResetPasswordParams& p);
    bool AssignRoles(const AssignRolesParams& p);
    // The user with its role IDs.
    UserResp GetUserRespById(int64_t id);
    User GetUserInfo(int64_t callerId);
    // The first live user of that name; "record not found" when none.
    User GetByUsername(const std::string& username);
    std::vector<User> List(const UserParams& p);
    db::PageResult<User> Page(const UserPageParams& p);
    bool Delete(const IdsReq& ids);

    // Replaces the stored password value of one user where it is still
    // `read` (the one a sign-in just verified): a digest changed meanwhile,
    // by a password reset, stays.
    void StorePasswordHash(int64_t userId, const std::string& read, const std::string& hash);

    // Login sessions.
    bool CreateSession(const std::string& userAgent, const std::string& ip, int64_t userId,
                       const std::string& username, const std::string& sid);
    void UpdateSession(int64_t userId, const std::string& sid, const std::string& ip);
    void DeleteExpiredSession();

    // Test seam: AssignSet's step "create" between its name check and its
    // transaction, "edit-links" inside it once the user's role links are
    // removed.
    RaceSeam seam;
};

UserService& userService();

}  // namespace dv::sys
