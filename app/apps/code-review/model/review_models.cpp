/*
 * Maps the code review's records to database tables and to JSON. Each table() builds its db::Table
 * once, in a function-local static, and ties struct members to column names, SQL options and an
 * emit rule; registerReviewTables then hands the record types to the migration. One declaration
 * thus serves both storage and answers, so changing a column name or an emit rule here changes
 * what is stored or what clients see. Channels are answered through PushChannelView and
 * PushChannelList, which have hand-written converters, while the PushChannel record keeps its
 * config sealed.
 */
#include "app/apps/code-review/model/review_models.h"
// Column options are written with designated initialisers that leave most
// members at their defaults; that is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "core/api/json.h"
#include "core/db/migrate.h"

namespace dv::review {

using db::Emit;
using db::Type;

namespace {
// Review records answer with every field, zero or not (the pages read
// switches and counters that are often false or 0).
constexpr Emit kAlways = Emit::Always;
}  // namespace

void to_json(nlohmann::ordered_json& j, const PushChannelView& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = std::to_string(v.id);
    j["projectId"] = std::to_string(v.projectId);
    j["type"] = v.type;
    j["name"] = v.name;
    j["enabled"] = v.enabled;
    j["config"] = v.config;
    j["secretConfigured"] = v.secretConfigured;
}

void to_json(nlohmann::ordered_json& j, const PushChannelList& l) {
    j = nlohmann::ordered_json::array();
    for (const auto& v : l.items) j.push_back(v);
}

void to_json(nlohmann::json& j, const PushChannelView& v) { api::plainJson(j, v); }
void to_json(nlohmann::json& j, const PushChannelList& l) { api::plainJson(j, l); }

void from_json(const nlohmann::json&, PushChannelList&) {}

// webhook_key is unique and not null, so a project needs a key of its own before it is inserted; a
// second row with the same key is refused. The two sealed columns are marked Emit::Never, which
// keeps them out of answers that embed a whole Project. webhook_secret must hold the sealed form,
// which is longer than the plain secret because of its prefix and the cipher's additions, so 1000
// is not the room left for the plain text.
const db::Table<Project>& Project::table() {
    // The def values belong to the database columns and do not initialise the struct: a fresh
    // Project has Status 0 and an empty Provider, while the columns default to 1 and "github".
    // PushChannels is JSON only, so loading a row does not fill it and whoever answers with a
    // project has to set it.
    static const auto t =
        db::Table<Project>("dv_review_project")
            .model()
            .col(&Project::Name, "name", {.size = 100, .notNull = true, .index = true, .emit = kAlways})
            .col(&Project::Provider, "provider", {.size = 20, .notNull = true, .def = "github", .emit = kAlways})
            .col(&Project::RepositoryURL, "repository_url", {.size = 1000, .notNull = true, .emit = kAlways})
            .col(&Project::DefaultBranch, "default_branch",
                 {.size = 200, .notNull = true, .def = "main", .emit = kAlways})
            .col(&Project::WebhookKey, "webhook_key", {.size = 80, .notNull = true, .unique = true, .emit = kAlways})
            .col(&Project::WebhookSecret, "webhook_secret", {.size = 1000, .notNull = true, .emit = Emit::Never})
            .col(&Project::RepositoryToken, "repository_token", {.emit = Emit::Never})
            .col(&Project::AccessTokenID, "access_token_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Project::Model, "model", {.size = 200, .notNull = true, .emit = kAlways})
            .col(&Project::ReviewPrompt, "review_prompt", {.emit = kAlways})
            .col(&Project::BranchPattern, "branch_pattern", {.size = 500, .emit = kAlways})
            .col(&Project::IgnorePatterns, "ignore_patterns", {.emit = kAlways})
            .col(&Project::PushEnabled, "push_enabled", {.notNull = true, .def = "true", .emit = kAlways})
            .col(&Project::PullRequestEnabled, "pull_request_enabled",
                 {.notNull = true, .def = "true", .emit = kAlways})
            .col(&Project::Status, "status",
                 {.type = Type::SmallInt, .notNull = true, .def = "1", .index = true, .emit = kAlways})
            .col(&Project::Remark, "remark", {.size = 500, .emit = kAlways})
            .jsonOnly(&Project::PushChannels, "pushChannels");
    return t;
}

// The unique pair of project_id and event_key allows one task per event and project. With (1, "a")
// stored, a second (1, "a") is refused by the database even when two requests arrive together,
// while (2, "a") is accepted. Whatever builds EventKey must therefore give the same text for a
// repeated event and keep it within 255 characters.
const db::Table<Task>& Task::table() {
    // The SHA columns take 64 characters, enough for a hex SHA-256; a SHA-1 needs 40. The counters
    // and both times are not null and default to 0, so 0 stands for a value not yet set and
    // readers need no null case.
    static const auto t =
        db::Table<Task>("dv_review_task")
            .model()
            .col(&Task::ProjectID, "project_id", {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Task::EventKey, "event_key", {.size = 255, .notNull = true, .emit = kAlways})
            .col(&Task::EventType, "event_type", {.size = 30, .notNull = true, .index = true, .emit = kAlways})
            .col(&Task::Provider, "provider", {.size = 20, .notNull = true, .emit = kAlways})
            .col(&Task::RepositoryName, "repository_name", {.size = 300, .emit = kAlways})
            .col(&Task::RepositoryURL, "repository_url", {.size = 1000, .emit = kAlways})
            .col(&Task::Ref, "ref", {.size = 500, .emit = kAlways})
            .col(&Task::BaseSHA, "base_sha", {.size = 64, .emit = kAlways})
            .col(&Task::HeadSHA, "head_sha", {.size = 64, .notNull = true, .index = true, .emit = kAlways})
            .col(&Task::Author, "author", {.size = 200, .emit = kAlways})
            .col(&Task::Title, "title", {.size = 500, .emit = kAlways})
            .col(&Task::Status, "status", {.size = 20, .notNull = true, .index = true, .emit = kAlways})
            .col(&Task::Attempt, "attempt", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Task::ChangedFiles, "changed_files", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Task::Additions, "additions", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Task::Deletions, "deletions", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Task::RiskLevel, "risk_level", {.size = 20, .emit = kAlways})
            .col(&Task::Summary, "summary", {.emit = kAlways})
            .col(&Task::Report, "report", {.emit = kAlways})
            .col(&Task::Findings, "findings", {.emit = kAlways})
            .col(&Task::DiffTruncated, "diff_truncated", {.notNull = true, .def = "false", .emit = kAlways})
            .col(&Task::ErrorMessage, "error_message", {.emit = kAlways})
            .col(&Task::StartedAt, "started_at", {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Task::FinishedAt, "finished_at", {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .index("uk_review_event", {"project_id", "event_key"}, true)
            // The intake's look-up of a change already under review: without
            // it SQLite walks every task of the project on each webhook.
            .index("idx_dv_review_task_project_head", {"project_id", "head_sha"});
    return t;
}

// Only plain indexes are declared here, so a project may have several channels, even of the same
// type or name. config has no size and is marked Emit::Never: its values reach a client only after
// being opened and copied into a PushChannelView.
const db::Table<PushChannel>& PushChannel::table() {
    static const auto t =
        db::Table<PushChannel>("dv_review_push_channel")
            .model()
            .col(&PushChannel::ProjectID, "project_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&PushChannel::Type, "type", {.size = 40, .notNull = true, .index = true, .emit = kAlways})
            .col(&PushChannel::Name, "name", {.size = 100, .notNull = true, .emit = kAlways})
            .col(&PushChannel::Enabled, "enabled", {.notNull = true, .def = "true", .index = true, .emit = kAlways})
            .col(&PushChannel::Config, "config", {.notNull = true, .emit = Emit::Never});
    return t;
}

// A record type added to this model needs its own line here, or the migration does not learn of
// its table from this function.
void registerReviewTables() {
    db::registerTable<Project>();
    db::registerTable<Task>();
    db::registerTable<PushChannel>();
}

}  // namespace dv::review
