#include "daemon/os/local_time.hpp"

#include <time.h>

namespace quillfen::os {

CalendarTime utcTime(std::time_t secs) {
    CalendarTime t;
    gmtime_s(&t.fields, &secs);
    return t;
}

// The offset is the difference between the local and the UTC calendar fields
// of the same moment, which includes daylight saving time when it applies.
CalendarTime localTime(std::time_t secs) {
    CalendarTime t;
    localtime_s(&t.fields, &secs);
    std::tm utc{};
    gmtime_s(&utc, &secs);
    auto daysFromCivil = [](int y, int m, int d) {  // days since 1970-01-01
        y -= m <= 2;
        long era = (y >= 0 ? y : y - 399) / 400;
        long yoe = y - era * 400;
        long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    auto secondsOf = [&](const std::tm& f) {
        return (daysFromCivil(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday) * 86400L) + f.tm_hour * 3600L +
               f.tm_min * 60L + f.tm_sec;
    };
    t.utcOffsetSeconds = secondsOf(t.fields) - secondsOf(utc);
    return t;
}

}  // namespace quillfen::os
