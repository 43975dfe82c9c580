/*
 * Cuts a byte stream into lines and gathers their fields into events. feed() passes each finished
 * line to line(), keeping an unfinished one in partial_ for the next piece; a blank line makes
 * dispatch() emit the event. finish() must be called once the body ends, to flush what is left.
 */
#include "llm/sse.h"

namespace dv::llm {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (skipLF_) {
            skipLF_ = false;
            if (c == '\n') {
                start = i + 1;
                continue;
            }
        }
        if (c != '\n' && c != '\r') continue;
        if (partial_.empty()) {
            line(bytes.substr(start, i - start), out);
        } else {
            partial_.append(bytes.substr(start, i - start));
            line(partial_, out);
            partial_.clear();
        }
        // A "\r" ends the line at once, and a "\n" right after it is skipped, even in the next
        // piece. Otherwise "\r\n" would add a blank line and split the event.
        skipLF_ = c == '\r';
        start = i + 1;
    }
    partial_.append(bytes.substr(start));
    return out;
}

std::vector<SseEvent> SseParser::finish() {
    std::vector<SseEvent> out;
    if (!partial_.empty()) {
        std::string last;
        last.swap(partial_);
        line(last, out);
    }
    dispatch(out);
    return out;
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
    if (l.empty()) {
        dispatch(out);
        return;
    }
    if (l.front() == ':') return;  // comment, e.g. keep-alive
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (hasData_) data_ += '\n';
        data_.append(value);
        hasData_ = true;
    } else if (field == "event") {
        event_.assign(value);
    }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
    // An event name without data emits nothing and is forgotten.
    if (hasData_) out.push_back({std::move(event_), std::move(data_)});
    event_.clear();
    data_.clear();
    hasData_ = false;
}

}  // namespace dv::llm
