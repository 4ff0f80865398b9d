/*
 * Reads, writes, creates and deletes files and folders, widening the UTF-8 paths on the way in.
 * Failed system calls come back as an Error that sysError builds from the operation, the path and
 * the system's text. The error code is taken right at the failing call, before any cleanup,
 * because a later call can overwrite it. Handle closes the files that need no check on closing;
 * writeAtomic closes its own, since it must know whether that worked.
 */
#include "daemon/util/files.hpp"

#include <windows.h>

#include <random>

#include "daemon/os/environment.hpp"
#include "daemon/os/paths.hpp"
#include "daemon/os/windows/text.hpp"

// Files through the wide-character Win32 calls, so paths with any letters work.
namespace quillfen::files {
namespace {

using os::windows::widen;

Error sysError(const char* op, const std::string& path, DWORD err) {
    return Error(std::string(op) + " " + path + ": " + os::windows::errorText(err));
}

struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

Result<std::string> readAll(const std::string& path) {
    // The share flags let others write, rename or delete the file while it is being read.
    Handle f{CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return fail(sysError("read", path, GetLastError()));
        // A successful read of zero bytes is the end of the file.
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

Status makeDirs(const std::string& dir) {
    size_t vol = os::volumeNameLength(dir);
    // These cases end the recursion. With a volume length of 2, "C:\" has size 3 and stops here
    // instead of asking for its parent.
    if (dir.empty() || dir == "." || dir.size() == vol ||
        (dir.size() == vol + 1 && os::isPathSeparator(dir[vol])))
        return {};
    DWORD attrs = GetFileAttributesW(widen(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(Error("mkdir " + dir + ": not a directory"));
    }
    // CreateDirectoryW makes just the last level, so the parents must exist first.
    if (auto s = makeDirs(dirName(dir)); !s) return s;
    // Windows keeps no mode bits; the folder inherits the parent's access list.
    if (!CreateDirectoryW(widen(dir).c_str(), nullptr)) {
        DWORD err = GetLastError();
        // Accepted because another thread or process may have made the folder since the check
        // above.
        if (err != ERROR_ALREADY_EXISTS) return fail(sysError("mkdir", dir, err));
    }
    return {};
}

Status writeAtomic(const std::string& path, const std::string& bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The temporary file lies beside the target, so the final rename stays within one folder.
    std::string tmp = path + ".tmp-" + std::to_string(rng());
    std::wstring wtmp = widen(tmp);
    HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError("open", tmp, GetLastError()));
    // The error code comes in as an argument, so it is read before CloseHandle and DeleteFileW
    // run.
    auto abandon = [&](const char* op, DWORD err) {
        CloseHandle(h);
        DeleteFileW(wtmp.c_str());
        return fail(sysError(op, tmp, err));
    };
    size_t off = 0;
    while (off < bytes.size()) {
        // WriteFile takes a 32-bit count: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) return abandon("write", GetLastError());
        off += n;
    }
    // Flushed before the rename, so the final name does not point to contents still waiting in the
    // cache.
    if (!FlushFileBuffers(h)) return abandon("sync", GetLastError());
    if (!CloseHandle(h)) {
        DWORD err = GetLastError();
        DeleteFileW(wtmp.c_str());
        return fail(sysError("close", tmp, err));
    }
    if (!MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        DeleteFileW(wtmp.c_str());
        return fail(sysError("rename", path, err));
    }
    return {};
}

Status createPrivate(const std::string& path) {
    // Windows keeps no mode bits; the file inherits the folder's access list.
    Handle f{CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    // OPEN_ALWAYS keeps the contents of a file that exists already.
    if (f.h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
    return {};
}

Status remove(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str())) return fail(sysError("remove", path, GetLastError()));
    return {};
}

std::string homeDir() { return os::getEnv("USERPROFILE").value_or(""); }

}  // namespace quillfen::files
