/*
 * Reads, creates, replaces and deletes files through POSIX calls; a failed operation returns an
 * Error naming the call, the path and the system's reason. Replacement goes through a temporary
 * sibling and a rename, so whoever opens the path finds the old bytes or the new, not a mixture.
 * New directories and files get owner-only modes.
 */
#include "daemon/util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace quillfen::files {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> readAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(sysError("read", path, err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Status makeDirs(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error("mkdir " + dir + ": not a directory"));
    }
    // Parents come first: with only /a present, /a/b/c makes /a/b, then itself.
    if (auto s = makeDirs(dirName(dir)); !s) return s;
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", dir, errno));
    return {};
}

Status writeAtomic(const std::string& path, const std::string& bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Staying in the target's directory keeps the rename within one filesystem; O_EXCL makes a
    // name clash fail rather than overwrite.
    std::string tmp = path + ".tmp-" + std::to_string(rng());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open", tmp, errno));
    size_t off = 0;
    // One write may take only part of the bytes, so `off` marks where the next resumes.
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(sysError("write", tmp, err));
        }
        off += static_cast<size_t>(n);
    }
    // Synced before the rename, so the final name is not given to data still unwritten.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(sysError("sync", tmp, err));
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("rename", path, err));
    }
    return {};
}

Status createPrivate(const std::string& path) {
    // Without O_TRUNC an existing file keeps its contents and mode; O_NOFOLLOW refuses a symbolic
    // link as the last component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(sysError("open", path, errno));
    ::close(fd);
    return {};
}

Status remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    return {};
}

std::string homeDir() {
    // An empty HOME counts as unset and falls through to the account database.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace quillfen::files
