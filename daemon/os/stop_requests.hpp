#pragma once
// How a command-line program learns that the user wants it to stop: SIGINT
// or SIGTERM on Linux; Ctrl-C, Ctrl-Break or the console window closing on
// Windows.
namespace quillfen::os {

// Call at the start of main, before any thread starts: from then on the stop
// requests are held for waitForStopRequest instead of ending the process, and
// writes to a closed pipe fail instead of raising SIGPIPE (Linux).
void holdStopRequests();

// Blocks until the user asks the program to stop (at once when that has
// happened already).
void waitForStopRequest();

}  // namespace quillfen::os
