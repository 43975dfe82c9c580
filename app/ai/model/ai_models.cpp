/*
 * Maps the gateway records to their database tables. Each table() builds its description on the
 * first call and then returns the same static object. That one description serves two purposes:
 * column types, defaults and indexes for the schema, and the rule for when a field appears in
 * JSON. Tables that call .model() also get the columns of the shared base record, and
 * registerAITables() hands the record types to the migration.
 */
#include "app/ai/model/ai_models.h"
// Column options are written with designated initialisers that leave most
// members at their defaults; that is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "toolkit/strings.h"
#include "core/db/migrate.h"

namespace dv::ai {

using db::Emit;
using db::Type;

namespace {
// Gateway records answer with every field, zero or not; only the MODEL
// fields and the references marked below are left out when zero.
constexpr Emit kAlways = Emit::Always;
}  // namespace

// The static sits inside the function, so the description is ready whenever another source file
// asks for it, whatever order globals are initialised in. C++ runs that first build once even
// under concurrent calls, and the returned reference stays valid until the program exits.
const db::Table<Provider>& Provider::table() {
    // The code is unique while the name is merely indexed, so two providers may share a name but
    // not a code. Defaults are written as text even for numbers and belong to the database column:
    // a fresh Provider in memory still has TimeoutMs 0, not 60000, and Status 0, not 1.
    static const auto t = db::Table<Provider>("dv_ai_provider")
                              .model()
                              .col(&Provider::Name, "name", {.size = 80, .notNull = true, .index = true, .emit = kAlways})
                              .col(&Provider::Code, "code", {.size = 50, .notNull = true, .unique = true, .emit = kAlways})
                              .col(&Provider::Icon, "icon", {.size = 50, .emit = kAlways})
                              .col(&Provider::Protocol, "protocol",
                                   {.size = 30, .notNull = true, .def = "openai", .emit = kAlways})
                              .col(&Provider::BaseUrl, "base_url", {.size = 255, .notNull = true, .emit = kAlways})
                              .col(&Provider::Models, "models", {.size = 1000, .emit = kAlways})
                              .col(&Provider::TimeoutMs, "timeout_ms",
                                   {.type = Type::Int, .notNull = true, .def = "60000", .emit = kAlways})
                              .col(&Provider::Status, "status",
                                   {.type = Type::SmallInt, .notNull = true, .def = "1", .emit = kAlways})
                              .col(&Provider::Remark, "remark", {.size = 255, .emit = kAlways});
    return t;
}

// Most numbers here are answered even at zero, so a client sees an rpm of 0. proxy_id lacks
// kAlways and disappears from the JSON at zero. It is also nullable, whereas provider_id is
// required.
const db::Table<Channel>& Channel::table() {
    // Designated initialisers must follow the member order of db::Col, for example size, notNull,
    // def, emit; an option added out of order does not compile. The multiplier has precision 12
    // and scale 6, which leaves six digits on either side of the point, so 999999.999999 is the
    // largest value and a seventh decimal place is not kept.
    static const auto t =
        db::Table<Channel>("dv_ai_channel")
            .model()
            .col(&Channel::ProviderId, "provider_id", {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Channel::Name, "name", {.size = 80, .notNull = true, .index = true, .emit = kAlways})
            .col(&Channel::ModelPricing, "model_pricing", {.notNull = true, .emit = kAlways})
            .col(&Channel::Priority, "priority", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Channel::Weight, "weight", {.type = Type::Int, .notNull = true, .def = "1", .emit = kAlways})
            .col(&Channel::ProxyId, "proxy_id", {.type = Type::Id})
            .col(&Channel::Rpm, "rpm", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Channel::Tpm, "tpm", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Channel::CostMultiplier, "cost_multiplier",
                 {.type = Type::Decimal, .precision = 12, .scale = 6, .notNull = true, .def = "1", .emit = kAlways})
            .col(&Channel::Status, "status", {.type = Type::SmallInt, .notNull = true, .def = "1", .emit = kAlways})
            .col(&Channel::Remark, "remark", {.size = 255, .emit = kAlways});
    return t;
}

// model_pricing is declared NOT NULL without a default, so this hook supplies the empty list. It
// changes the record in memory, which means the caller's object holds "[]" afterwards too.
void Channel::beforeCreate() {
    // The trimmed text is only tested, never stored: three spaces become "[]", while a list with
    // spaces around it keeps them.
    if (toolkit::trimSpace(ModelPricing).empty()) ModelPricing = "[]";
}

// An account must name its channel, since channel_id is required here; on AccessToken the same
// column is nullable.
const db::Table<ChannelAccount>& ChannelAccount::table() {
    // The empty value of models is the text "{}", while Channel uses "[]" for its pricing, so code
    // that reads both cannot test for one common empty text. api_key has a wide limit of 4096 and
    // may be null.
    static const auto t =
        db::Table<ChannelAccount>("dv_ai_channel_account")
            .model()
            .col(&ChannelAccount::ChannelId, "channel_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&ChannelAccount::Name, "name", {.size = 80, .notNull = true, .index = true, .emit = kAlways})
            .col(&ChannelAccount::ApiKey, "api_key", {.size = 4096, .emit = kAlways})
            .col(&ChannelAccount::Models, "models", {.size = 1000, .notNull = true, .def = "{}", .emit = kAlways})
            .col(&ChannelAccount::Status, "status",
                 {.type = Type::SmallInt, .notNull = true, .def = "1", .emit = kAlways})
            .col(&ChannelAccount::Remark, "remark", {.size = 255, .emit = kAlways});
    return t;
}

// Host and port have to be supplied, as both are required and have no column default. The scheme
// falls back to "http" in the database, and username and password may be null for a proxy that
// needs no login.
const db::Table<Proxy>& Proxy::table() {
    static const auto t =
        db::Table<Proxy>("dv_ai_proxy")
            .model()
            .col(&Proxy::Name, "name", {.size = 80, .notNull = true, .index = true, .emit = kAlways})
            .col(&Proxy::Scheme, "scheme", {.size = 20, .notNull = true, .def = "http", .emit = kAlways})
            .col(&Proxy::Host, "host", {.size = 120, .notNull = true, .emit = kAlways})
            .col(&Proxy::Port, "port", {.type = Type::Int, .notNull = true, .emit = kAlways})
            .col(&Proxy::Username, "username", {.size = 120, .emit = kAlways})
            .col(&Proxy::Password, "password", {.size = 2048, .emit = kAlways})
            .col(&Proxy::Region, "region", {.size = 80, .emit = kAlways})
            .col(&Proxy::Status, "status", {.type = Type::SmallInt, .notNull = true, .def = "1", .emit = kAlways})
            .col(&Proxy::Remark, "remark", {.size = 255, .emit = kAlways});
    return t;
}

// Quota and usage are each held twice, as a decimal amount and as a whole number of millionths.
// Scale 6 reaches down to 0.000001, exactly one such unit, so 2.5 can stand as 2500000 without
// rounding. The whole-number columns are marked Emit::Never, like the token itself, so they are
// stored but left out of the JSON.
const db::Table<AccessToken>& AccessToken::table() {
    // Shared options for the running totals and the time columns. The micro columns spell theirs
    // out because they need Emit::Never. The default is passed as a pointer, so it should be a
    // string literal, which lives as long as the program.
    auto bigint = [](const char* def = "0") {
        return db::Col{.type = Type::BigInt, .notNull = true, .def = def, .emit = kAlways};
    };
    // The totals are BigInt because they grow over the whole life of a key. TagIds has no column:
    // the links are rows of AccessTokenTagRelation, and the field appears as "tagIds" in the JSON
    // only when it is not empty. updated_at and deleted_at come from .model(), so their indexes
    // can only be added by name here; last_used_at gets its index the same way because the shared
    // bigint options set none.
    static const auto t =
        db::Table<AccessToken>("dv_ai_access_token")
            .model()
            .col(&AccessToken::ChannelId, "channel_id", {.type = Type::Id, .index = true})
            .col(&AccessToken::Name, "name", {.size = 80, .notNull = true, .index = true, .emit = kAlways})
            .col(&AccessToken::Token, "token", {.size = 500, .notNull = true, .unique = true, .emit = Emit::Never})
            .col(&AccessToken::Models, "models", {.size = 1000, .emit = kAlways})
            .col(&AccessToken::IpRule, "ip_rule", {.emit = kAlways})
            .col(&AccessToken::RateLimitRule, "rate_limit_rule", {.emit = kAlways})
            .col(&AccessToken::Rpm, "rpm", {.type = Type::Int, .notNull = true, .def = "60", .emit = kAlways})
            .col(&AccessToken::Tpm, "tpm", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&AccessToken::QuotaAmount, "quota_amount",
                 {.type = Type::Decimal, .precision = 18, .scale = 6, .notNull = true, .def = "0", .emit = kAlways})
            .col(&AccessToken::UsedAmount, "used_amount",
                 {.type = Type::Decimal, .precision = 18, .scale = 6, .notNull = true, .def = "0", .emit = kAlways})
            .col(&AccessToken::QuotaMicroUsd, "quota_micro_usd",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = Emit::Never})
            .col(&AccessToken::UsedMicroUsd, "used_micro_usd",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = Emit::Never})
            .col(&AccessToken::SuccessCount, "success_count", bigint())
            .col(&AccessToken::FailureCount, "failure_count", bigint())
            .col(&AccessToken::PromptTokensTotal, "prompt_tokens_total", bigint())
            .col(&AccessToken::CompletionTokensTotal, "completion_tokens_total", bigint())
            .col(&AccessToken::ReasoningTokensTotal, "reasoning_tokens_total", bigint())
            .col(&AccessToken::CacheReadTokensTotal, "cache_read_tokens_total", bigint())
            .col(&AccessToken::CacheWriteTokensTotal, "cache_write_tokens_total", bigint())
            .col(&AccessToken::LastUsedAt, "last_used_at", bigint())
            .col(&AccessToken::ExpireAt, "expire_at", bigint())
            .col(&AccessToken::Status, "status", {.type = Type::SmallInt, .notNull = true, .def = "1", .emit = kAlways})
            .col(&AccessToken::Remark, "remark", {.size = 255, .emit = kAlways})
            .jsonOnly(&AccessToken::TagIds, "tagIds", Emit::OmitEmpty, /*asIds*/ true)
            // The key index's periodic read of changed rows.
            .index("idx_dv_ai_access_token_updated_at", {"updated_at"})
            .index("idx_dv_ai_access_token_deleted_at", {"deleted_at"})
            .index("idx_dv_ai_access_token_last_used_at", {"last_used_at"});
    return t;
}

// Unlike Provider's code, the tag name uses the uniqueLive and ignoreCase options instead of plain
// unique, so code that checks for an existing name has to follow the same rule.
const db::Table<AccessTokenTag>& AccessTokenTag::table() {
    // The order column is called sort_order in the database but "sort" in JSON; the json option
    // sets the second name. Queries need the first and clients the second.
    static const auto t =
        db::Table<AccessTokenTag>("dv_ai_access_token_tag")
            .model()
            .col(&AccessTokenTag::Name, "name",
                 {.size = 30, .notNull = true, .index = true, .uniqueLive = true, .ignoreCase = true, .emit = kAlways})
            .col(&AccessTokenTag::Remark, "remark", {.size = 120, .emit = kAlways})
            .col(&AccessTokenTag::Sort, "sort_order",
                 {.type = Type::Int, .notNull = true, .def = "0", .json = "sort", .emit = kAlways});
    return t;
}

// A plain link table without .model(), so it has no id of its own and no deleted_at, and
// created_at has to be declared by hand.
const db::Table<AccessTokenTagRelation>& AccessTokenTagRelation::table() {
    // Both ids are marked as primary key and form it together. Key 5 may carry tags 2 and 3, but a
    // second row for key 5 and tag 2 is rejected. Each id is also indexed alone, which helps when
    // looking up the keys of one tag, since a combined key serves lookups by its leading column.
    static const auto t =
        db::Table<AccessTokenTagRelation>("dv_ai_access_token_tag_relation")
            .col(&AccessTokenTagRelation::AccessTokenId, "access_token_id",
                 {.type = Type::Id, .primaryKey = true, .index = true, .emit = kAlways})
            .col(&AccessTokenTagRelation::TagId, "tag_id",
                 {.type = Type::Id, .primaryKey = true, .index = true, .emit = kAlways})
            .col(&AccessTokenTagRelation::CreatedAt, "created_at", {.type = Type::BigInt, .notNull = true});
    return t;
}

// Every text column with a size here sets clip, an option the other tables do not use; a sized
// column added to the log should follow suit. The ids of the key, provider and channel are
// nullable and left out of the JSON at zero, so a call can be logged before any of them is known.
const db::Table<CallLog>& CallLog::table() {
    // Int is enough for the figures of a single call, whereas the totals on AccessToken need
    // BigInt. status_code borrows the same options although it is not a count.
    auto count = [] { return db::Col{.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways}; };
    // Costs keep eight decimal places, two more than the amounts on a key. A cost of 0.0000004
    // therefore survives in the decimal column, although it is less than one unit of the micro
    // column beside it. cost_multiplier has the same precision and scale as on Channel, so a
    // channel's value fits unchanged. In the combined index the order matters: key and success are
    // matched by equality and come first, and created_at last can then serve the time range.
    static const auto t =
        db::Table<CallLog>("dv_ai_call_log")
            .model()
            .col(&CallLog::RequestId, "request_id", {.size = 80, .clip = true, .notNull = true, .index = true, .emit = kAlways})
            .col(&CallLog::AccessTokenId, "access_token_id", {.type = Type::Id, .index = true})
            .col(&CallLog::ProviderId, "provider_id", {.type = Type::Id, .index = true})
            .col(&CallLog::ChannelId, "channel_id", {.type = Type::Id, .index = true})
            .col(&CallLog::Model, "model", {.size = 120, .clip = true, .index = true, .emit = kAlways})
            .col(&CallLog::Path, "path", {.size = 255, .clip = true, .emit = kAlways})
            .col(&CallLog::Method, "method", {.size = 20, .clip = true, .emit = kAlways})
            .col(&CallLog::ClientIp, "client_ip", {.size = 80, .clip = true, .index = true, .emit = kAlways})
            .col(&CallLog::StatusCode, "status_code", count())
            .col(&CallLog::PromptTokens, "prompt_tokens", count())
            .col(&CallLog::CompletionTokens, "completion_tokens", count())
            .col(&CallLog::ReasoningTokens, "reasoning_tokens", count())
            .col(&CallLog::CacheReadTokens, "cache_read_tokens", count())
            .col(&CallLog::CacheWriteTokens, "cache_write_tokens", count())
            .col(&CallLog::InputImages, "input_images", count())
            .col(&CallLog::OutputImages, "output_images", count())
            .col(&CallLog::InputImageTokens, "input_image_tokens", count())
            .col(&CallLog::OutputImageTokens, "output_image_tokens", count())
            .col(&CallLog::TotalTokens, "total_tokens", count())
            .col(&CallLog::PricingModel, "pricing_model", {.size = 160, .clip = true, .emit = kAlways})
            .col(&CallLog::PricingSnapshot, "pricing_snapshot", {.emit = kAlways})
            .col(&CallLog::StandardCost, "standard_cost",
                 {.type = Type::Decimal, .precision = 24, .scale = 8, .notNull = true, .def = "0", .emit = kAlways})
            .col(&CallLog::Cost, "cost",
                 {.type = Type::Decimal, .precision = 24, .scale = 8, .notNull = true, .def = "0", .emit = kAlways})
            .col(&CallLog::StandardCostMicroUsd, "standard_cost_micro_usd",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&CallLog::CostMicroUsd, "cost_micro_usd",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&CallLog::CostMultiplier, "cost_multiplier",
                 {.type = Type::Decimal, .precision = 12, .scale = 6, .notNull = true, .def = "1", .emit = kAlways})
            .col(&CallLog::LatencyMs, "latency_ms", {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&CallLog::Success, "success",
                 {.type = Type::SmallInt, .notNull = true, .def = "1", .index = true, .emit = kAlways})
            .col(&CallLog::ErrorMessage, "error_message", {.size = 1000, .clip = true, .emit = kAlways})
            // The spend-window sum of a key reads its successful calls of the
            // last seven days.
            .index("idx_dv_ai_call_log_token_success_created", {"access_token_id", "success", "created_at"});
    return t;
}

// A table has to be listed here to reach the migration; defining table() alone does not register
// it.
void registerAITables() {
    db::registerTable<Provider>();
    db::registerTable<Channel>();
    db::registerTable<ChannelAccount>();
    db::registerTable<Proxy>();
    db::registerTable<AccessToken>();
    db::registerTable<AccessTokenTag>();
    db::registerTable<AccessTokenTagRelation>();
    db::registerTable<CallLog>();
}

}  // namespace dv::ai
