/*
 * Turns members of a parsed body into IDs and unsigned numbers, throwing Error for a value that
 * does not fit. The read functions find their member through one lookup that insists on an object,
 * then pass it to the converters in `detail`, which the field lists of the header call too. `out`
 * is assigned after the conversion has succeeded, so a throw leaves it unchanged.
 */
#include "core/api/json.h"

#include <optional>

#include "core/db/record.h"
#include "core/error.h"
#include "core/http/form.h"

namespace dv::api {

const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(key);
    if (exact != obj.end()) return &*exact;
    // Members are walked in sorted key order, not body order: with "Ids" and "IDS" both sent, a
    // search for "ids" returns "IDS".
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (http::iequals(it.key(), key)) return &*it;
    return nullptr;
}

namespace {

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) throw Error("expected a JSON object");
    return findKey(obj, key);
}

}  // namespace

namespace detail {

void wrongType(std::string_view key, std::string_view type) {
    throw Error("json: cannot unmarshal into field " + std::string(key) + " of type " + std::string(type));
}

std::int64_t idValue(const nlohmann::json& v) {
    // The second dump puts the value's JSON text in quotes, so a bare 12 is reported as "12".
    if (!v.is_string()) throw Error("invalid snowflake ID " + nlohmann::json(v.dump()).dump());
    return db::detail::parseIdText(v.get_ref<const std::string&>());
}

std::uint64_t unsignedValue(const nlohmann::json& v, std::string_view key, std::uint64_t max) {
    // The type is tested first, since get would turn -1 into a huge number.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        throw Error("json: cannot read " + std::string(key) + " as an unsigned number");
    return v.get<std::uint64_t>();
}

std::uint64_t unsignedText(const nlohmann::json& v, std::string_view key, std::uint64_t max) {
    std::int64_t n = idValue(v);
    // Without the sign test, -1 would cast to 18446744073709551615 and pass a `max` of full 64
    // bits.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
        throw Error("json: cannot read " + std::string(key) + " as an unsigned number");
    return static_cast<std::uint64_t>(n);
}

}  // namespace detail

void readId(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
    // Null is refused, not taken as absent: an update must not lose its ID.
    if (const auto* v = member(obj, key)) out = detail::idValue(*v);
}

std::vector<std::int64_t> idList(const nlohmann::json& list) {
    std::vector<std::int64_t> out;
    // Reached from IdsReq, where a null "ids" empties the list; readIds skips null beforehand.
    if (list.is_null()) return out;
    if (!list.is_array()) throw Error("expected a list of IDs");
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(detail::idValue(e));
    return out;
}

void readIds(const nlohmann::json& obj, std::string_view key, std::vector<std::int64_t>& out) {
    if (const auto* v = member(obj, key); v && !v->is_null()) out = idList(*v);
}

void from_json(const nlohmann::json& j, IdsReq& r) {
    if (j.is_null()) return;
    // A form sends one ID as a text and several as a list.
    const auto* v = member(j, "ids");
    if (v && v->is_string()) r.ids = {detail::idValue(*v)};
    else if (v) r.ids = idList(*v);
}

namespace {
// The member as an unsigned number of at most `max`; nothing when absent or null.
std::optional<std::uint64_t> unsignedMember(const nlohmann::json& obj, std::string_view key, std::uint64_t max) {
    const auto* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    return detail::unsignedValue(*v, key, max);
}
}  // namespace

void readUnsigned(const nlohmann::json& obj, std::string_view key, std::uint32_t& out) {
    // The limit keeps the cast from truncating: 4294967296 is refused instead of becoming 0.
    if (auto v = unsignedMember(obj, key, UINT32_MAX)) out = static_cast<std::uint32_t>(*v);
}

void readUnsigned(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
    if (auto v = unsignedMember(obj, key, INT64_MAX)) out = static_cast<std::int64_t>(*v);
}

void requireObject(const nlohmann::json& j) {
    if (!j.is_object()) throw Error("expected a JSON object");
}

}  // namespace dv::api
