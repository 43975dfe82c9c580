/*
 * Parses cron expressions into bit masks, finds the next matching local time and runs jobs at
 * those times. A calendar field becomes a 64-bit mask with one bit per allowed value, while
 * "@every" stores only an interval. The search walks civil time from month down to minute and
 * converts to a real instant at the end. One scheduler thread sleeps until the earliest entry is
 * due and starts each due job on a thread of its own; the entries and flags are shared under one
 * mutex.
 */
#include "core/cron.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <sstream>

#include "core/error.h"
#include "toolkit/thread_name.h"

namespace dv::cron {

namespace {

// Bit 63 is free because the largest field value is 59. It records that a field was written as a
// star, which the day rule needs to know.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

// Names must be stored in lower case, since parseIntOrName lowers its input before comparing.
struct Bounds {
    unsigned min, max;
    std::vector<std::pair<std::string, unsigned>> names;
};

const Bounds kMinute{0, 59, {}};
const Bounds kHour{0, 23, {}};
const Bounds kDom{1, 31, {}};
const Bounds kMonth{1, 12, {{"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},
                            {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}}};
const Bounds kDow{0, 6, {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}}};

// Yields at least one element, even for empty text, so callers may index [0]. Empty pieces are
// kept: "1,,2" gives "1", "" and "2", and the empty one is later refused as a number.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return out;
        start = pos + 1;
    }
}

unsigned mustParseInt(const std::string& expr) {
    // Atoi syntax: optional sign, decimal digits.
    std::string_view digits = expr;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    long long value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars would itself take a minus sign, so the first character after the stripped sign
    // must be a digit; this refuses "--5".
    bool whole = !digits.empty() && ptr == digits.data() + digits.size() && std::isdigit(static_cast<unsigned char>(digits[0]));
    if (!whole || ec != std::errc())
        throw Error("failed to parse int from " + expr + ": strconv.Atoi: parsing \"" + expr + "\": " +
                    (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    if (negative && value != 0) throw Error("negative number (-" + std::to_string(value) + ") not allowed: " + expr);
    // The cap keeps the narrowing to unsigned exact and stops the i += step in bits from wrapping
    // round.
    if (value > 1000000) throw Error("failed to parse int from " + expr + ": value out of range");
    return static_cast<unsigned>(value);
}

// Names are tried first and without regard to case, so "MON" gives 1 in the weekday field;
// anything else must be a number.
unsigned parseIntOrName(const std::string& expr, const Bounds& b) {
    if (!b.names.empty()) {
        std::string low = expr;
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [name, v] : b.names)
            if (name == low) return v;
    }
    return mustParseInt(expr);
}

uint64_t bits(unsigned min, unsigned max, unsigned step) {
    // For 1 to 3 the left mask keeps bits 0-3 and the right one clears bit 0, leaving binary 1110.
    // With max at most 59 the shift stays below the 64-bit width.
    if (step == 1) return ~(~uint64_t{0} << (max + 1)) & (~uint64_t{0} << min);
    uint64_t out = 0;
    for (unsigned i = min; i <= max; i += step) out |= uint64_t{1} << i;
    return out;
}

// Reads one list item: a star, a value or a range, each with an optional step. In the minute field
// "5/15" runs from 5 to 59 and gives 5, 20, 35 and 50, while "1-10/3" gives 1, 4, 7 and 10.
uint64_t getRange(const std::string& expr, const Bounds& r) {
    auto rangeAndStep = split(expr, '/');
    auto lowAndHigh = split(rangeAndStep[0], '-');
    bool singleDigit = lowAndHigh.size() == 1;
    unsigned start, end, step;
    uint64_t extra = 0;
    if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
        start = r.min;
        end = r.max;
        extra = kStarBit;
    } else {
        start = parseIntOrName(lowAndHigh[0], r);
        switch (lowAndHigh.size()) {
            case 1: end = start; break;
            case 2: end = parseIntOrName(lowAndHigh[1], r); break;
            default: throw Error("too many hyphens: " + expr);
        }
    }
    switch (rangeAndStep.size()) {
        case 1: step = 1; break;
        case 2:
            step = mustParseInt(rangeAndStep[1]);
            if (singleDigit) end = r.max;  // "N/step" means "N-max/step"
            // A stepped star no longer means "every value": the day rule
            // treats "*/2" as a restriction.
            if (step > 1) extra = 0;
            break;
        default: throw Error("too many slashes: " + expr);
    }
    // These checks must come before bits, which shifts by the values unchecked and relies on them
    // lying within the field.
    if (start < r.min)
        throw Error("beginning of range (" + std::to_string(start) + ") below minimum (" + std::to_string(r.min) +
                    "): " + expr);
    if (end > r.max)
        throw Error("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(r.max) + "): " + expr);
    if (start > end)
        throw Error("beginning of range (" + std::to_string(start) + ") beyond end of range (" + std::to_string(end) +
                    "): " + expr);
    // A zero step would keep the loop in bits from ever advancing.
    if (step == 0) throw Error("step of range should be a positive number: " + expr);
    return bits(start, end, step) | extra;
}

// The list is the union of its items, so a plain star anywhere in it sets the star bit for the
// whole field.
uint64_t getField(const std::string& field, const Bounds& r) {
    uint64_t out = 0;
    for (const auto& expr : split(field, ',')) out |= getRange(expr, r);
    return out;
}

// Go duration syntax: a sequence of decimal numbers with optional fraction
// and a unit ("ns", "us", "µs", "ms", "s", "m", "h").
std::chrono::nanoseconds parseDuration(const std::string& text) {
    const std::string bad = "time: invalid duration \"" + text + "\"";
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) throw Error(bad);
    long double total = 0;
    // Each pass takes a number and its unit and adds them up: "1h30m" is 3600e9 plus 1800e9
    // nanoseconds. The sign read above applies to the whole sum.
    while (!s.empty()) {
        size_t k = 0;
        while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '.')) ++k;
        if (k == 0) throw Error(bad);
        std::string number(s.substr(0, k));
        if (number == "." || std::count(number.begin(), number.end(), '.') > 1) throw Error(bad);
        s.remove_prefix(k);
        size_t u = 0;
        while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
        std::string unit(s.substr(0, u));
        s.remove_prefix(u);
        long double scale;
        // The micro unit is accepted in plain ASCII and with either of the two Unicode characters
        // used for it.
        if (unit == "ns") scale = 1;
        else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") scale = 1e3;
        else if (unit == "ms") scale = 1e6;
        else if (unit == "s") scale = 1e9;
        else if (unit == "m") scale = 60e9;
        else if (unit == "h") scale = 3600e9;
        else if (unit.empty()) throw Error("time: missing unit in duration \"" + text + "\"");
        else throw Error("time: unknown unit \"" + unit + "\" in duration \"" + text + "\"");
        total += std::strtold(number.c_str(), nullptr) * scale;
    }
    // Checked before the cast, because converting a floating value outside the int64_t range is
    // undefined.
    if (total > 9.2e18L) throw Error(bad);
    auto ns = std::chrono::nanoseconds(static_cast<int64_t>(negative ? -total : total));
    return ns;
}

struct Civil {
    int year, month, day, hour, minute;  // month 1-12
    int wday;
};

// Calendar arithmetic in plain civil time: the fields are normalised as if
// they were UTC, so adding a day or an hour never depends on the zone.
Civil normalise(int year, int month, int day, int hour, int minute) {
    // timegm carries out-of-range fields over, so January 32 becomes February 1 and minute 60 the
    // next hour; gmtime_r then reads back the fields with the matching weekday.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    std::time_t t = timegm(&tm);
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

}  // namespace

Schedule Schedule::parse(std::string_view text) {
    std::string expr(text);
    if (expr.empty()) throw Error("empty cron expression");
    if (expr.rfind("TZ=", 0) == 0 || expr.rfind("CRON_TZ=", 0) == 0)
        throw Error("provided bad location " + expr.substr(expr.find('=') + 1, expr.find(' ') - expr.find('=') - 1) +
                    ": time zones other than the server's are not supported");
    Schedule s;
    if (expr[0] == '@') {
        // Descriptors go through the same field parser as written expressions, so their stars set
        // the star bit too.
        auto set = [&](const char* m, const char* h, const char* dom, const char* mon, const char* dow) {
            s.minute_ = getField(m, kMinute);
            s.hour_ = getField(h, kHour);
            s.dom_ = getField(dom, kDom);
            s.month_ = getField(mon, kMonth);
            s.dow_ = getField(dow, kDow);
        };
        if (expr == "@yearly" || expr == "@annually") set("0", "0", "1", "1", "*");
        else if (expr == "@monthly") set("0", "0", "1", "*", "*");
        else if (expr == "@weekly") set("0", "0", "*", "*", "0");
        else if (expr == "@daily" || expr == "@midnight") set("0", "0", "*", "*", "*");
        else if (expr == "@hourly") set("0", "*", "*", "*", "*");
        else if (expr.rfind("@every ", 0) == 0) {
            std::string d = expr.substr(7);
            std::chrono::nanoseconds every;
            try {
                every = parseDuration(d);
            } catch (const Error& e) {
                throw Error("failed to parse duration " + expr + ": " + e.what());
            }
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(every);
            // The cast drops fractions, so "1500ms" becomes one second. Anything shorter, negative
            // durations included, is raised to one second, which keeps every_ above zero; next
            // relies on that to recognise an interval schedule.
            s.every_ = secs < std::chrono::seconds(1) ? std::chrono::seconds(1) : secs;
            return s;
        } else {
            throw Error("unrecognized descriptor: " + expr);
        }
    } else {
        std::istringstream in(expr);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        if (fields.size() != 5) {
            std::string list;
            for (size_t i = 0; i < fields.size(); ++i) list += (i ? " " : "") + fields[i];
            throw Error("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": [" + list + "]");
        }
        s.minute_ = getField(fields[0], kMinute);
        s.hour_ = getField(fields[1], kHour);
        s.dom_ = getField(fields[2], kDom);
        s.month_ = getField(fields[3], kMonth);
        s.dow_ = getField(fields[4], kDow);
    }
    // Kept as flags after all fields are parsed; a stepped star has already lost its bit and
    // counts as a restriction.
    s.domStar_ = (s.dom_ & kStarBit) != 0;
    s.dowStar_ = (s.dow_ & kStarBit) != 0;
    return s;
}

Clock::time_point Schedule::next(Clock::time_point t) const {
    using namespace std::chrono;
    // Fractions of a second are dropped first: from 10.7 s, an interval of 5 s leads to 15 s.
    if (every_.count() > 0) {
        auto whole = floor<seconds>(t);
        return whole + every_;
    }
    // Start at the next whole minute after t.
    auto whole = floor<seconds>(t);
    std::time_t secs = Clock::to_time_t(whole);
    std::tm lt{};
    localtime_r(&secs, &lt);
    Civil c = normalise(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min + 1);
    const int yearLimit = c.year + 5;

    // With both day fields restricted, either may match: "0 0 13 * 5" fires on each 13th and on
    // each Friday. If one is a star, its mask accepts every day, so requiring both leaves the
    // other in charge.
    auto dayMatches = [&](const Civil& x) {
        bool domMatch = (dom_ >> x.day) & 1;
        bool dowMatch = (dow_ >> x.wday) & 1;
        if (domStar_ || dowStar_) return domMatch && dowMatch;
        return domMatch || dowMatch;
    };
    for (;;) {
    wrap:
        // The epoch value means "no such time". The limit ends the search for dates that do not
        // exist, such as "0 0 30 2 *".
        if (c.year > yearLimit) return Clock::time_point{};
        // Moving a larger field forward resets the smaller ones to their start, so no earlier
        // match is skipped. When a field rolls over, the larger one has changed and must be
        // checked again from the top. For "30 9 1 * *" on January 15, the days advance to February
        // 1 at 00:00, then the hour to 9 and the minute to 30.
        while (!((month_ >> c.month) & 1)) {
            c = normalise(c.year, c.month + 1, 1, 0, 0);
            if (c.month == 1) goto wrap;
        }
        while (!dayMatches(c)) {
            c = normalise(c.year, c.month, c.day + 1, 0, 0);
            if (c.day == 1) goto wrap;
        }
        while (!((hour_ >> c.hour) & 1)) {
            c = normalise(c.year, c.month, c.day, c.hour + 1, 0);
            if (c.hour == 0) goto wrap;
        }
        while (!((minute_ >> c.minute) & 1)) {
            c = normalise(c.year, c.month, c.day, c.hour, c.minute + 1);
            if (c.minute == 0) goto wrap;
        }
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        // Lets mktime work out whether daylight saving applies at that local time.
        tm.tm_isdst = -1;
        std::time_t at = std::mktime(&tm);
        auto result = Clock::from_time_t(at);
        if (result > t) return result;
        // A local time that the zone skips or repeats can land at or before
        // t; look on from the following minute.
        c = normalise(c.year, c.month, c.day, c.hour, c.minute + 1);
    }
}

// Joins the scheduler thread, which uses this object's members; jobs already started are detached
// and not waited for.
Scheduler::~Scheduler() { stop(); }

void Scheduler::addJob(std::string_view expr, std::function<void()> job) {
    // Parsed before the lock is taken, so a bad expression throws without touching the entries.
    Schedule schedule = Schedule::parse(expr);
    std::lock_guard lock(mu_);
    Entry e{schedule, std::move(job), {}};
    // Before start the time stays unset, since loop computes it for every entry when it begins.
    if (running_) e.next = e.schedule.next(Clock::now());
    entries_.push_back(std::move(e));
    // Makes the sleeping loop work out its wake time again, as the new entry may be due before the
    // others.
    changed_ = true;
    cv_.notify_all();
}

void Scheduler::start() {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] {
        toolkit::nameThisThread("dv-cron");
        loop();
    });
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mu_);
        if (!running_) return;
        stopping_ = true;
    }
    // The lock is released before the join because loop needs it to wake and leave; holding it
    // here would deadlock.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    running_ = false;
}

void Scheduler::loop() {
    // Held throughout except while waiting, so entries cannot change during a pass.
    std::unique_lock lock(mu_);
    auto now = Clock::now();
    for (auto& e : entries_) e.next = e.schedule.next(now);
    while (!stopping_) {
        Clock::time_point earliest{};
        for (const auto& e : entries_)
            if (e.next != Clock::time_point{} && (earliest == Clock::time_point{} || e.next < earliest))
                earliest = e.next;
        // Wake at least once a minute, so that a changed system clock is
        // noticed in time.
        auto wake = Clock::now() + std::chrono::minutes(1);
        if (earliest != Clock::time_point{} && earliest < wake) wake = earliest;
        // The predicate keeps a spurious wake-up from ending the wait early.
        cv_.wait_until(lock, wake, [&] { return stopping_ || changed_; });
        if (stopping_) break;
        changed_ = false;
        now = Clock::now();
        for (auto& e : entries_) {
            if (e.next == Clock::time_point{} || e.next > now) continue;
            // A separate thread keeps a slow job from delaying the others, so runs of the same job
            // can overlap. An exception that leaves the job ends the process.
            std::thread(e.job).detach();
            // Counted from now and not from the missed time, so a minute job overdue by ten
            // minutes runs once, not ten times.
            e.next = e.schedule.next(now);
        }
    }
}

}  // namespace dv::cron
