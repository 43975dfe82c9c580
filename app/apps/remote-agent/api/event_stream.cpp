#include "app/apps/remote-agent/api/event_stream.h"

#include <string>

namespace dv::remoteagent {

void setEventStreamHeaders(http::Context& ctx) {
    ctx.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.setHeader("Connection", "keep-alive");
    ctx.setHeader("X-Accel-Buffering", "no");
}

bool writeSSE(http::Context& ctx, std::string_view event, const nlohmann::json& value) {
    std::string frame = "event: ";
    frame += event;
    frame += "\ndata: ";
    // Agent output is not always valid UTF-8; a stream must not fail on it.
    frame += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    frame += "\n\n";
    return ctx.write(frame);
}

bool writeKeepalive(http::Context& ctx) { return ctx.write(": keepalive\n\n"); }

}  // namespace dv::remoteagent
