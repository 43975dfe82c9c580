/*
 * Turns result rows of the user, role, resource and resource API tables into records by column
 * position. Each column list pairs with the reader that takes its cells in the same order, so a
 * query must select that exact list. The shared model columns lead every list, and one helper
 * reads them for all four readers. No column name is checked at run time, so a list and its reader
 * must change together.
 */
#include "app/sys/service/rows.h"

namespace dv::sys::rows {

// These seven columns take positions 0 to 6, so a table's own columns start at 7. Adding one here
// shifts every index in the readers below.
#define MODEL_COLS "id, created_id, created_by, created_at, updated_by, updated_at, deleted_at"

const char* const kUserCols = MODEL_COLS
    ", username, password, real_name, nick_name, avatar, sex, phone, phone_verified, email, email_verified, "
    "status, job_num, login_time, pwd_time";
const char* const kRoleCols = MODEL_COLS ", name, alias, remark, status, sort";
const char* const kResourceCols = MODEL_COLS
    ", pid, title, alias, type, code, redirect, path, icon, status, sort, component, color, hidden, "
    "parent_route, keep_alive, query";
const char* const kResourceApiCols = MODEL_COLS ", resource_id, url, method";

namespace {
void model(const store::Row& r, Model& m) {
    m.id = r.i64(0);
    m.createdId = r.i64(1);
    m.createdBy = r.text(2);
    m.createdAt = r.i64(3);
    m.updatedBy = r.text(4);
    m.updatedAt = r.i64(5);
    m.deletedAt = r.i64(6);
}
}  // namespace

User user(const store::Row& r) {
    User u;
    model(r, u);
    u.username = r.text(7);
    u.password = r.text(8);
    u.realName = r.text(9);
    u.nickName = r.text(10);
    u.avatar = r.text(11);
    u.sex = r.i64(12);
    u.phone = r.text(13);
    u.phoneVerified = r.i64(14);
    u.email = r.text(15);
    u.emailVerified = r.i64(16);
    u.status = r.i64(17);
    u.jobNum = r.text(18);
    u.loginTime = r.i64(19);
    u.pwdTime = r.i64(20);
    return u;
}

Role role(const store::Row& r) {
    Role v;
    model(r, v);
    v.name = r.text(7);
    v.alias = r.text(8);
    v.remark = r.text(9);
    v.status = r.i64(10);
    v.sort = r.i64(11);
    return v;
}

Resource resource(const store::Row& r) {
    Resource v;
    model(r, v);
    v.pid = r.i64(7);
    v.title = r.text(8);
    v.alias = r.text(9);
    v.type = r.i64(10);
    v.code = r.text(11);
    v.redirect = r.text(12);
    v.path = r.text(13);
    v.icon = r.text(14);
    v.status = r.i64(15);
    v.sort = r.i64(16);
    v.component = r.text(17);
    v.color = r.text(18);
    v.hidden = r.boolean(19);
    v.parentRoute = r.text(20);
    v.keepAlive = r.boolean(21);
    v.query = r.text(22);
    return v;
}

ResourceApi resourceApi(const store::Row& r) {
    ResourceApi v;
    model(r, v);
    v.resourceId = r.i64(7);
    v.url = r.text(8);
    v.method = r.text(9);
    return v;
}

// Splits at every comma, so only plain column names fit: "id, name" with alias "r" gives "r.id,
// r.name", while a function call with two arguments would be cut in half.
std::string qualified(const char* cols, const char* alias) {
    std::string out, name;
    std::string_view s(cols);
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view col = s.substr(start, end - start);
        while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
        if (!out.empty()) out += ", ";
        out += alias;
        out += '.';
        out += col;
        // After the last column end equals the list's size, so start passes it and the loop stops.
        start = end + 1;
    }
    return out;
}

}  // namespace dv::sys::rows
