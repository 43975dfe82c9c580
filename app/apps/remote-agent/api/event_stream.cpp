/*
 * Builds server-sent event frames as text and sets the headers of the response that carries them.
 * sseEvent dumps a value to compact JSON, sseFrame sizes the string with sseFrameSize, and
 * appendSseFrame writes the bytes.
 */
#include "app/apps/remote-agent/api/event_stream.h"

#include <string>

namespace dv::remoteagent {

namespace {
constexpr std::string_view kEventLine = "event: ";
constexpr std::string_view kDataLine = "\ndata: ";
constexpr std::string_view kFrameEnd = "\n\n";
}  // namespace

void setEventStreamHeaders(http::Context& ctx) {
    ctx.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.setHeader("Connection", "keep-alive");
    ctx.setHeader("X-Accel-Buffering", "no");
}

// Neither text may hold a raw newline, since it would end its line inside the frame.
void appendSseFrame(std::string& out, std::string_view event, std::string_view json) {
    out += kEventLine;
    out += event;
    out += kDataLine;
    out += json;
    out += kFrameEnd;
}

// Event "done" around 2 bytes of JSON gives 7 + 4 + 7 + 2 + 2 = 22.
std::size_t sseFrameSize(std::string_view event, std::size_t jsonSize) {
    return kEventLine.size() + event.size() + kDataLine.size() + jsonSize + kFrameEnd.size();
}

std::string sseFrame(std::string_view event, std::string_view json) {
    std::string frame;
    frame.reserve(sseFrameSize(event, json.size()));
    appendSseFrame(frame, event, json);
    return frame;
}

std::string sseEvent(std::string_view event, const nlohmann::ordered_json& value) {
    // Agent output is not always valid UTF-8; a stream must not fail on it.
    return sseFrame(event, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace dv::remoteagent
