#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace dv::llm {

struct SseEvent {
    std::string event;  // empty when the stream named none
    std::string data;   // data lines joined by "\n"
};

// Incremental server-sent-events parser: feed it the body as it arrives, in
// pieces cut anywhere (inside a line, between "\r" and "\n"); it returns the
// events completed by each piece.
class SseParser {
public:
    std::vector<SseEvent> feed(std::string_view bytes);
    // The end of the body completes an event that lacked its blank line.
    std::vector<SseEvent> finish();

private:
    void line(std::string_view l, std::vector<SseEvent>& out);
    void dispatch(std::vector<SseEvent>& out);

    std::string partial_;
    bool skipLF_ = false;
    std::string event_;
    std::string data_;
    bool hasData_ = false;
};

}  // namespace dv::llm
