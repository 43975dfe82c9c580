#include "app/sys/service/store.h"

#include <charconv>
#include <mutex>

#include "core/error.h"

namespace dv::sys::store {

int64_t Row::i64(size_t i) const {
    const Value& v = cols.at(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (*s == "t" || *s == "true") return 1;
        if (*s == "f" || *s == "false") return 0;
        int64_t out = 0;
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

std::string Row::text(size_t i) const {
    const Value& v = cols.at(i);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return "";
}

namespace {
std::mutex mu;
std::shared_ptr<Database> current;
}  // namespace

std::shared_ptr<Database> get() {
    std::lock_guard lock(mu);
    if (!current) throw Error("database is not open");
    return current;
}

void set(std::shared_ptr<Database> db) {
    std::lock_guard lock(mu);
    current = std::move(db);
}

std::string inList(size_t n) {
    if (n == 0) return "(NULL)";
    std::string s = "(";
    for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
    return s + ")";
}

}  // namespace dv::sys::store
