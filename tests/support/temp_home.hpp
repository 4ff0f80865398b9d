#pragma once
// A temporary home folder for tests that touch per-user files: while it
// lives, HOME (USERPROFILE on Windows) points at a fresh folder and
// LOCALAPPDATA and XDG_DATA_HOME are unset; all are restored and the folder
// removed when it goes.
// On Windows the folder's name holds letters outside ASCII.
#include <optional>
#include <string>
#include <vector>

namespace quillfen::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }
    // Sets LOCALAPPDATA (restored with HOME at the end); empty text sets it empty.
    void setLocalAppData(const std::string& value);
    // Points the home folder's variable (HOME; USERPROFILE on Windows) at
    // `dir`; restored at the end.
    void setHome(const std::string& dir);

    // Test helpers on plain files.
    static void writeFile(const std::string& path, const std::string& bytes);
    static std::string readFile(const std::string& path);
    static bool exists(const std::string& path);
    static unsigned mode(const std::string& path);  // permission bits, e.g. 0600
    // Names of the entries of a folder, sorted.
    static std::vector<std::string> list(const std::string& dir);

    // `path` with the system's folder separator ('\\' on Windows), as the
    // programs' own paths are written.
    static std::string native(std::string path);
    // The system's words for a missing file or folder: strerror(ENOENT) on
    // Linux; on Windows the texts of ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.
    static std::vector<std::string> notFoundTexts();

private:
    std::string path_;
    std::optional<std::string> oldHome_, oldLocalAppData_, oldDataHome_;
};

}  // namespace quillfen::testing
