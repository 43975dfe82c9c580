#pragma once
// Server-sent events of the remote agent's two streams: named events, each
// flushed at once, and the ": keepalive" comment.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http/context.h"

namespace dv::remoteagent {

// "text/event-stream; charset=utf-8", no caching, no proxy buffering.
void setEventStreamHeaders(http::Context& ctx);
// "event: <name>\ndata: <compact JSON>\n\n", members in the order the value
// was written.
std::string sseEvent(std::string_view event, const nlohmann::ordered_json& value);
// One such frame around JSON that is already compact.
std::string sseFrame(std::string_view event, std::string_view json);
// The same frame appended to `out`.
void appendSseFrame(std::string& out, std::string_view event, std::string_view json);
// The bytes of that frame around `jsonSize` bytes of JSON.
std::size_t sseFrameSize(std::string_view event, std::size_t jsonSize);

}  // namespace dv::remoteagent
