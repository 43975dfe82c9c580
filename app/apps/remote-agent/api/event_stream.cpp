#include "app/apps/remote-agent/api/event_stream.h"

#include <string>

namespace dv::remoteagent {

void setEventStreamHeaders(http::Context& ctx) {
    ctx.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.setHeader("Connection", "keep-alive");
    ctx.setHeader("X-Accel-Buffering", "no");
}

void appendSseFrame(std::string& out, std::string_view event, std::string_view json) {
    out += "event: ";
    out += event;
    out += "\ndata: ";
    out += json;
    out += "\n\n";
}

std::string sseFrame(std::string_view event, std::string_view json) {
    std::string frame;
    frame.reserve(event.size() + json.size() + 16);
    appendSseFrame(frame, event, json);
    return frame;
}

std::string sseEvent(std::string_view event, const nlohmann::ordered_json& value) {
    // Agent output is not always valid UTF-8; a stream must not fail on it.
    return sseFrame(event, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace dv::remoteagent
