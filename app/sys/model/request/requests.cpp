/*
 * Maps JSON keys to the members of each request struct, with the way a value is read and whether
 * the key is required. Each fields() builds its table once in a function-local static, whose
 * initialisation is thread-safe, and returns a reference that stays valid for later requests. The
 * tables hold no request data: the parsed values land in the params object that a handler passes
 * on to its service. A member without an entry here is not filled from the body.
 */
#include "app/sys/model/request/requests.h"

namespace dv::sys {

using api::As;
using api::Fields;

// Only username is required. A body without an id leaves 0 and one without a password leaves an
// empty string, so the service has to tell those cases apart by value.
const Fields<UserAssignSetParams>& UserAssignSetParams::fields() {
    using R = UserAssignSetParams;
    // As::Id applies to single values and to lists alike: id expects quoted text such as "7", and
    // roleIds a list such as ["1","2"].
    static const auto f = Fields<R>()
                              .field(&R::id, "id", {.as = As::Id})
                              .field(&R::username, "username", {.required = true})
                              .field(&R::password, "password")
                              .field(&R::realName, "realName")
                              .field(&R::nickName, "nickName")
                              .field(&R::avatar, "avatar")
                              .field(&R::sex, "sex", {.as = As::Unsigned})
                              .field(&R::phone, "phone")
                              .field(&R::email, "email")
                              .field(&R::jobNum, "jobNum")
                              .field(&R::roleIds, "roleIds", {.as = As::Id});
    return f;
}

const Fields<ResetPasswordParams>& ResetPasswordParams::fields() {
    using R = ResetPasswordParams;
    // The options are designated initialisers, which C++ accepts only in declaration order; .as
    // therefore has to come before .required.
    static const auto f = Fields<R>()
                              .field(&R::ids, "ids", {.as = As::Id, .required = true})
                              .field(&R::password, "password", {.required = true});
    return f;
}

// A missing or null list fails; an empty list passes.
const Fields<AssignRolesParams>& AssignRolesParams::fields() {
    using R = AssignRolesParams;
    // Each key is read twice, once for its values and once as a flag that says whether a list was
    // there. The required rule sits on the flag: {"userIds":["1"],"roleIds":[]} sets both flags
    // and passes with no roles, while leaving out roleIds keeps hasRoleIds false and fails.
    static const auto f = Fields<R>()
                              .field(&R::userIds, "userIds", {.as = As::Id})
                              .field(&R::roleIds, "roleIds", {.as = As::Id})
                              .field(&R::hasUserIds, "userIds", {.as = As::HasList, .required = true})
                              .field(&R::hasRoleIds, "roleIds", {.as = As::HasList, .required = true});
    return f;
}

// The status filter is sent as a number inside a string ("2").
const Fields<UserParams>& UserParams::fields() {
    using R = UserParams;
    static const auto f =
        Fields<R>().field(&R::username, "username").field(&R::status, "status", {.as = As::UnsignedText});
    return f;
}

// status is read as a plain number here, 2 and not "2", so this filter and the one in UserParams
// are not interchangeable in a client.
const Fields<UserPageParams>& UserPageParams::fields() {
    using R = UserPageParams;
    // base takes over the paging keys from db::PageInfo, so a change to paging is made there and
    // not in each page request. Besides those, the filters listed here are all optional.
    static const auto f = Fields<R>()
                              .base<db::PageInfo>()
                              .field(&R::username, "username")
                              .field(&R::realName, "realName")
                              .field(&R::nickName, "nickName")
                              .field(&R::sex, "sex", {.as = As::Unsigned})
                              .field(&R::phone, "phone")
                              .field(&R::email, "email")
                              .field(&R::status, "status", {.as = As::Unsigned})
                              .field(&R::jobNum, "jobNum");
    return f;
}

// name and alias are required, in that order: a body lacking both is reported for name first. id
// may be absent and then stays 0.
const Fields<RoleResourceSetParams>& RoleResourceSetParams::fields() {
    using R = RoleResourceSetParams;
    // resourceIds has no presence flag, unlike the lists in AssignRolesParams, so a missing list
    // and an empty one both arrive as an empty vector.
    static const auto f = Fields<R>()
                              .field(&R::id, "id", {.as = As::Id})
                              .field(&R::name, "name", {.required = true})
                              .field(&R::alias, "alias", {.required = true})
                              .field(&R::remark, "remark")
                              .field(&R::status, "status", {.as = As::Unsigned})
                              .field(&R::sort, "sort", {.as = As::Unsigned})
                              .field(&R::resourceIds, "resourceIds", {.as = As::Id});
    return f;
}

// The single filter is optional; without it the service gets an empty name.
const Fields<RoleParams>& RoleParams::fields() {
    static const auto f = Fields<RoleParams>().field(&RoleParams::name, "name");
    return f;
}

const Fields<RolePageParams>& RolePageParams::fields() {
    using R = RolePageParams;
    // Paging keys come first through base, followed by the role filters, none of which is
    // required.
    static const auto f = Fields<R>()
                              .base<db::PageInfo>()
                              .field(&R::name, "name")
                              .field(&R::alias, "alias")
                              .field(&R::status, "status", {.as = As::Unsigned});
    return f;
}

namespace {
// The menu entry's own fields; a create body's base-record keys are not read.
const Fields<Resource>& resourceFields() {
    using R = Resource;
    static const auto f = Fields<R>()
                              .field(&R::Pid, "pid", {.as = As::Id, .required = true})
                              .field(&R::Title, "title", {.required = true})
                              .field(&R::Alias, "alias")
                              .field(&R::Type, "type", {.as = As::Unsigned, .required = true})
                              .field(&R::Code, "code")
                              .field(&R::Redirect, "redirect")
                              .field(&R::Path, "path", {.required = true})
                              .field(&R::Icon, "icon")
                              .field(&R::Status, "status", {.as = As::Unsigned})
                              .field(&R::Sort, "sort")
                              .field(&R::Component, "component")
                              .field(&R::Color, "color")
                              .field(&R::Hidden, "hidden")
                              .field(&R::ParentRoute, "parentRoute")
                              .field(&R::KeepAlive, "keepAlive")
                              .field(&R::Query, "query");
    return f;
}
}  // namespace

// embed is given no key name for r, so the menu keys sit at the top level of the body and not
// inside an "r" object. As only resourceFields() is applied, an id sent by the client is ignored
// and r.id stays 0.
const Fields<ResourceCreateParams>& ResourceCreateParams::fields() {
    static const auto f = Fields<ResourceCreateParams>().embed(&ResourceCreateParams::r, resourceFields());
    return f;
}

// title is optional, so an empty object is accepted as a request without a filter.
const Fields<ResourceParams>& ResourceParams::fields() {
    static const auto f = Fields<ResourceParams>().field(&ResourceParams::title, "title");
    return f;
}

const Fields<ResourceApiCreateParams>& ResourceApiCreateParams::fields() {
    using R = ResourceApiCreateParams;
    // All three are required and checked top to bottom. resourceId must be quoted text, as with
    // other IDs.
    static const auto f = Fields<R>()
                              .field(&R::resourceId, "resourceId", {.as = As::Id, .required = true})
                              .field(&R::url, "url", {.required = true})
                              .field(&R::method, "method", {.required = true});
    return f;
}

// Neither filter is required: without resourceId the service sees 0, so it must be ready for that
// value.
const Fields<ResourceApiParams>& ResourceApiParams::fields() {
    using R = ResourceApiParams;
    static const auto f =
        Fields<R>().field(&R::resourceId, "resourceId", {.as = As::Id}).field(&R::url, "url");
    return f;
}

const Fields<LoginParams>& LoginParams::fields() {
    using R = LoginParams;
    // uuid is the one optional key. The rest are checked in this order, so a body lacking both
    // password and captchaCode is reported for password.
    static const auto f = Fields<R>()
                              .field(&R::uuid, "uuid")
                              .field(&R::username, "username", {.required = true})
                              .field(&R::password, "password", {.required = true})
                              .field(&R::captchaToken, "captchaToken", {.required = true})
                              .field(&R::captchaCode, "captchaCode", {.required = true});
    return f;
}

// Takes a token in place of the username and password of LoginParams, but asks for the same two
// captcha values.
const Fields<TokenAuthorizationParams>& TokenAuthorizationParams::fields() {
    using R = TokenAuthorizationParams;
    static const auto f = Fields<R>()
                              .field(&R::token, "token", {.required = true})
                              .field(&R::captchaToken, "captchaToken", {.required = true})
                              .field(&R::captchaCode, "captchaCode", {.required = true});
    return f;
}

// RefreshToken in handlers.cpp answers a missing refreshToken like any other refresh failure, so
// the message of the required rule is not shown to the client.
const Fields<RefreshTokenParams>& RefreshTokenParams::fields() {
    static const auto f =
        Fields<RefreshTokenParams>().field(&RefreshTokenParams::refreshToken, "refreshToken", {.required = true});
    return f;
}

}  // namespace dv::sys
