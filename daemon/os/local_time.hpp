#pragma once
// Calendar fields of a time, in UTC or in the machine's time zone.
#include <ctime>

namespace quillfen::os {

struct CalendarTime {
    std::tm fields{};
    long utcOffsetSeconds = 0;  // east of UTC; 0 for UTC
};

CalendarTime utcTime(std::time_t secs);
CalendarTime localTime(std::time_t secs);

}  // namespace quillfen::os
