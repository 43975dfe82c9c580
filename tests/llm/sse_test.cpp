/*
 * Checks that the event parser gives the same events however the bytes are cut, by feeding one
 * body in several piece sizes against a fixed list, and that a line end split between two feeds is
 * read as one.
 */
#include <gtest/gtest.h>

#include "llm/sse.h"

using dv::llm::SseEvent;
using dv::llm::SseParser;

namespace {

std::vector<std::string> feedIn(const std::string& body, size_t piece) {
    SseParser p;
    std::vector<std::string> out;
    auto take = [&](std::vector<SseEvent> events) {
        for (auto& e : events) out.push_back(e.event + "|" + e.data);
    };
    for (size_t off = 0; off < body.size(); off += piece) take(p.feed(std::string_view(body).substr(off, piece)));
    // The body's last event has no blank line after it, so only the end of input can complete it.
    take(p.finish());
    return out;
}

}  // namespace

TEST(SseParser, EventsSurviveAnyCut) {
    const std::string body =
        ": keep-alive\r\n\r\n"
        "event: message_start\r\ndata: {\"a\":1}\r\n\r\n"
        "data: line one\ndata: line two\n\n"
        "data:no-space\r\r"
        "id: 7\nretry: 10\ndata: [DONE]\n\n"
        "event: ignored-without-data\n\n"
        "data: tail without blank line";
    const std::vector<std::string> want = {
        "message_start|{\"a\":1}", "|line one\nline two", "|no-space", "|[DONE]", "|tail without blank line"};
    for (size_t piece : {body.size(), size_t(1), size_t(2), size_t(3), size_t(5), size_t(13)})
        EXPECT_EQ(feedIn(body, piece), want) << "pieces of " << piece;
}

TEST(SseParser, CarriageReturnAtTheEndOfAPiece) {
    SseParser p;
    EXPECT_TRUE(p.feed("data: a\r").empty());
    // The first \n belongs to the \r already fed; the blank line that closes the event is the \r\n
    // after it.
    auto events = p.feed("\n\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "a");
    EXPECT_TRUE(p.finish().empty());
}
