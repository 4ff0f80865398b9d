/*
 * Converts between timestamp text and system clock time points. Parsing reads date and time at
 * fixed positions, then moves a cursor over an optional fraction and the zone, and combines them
 * into one UTC instant. Both formatters share one helper and differ only in the calendar
 * conversion it uses.
 */
#include "daemon/util/rfc3339.hpp"

#include <cstdio>
#include <ctime>

#include "daemon/os/local_time.hpp"

namespace quillfen::rfc3339 {
namespace {

// Checks its own bounds and writes out only on success, so callers may pass a position at or past
// the end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::string format(TimePoint t, bool local) {
    // Rounding down matters before 1970: half a second before the epoch prints as 23:59:59, not
    // 00:00:00.
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    os::CalendarTime cal = local ? os::localTime(secs) : os::utcTime(secs);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &cal.fields);
    std::string out = buf;
    long off = cal.utcOffsetSeconds;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is split off first, so an offset of -19800 seconds prints as "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

}  // namespace

std::optional<TimePoint> parse(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The size test must come before s[4] is read; 20 is the 19 characters up to the seconds plus
    // at least one for the zone.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
    size_t pos = 19;
    std::chrono::nanoseconds frac{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        long long ns = 0;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are skipped, which truncates instead of rounding; ".25" gives
            // 25, padded below to 250000000.
            if (count < 9) {
                ns = ns * 10 + (s[pos] - '0');
                ++count;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (count < 9) {
            ns *= 10;
            ++count;
        }
        frac = std::chrono::nanoseconds(ns);
    }
    if (pos >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    using namespace std::chrono;
    sys_days day = year_month_day{year{y}, month{unsigned(mo)}, std::chrono::day{unsigned(d)}};
    // The offset is subtracted to reach UTC: 09:26:53+01:00 becomes 08:26:53.
    sys_seconds secs = day + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
    // The clock counts nanoseconds in 64 bits (years 1678 to 2262); times
    // beyond that stand at its ends instead of wrapping around.
    constexpr auto kMax = duration_cast<seconds>(TimePoint::duration::max()) - seconds{1};
    // The one-second margin at the ends leaves room for the fraction, so the final sum cannot
    // overflow.
    constexpr auto kMin = duration_cast<seconds>(TimePoint::duration::min()) + seconds{1};
    if (secs.time_since_epoch() >= kMax) return TimePoint::max();
    if (secs.time_since_epoch() <= kMin) return TimePoint::min();
    return time_point_cast<system_clock::duration>(secs) + duration_cast<system_clock::duration>(frac);
}

std::string formatLocal(TimePoint t) { return format(t, true); }
std::string formatUTC(TimePoint t) { return format(t, false); }

}  // namespace quillfen::rfc3339
