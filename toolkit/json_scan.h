#pragma once
// A strict reader of JSON text for hot paths that would otherwise build a
// tree only to read a few members of it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::toolkit {

// Reads a JSON document from its text without building its tree: a strict
// reader that accepts no text json::parse refuses and gives the events of
// nlohmann's SAX parser with the same values. A reader names the containers it reads (`open`) and
// the members in them (`member`), takes the values it needs (`text`,
// `scalar`, `tree`, `close`) and passes over everything else; any hook may
// give up (false), and the caller then decodes the tree. A member read
// twice gives up too: the tree keeps the last, which the readers would
// have to replay.
class AnswerScan {
public:
    static constexpr int kSkip = -1;  // a container passed over whole
    static constexpr int kTree = -2;  // a container built alone for `tree`
    static constexpr int kStop = -3;  // give up
    static constexpr int kRoot = -4;  // the kind of the frame under the top value
    // A member whose value the hooks see, without the check for a second
    // one: for a reader that gives up wherever keeping the last would differ.
    static constexpr int kUnchecked = 32;

    struct Frame {
        int kind;
        bool object;
        int member = -1;       // the member being read, or -1
        uint32_t seen = 0;     // members read so far, by bit
        size_t index = 0;      // elements of an array so far
    };

    virtual ~AnswerScan() = default;
    // Runs the parse; true when every hook went through and no container
    // opened deeper than `maxDepth`.
    bool scan(std::string_view text, size_t maxDepth = SIZE_MAX);

    // The events of nlohmann's SAX parser, strings as views of the text.
    bool null() { return treeDepth_ > 0 ? builder_->null() : scalarEvent(nlohmann::json(nullptr)); }
    bool boolean(bool v) { return treeDepth_ > 0 ? builder_->boolean(v) : scalarEvent(nlohmann::json(v)); }
    bool number_integer(int64_t v) {
        return treeDepth_ > 0 ? builder_->number_integer(v) : scalarEvent(nlohmann::json(v));
    }
    bool number_unsigned(uint64_t v) {
        return treeDepth_ > 0 ? builder_->number_unsigned(v) : scalarEvent(nlohmann::json(v));
    }
    bool number_float(double v, const std::string& s) {
        return treeDepth_ > 0 ? builder_->number_float(v, s) : scalarEvent(nlohmann::json(v));
    }
    bool string(std::string_view v);
    bool start_object(size_t) { return openEvent(true); }
    bool key(std::string_view name);
    bool end_object() { return closeEvent(true); }
    bool start_array(size_t) { return openEvent(false); }
    bool end_array() { return closeEvent(false); }

protected:
    // The kind of a container opening as the current member or element of
    // `at` (a kind of the reader's, >= 0, or kSkip, kTree, kStop).
    virtual int open(const Frame& at, bool object) = 0;
    // The member's number (0..31, or kUnchecked) in a container of `kind`, or -1 to pass it over.
    virtual int member(int kind, std::string_view name) = 0;
    virtual bool text(const Frame& at, std::string& value) = 0;
    virtual bool scalar(const Frame& at, const nlohmann::json& value) = 0;
    virtual bool tree(const Frame& at, nlohmann::json& value) = 0;
    // A container of the reader's kind ends.
    virtual bool close(const Frame& frame) = 0;

private:
    bool number(std::string_view token, bool integer, bool negative, size_t digits);
    bool scalarEvent(const nlohmann::json& value);
    bool openEvent(bool object);
    bool closeEvent(bool object);
    bool wanted(const Frame& at) const { return at.kind >= 0 && (!at.object || at.member >= 0); }
    void next() {
        if (!frames_.back().object) ++frames_.back().index;
    }

    std::vector<Frame> frames_;
    std::string text_;  // the string handed to a hook, which may take it
    nlohmann::json tree_;
    std::optional<nlohmann::detail::json_sax_dom_parser<nlohmann::json>> builder_;
    size_t treeDepth_ = 0;
    size_t skipDepth_ = 0;
};

// The position of `name` in `names`, or -1.
inline int memberIndex(std::string_view name, std::initializer_list<std::string_view> names) {
    int i = 0;
    for (std::string_view n : names) {
        if (n == name) return i;
        ++i;
    }
    return -1;
}

}  // namespace dv::toolkit
