#pragma once
// Whole-file reads and crash-safe whole-file writes. The system calls behind
// them live in daemon/os/<platform>/files.cpp.
#include <string>

#include "daemon/util/error.hpp"

namespace quillfen::files {

// Reads the whole file. Errors carry the system's text, e.g.
// "open /x/y: No such file or directory".
Result<std::string> readAll(const std::string& path);

// Creates `dir` and every missing parent with mode 0700; existing folders keep
// their mode.
Status makeDirs(const std::string& dir);

// Writes `bytes` to a temporary file (mode 0600) in the folder of `path`,
// flushes it to disk and renames it over `path`, so readers see either the
// old or the new content, never a part. The folder must exist.
Status writeAtomic(const std::string& path, const std::string& bytes);

// Creates `path` as an empty file with mode 0600 when it does not exist; an
// existing file is left as it is (content and mode). The folder must exist.
Status createPrivate(const std::string& path);

// Removes a file; a missing file is an error.
Status remove(const std::string& path);

// The user's home folder as the platform reports it (HOME or the password
// database on Linux, USERPROFILE on Windows), or empty.
std::string homeDir();
// Joins path parts with the platform's separator and cleans the result
// ("a//b/./c" -> "a/b/c"; on Windows "C:\x/./y" -> "C:\x\y"). Empty parts drop out.
std::string join(std::initializer_list<std::string> parts);
// The path without its last element, cleaned; "." when there is none.
std::string dirName(const std::string& path);

}  // namespace quillfen::files
