#pragma once
// A project's push channels over the ORM on the global database handle.
// Lookups read live rows only; a save replaces the project's channels while
// it holds the project's row, so that two saves, or a save and the project's
// deletion, never interleave.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/apps/code-review/model/review_models.h"

namespace dv::review {

class PushChannelRepository {
public:
    // The project's channels, oldest first; those saved together in the
    // order they were given.
    std::vector<PushChannel> List(int64_t projectId);
    // The same, enabled ones only.
    std::vector<PushChannel> ListEnabled(int64_t projectId);
    // The project's channel with the ID; none when it names no live channel
    // of this project.
    std::optional<PushChannel> Find(int64_t projectId, int64_t id);

    // The channels' sealed configurations by ID.
    using StoredConfigs = std::map<int64_t, std::string>;
    // In one transaction: the live project is locked (db::RecordNotFound
    // when there is none), its channels are read and removed, and the rows
    // `build` makes from their configurations are inserted in its order,
    // each with a fresh ID and the current time. What `build` throws rolls
    // it all back.
    void Replace(int64_t projectId, const std::function<std::vector<PushChannel>(const StoredConfigs&)>& build);
};

}  // namespace dv::review
