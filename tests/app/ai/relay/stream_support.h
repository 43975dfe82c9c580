/*
 * Feeds hand-made chunks to the stream writers at set times and makes their output comparable
 * between runs. A test builds chunks with the small factory functions, queues them with add() and
 * hands the source to a writer, which pulls them through next() until it gets Closed or cancels.
 * The resulting bytes go through stable() before they are compared with expected text or a golden
 * file.
 */
#pragma once
// Scripted chunk sources and frame helpers for the stream writer tests.
#include <chrono>
#include <deque>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_stream.h"
#include "support/golden.h"
#include "test_util.h"

namespace dv::test {

// Chunks due at fixed offsets from the first read; closes at `closeAt`
// (after the last chunk when zero).
class ScriptedSource : public ai::ChunkSource {
public:
    struct Item {
        std::chrono::milliseconds at{0};
        llm::StreamChunk chunk;
    };
    std::deque<Item> items;
    std::chrono::milliseconds closeAt{0};
    bool cancelled = false;

    // Sleeps in real time. With a chunk due at 500 ms, a first read that waits 200 ms sleeps all
    // of it and returns Timeout; a read at 400 ms sleeps the last 100 ms and delivers.
    llm::ChunkStream::Poll next(llm::StreamChunk& out, std::chrono::milliseconds wait) override {
        using Poll = llm::ChunkStream::Poll;
        auto now = std::chrono::steady_clock::now();
        // The clock starts here and not at construction, so the time a test spends on setup does
        // not shift the offsets.
        if (!started_) started_ = true, start_ = now;
        if (cancelled) return Poll::Closed;
        // Once the queue is empty the source closes at the later of closeAt and the last delivered
        // offset, so a small closeAt cannot cut off queued chunks.
        auto due = items.empty() ? start_ + std::max(closeAt, lastAt_) : start_ + items.front().at;
        if (due > now + wait) {
            std::this_thread::sleep_for(wait);
            return Poll::Timeout;
        }
        // A due time already past returns at once, so overdue chunks come back to back.
        std::this_thread::sleep_until(due);
        if (items.empty()) return Poll::Closed;
        out = items.front().chunk;
        lastAt_ = items.front().at;
        items.pop_front();
        return Poll::Chunk;
    }
    void cancel() override { cancelled = true; }

    // Add chunks in order of time: next() looks at the front item alone, so an early offset queued
    // behind a later one waits for it.
    ScriptedSource& add(llm::StreamChunk c, std::chrono::milliseconds at = std::chrono::milliseconds(0)) {
        items.push_back({at, std::move(c)});
        return *this;
    }

private:
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds lastAt_{0};
};

inline llm::StreamChunk textChunk(std::string t, llm::ChunkType type = llm::ChunkType::Text) {
    llm::StreamChunk c;
    c.type = type;
    c.text = std::move(t);
    return c;
}
inline llm::StreamChunk toolChunk(llm::ChunkType type, std::string id, std::string name, std::string input) {
    llm::StreamChunk c;
    c.type = type;
    c.toolCallId = std::move(id);
    c.toolName = std::move(name);
    c.toolInput = std::move(input);
    return c;
}
inline llm::StreamChunk finishChunk(std::string reason, llm::Usage usage = {}) {
    llm::StreamChunk c;
    c.type = llm::ChunkType::Finish;
    c.finishReason = std::move(reason);
    c.usage = usage;
    return c;
}
inline llm::StreamChunk errorChunk(std::string message) {
    llm::StreamChunk c;
    c.type = llm::ChunkType::Error;
    c.error = dv::Error(message);
    return c;
}

// Stream bytes with the clock, the message ID and made-up call IDs zeroed.
inline std::string stable(std::string bytes) {
    bytes = std::regex_replace(bytes, std::regex(R"("created":\d+)"), R"("created":0)");
    // Matches exactly 24 hex digits, so short scripted IDs such as call_a stay visible in the
    // output.
    bytes = std::regex_replace(bytes, std::regex(R"("call_[0-9a-f]{24}")"), R"("call_0")");
    return std::regex_replace(bytes, std::regex(R"("msg-\d+")"), R"("msg-0")");
}

// Compares with tests/app/ai/relay/golden/<name>; DORVEX_UPDATE_GOLDEN=1 rewrites it.
inline void expectGolden(const std::string& name, const std::string& actual) {
    expectGoldenFile(__FILE__, name, actual);
}

}  // namespace dv::test
