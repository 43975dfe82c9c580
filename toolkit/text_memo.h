#pragma once
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dv {

// A thread-safe memo of a pure function of a text (a rule parsed from the
// JSON stored with a record), so that a hot path does not parse the same
// text on every request. At most `capacity` texts are held; when full it
// starts over, which keeps memory bounded whatever texts come.
template <class V>
class TextMemo {
public:
    explicit TextMemo(size_t capacity = 1024) : capacity_(capacity == 0 ? 1 : capacity) {}

    V get(std::string_view text, const std::function<V(std::string_view)>& make) {
        {
            std::shared_lock lock(mu_);
            if (auto it = values_.find(text); it != values_.end()) return it->second;
        }
        V value = make(text);
        std::unique_lock lock(mu_);
        if (values_.size() >= capacity_) values_.clear();
        values_.emplace(std::string(text), value);
        return value;
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    size_t capacity_;
    std::shared_mutex mu_;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> values_;
};

}  // namespace dv
