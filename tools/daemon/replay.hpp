#pragma once
// quillfen-daemon replay: saved test cases (and HAR entries) sent again to
// the local server, each answer compared with what the case expects.
#include <functional>
#include <string>
#include <vector>

namespace quillfen::daemoncli {

// Sends every case of `paths` (test case files, HAR files, and folders
// searched for *.json and *.har files, in name order) to `target`, one after
// the other. For each case one line goes to `line` (without a line break):
// readable, or a JSON object with `json`; then a summary line. A file that
// cannot be read or is not a test case is reported with its name and the
// reason and counts as a failure. Returns the exit status: 0 when every case
// passed, 1 otherwise (also when there was no case at all).
int runReplay(const std::string& target, const std::vector<std::string>& paths, bool json,
              const std::function<void(const std::string&)>& line);

}  // namespace quillfen::daemoncli
