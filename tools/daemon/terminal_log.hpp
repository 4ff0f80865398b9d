#pragma once
// quillfen-daemon's readable log for a terminal: one line per event a person
// follows (the outcome of each delivery, connection changes, token refreshes,
// errors), with the local status in colour unless colour is off. Scripts get
// the JSON lines of cli.hpp instead; this unit only reads the same events.
#include <chrono>
#include <string>

#include "daemon/events.hpp"

namespace quillfen::daemoncli {

// Whether `run` prints readable lines: only on a terminal, and never with --json.
bool readableOutput(bool forceJson, bool stdoutIsTerminal);

// Whether readable lines are coloured: not when NO_COLOR is set to anything
// but the empty text (`noColor` is its value, null when unset).
bool colourWanted(const char* noColor);

// The readable line for an event at local time `at`, without a line break;
// empty for events a person does not need to follow ("received", which the
// delivery's outcome line repeats, and the service's "ping"). Forms:
//   12:04:05  → POST /orders/42  202  14 ms  · rule billing
//   12:04:06  → POST /orders/43  ERR  30001 ms  connection refused
//   12:04:01  ● Connected as box-1 (daemon 6067544f, signed 1a2b3c4d)
//   12:05:00  ○ Disconnected: read: EOF — retrying in 2s
std::string terminalLine(const daemon::Event& ev, std::chrono::system_clock::time_point at, bool colour);

// "14m 20s", "2h 0m", "45s": a duration for people.
std::string humanDuration(std::chrono::seconds d);

}  // namespace quillfen::daemoncli
