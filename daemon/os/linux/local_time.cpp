/*
 * Uses the reentrant libc conversions, so concurrent callers share no static result; the local
 * offset comes from tm_gmtoff.
 */
#include "daemon/os/local_time.hpp"

namespace quillfen::os {

CalendarTime utcTime(std::time_t secs) {
    CalendarTime t;
    gmtime_r(&secs, &t.fields);
    return t;
}

CalendarTime localTime(std::time_t secs) {
    CalendarTime t;
    localtime_r(&secs, &t.fields);
    t.utcOffsetSeconds = t.fields.tm_gmtoff;
    return t;
}

}  // namespace quillfen::os
