#pragma once
// RFC 3339 timestamps.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::rfc3339 {

using TimePoint = std::chrono::system_clock::time_point;

// Parses "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)". Anything else,
// an impossible date or time included, gives none.
std::optional<TimePoint> parse(std::string_view text);

// Local time with whole seconds and the zone offset ("Z" when the offset is
// zero), e.g. "2025-03-14T09:26:53+01:00".
std::string formatLocal(TimePoint t);
// UTC with whole seconds, e.g. "2025-03-14T08:26:53Z".
std::string formatUTC(TimePoint t);

}  // namespace quillfen::rfc3339
