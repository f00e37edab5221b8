#include "foundation/RegularFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mwCommon {

std::FILE* openRegularFileForReading(const char* path, const char* mode) {
    if (path == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // Non-blocking, so that a FIFO without a writer does not hold the open.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

namespace {

// Creates a temporary file beside path under a name nobody else uses. O_EXCL refuses any existing
// name, a symbolic link among them, so nothing planted there is followed or replaced; unlike mkstemp
// the file gets the usual 0666 less the umask, the mode a rewritten file has always had.
int createTemporaryBeside(const std::string& path, std::string& temporary) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), ".tmp.%ld.%u.%08x", static_cast<long>(::getpid()),
                      counter.fetch_add(1), static_cast<unsigned>(random()));
        temporary = path + suffix;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool syncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

bool writeFileReplacing(const std::string& path, const std::string& text, const char** failedStep) {
    const char* step = "open";
    std::string temporary;
    const int fd = createTemporaryBeside(path, temporary);
    bool ok = fd >= 0;
    if (ok) {
        step = "write";
        ok = writeAll(fd, text);
        // Synced before the rename: otherwise a crash just after it can leave an empty file in place of
        // the old one.
        if (ok) {
            step = "sync";
            ok = ::fsync(fd) == 0;
        }
        const int error = errno;
        if (::close(fd) != 0 && ok) {
            step = "write";
            ok = false;
        } else {
            errno = error;
        }
        if (ok) {
            step = "rename";
            ok = std::rename(temporary.c_str(), path.c_str()) == 0;
        }
        if (!ok) {
            const int failure = errno;
            ::unlink(temporary.c_str());
            errno = failure;
        }
    }
    if (ok) {
        step = "sync";
        ok = syncFolderOf(path);
    }
    if (!ok && failedStep != nullptr) {
        *failedStep = step;
    }
    return ok;
}

} // namespace mwCommon
