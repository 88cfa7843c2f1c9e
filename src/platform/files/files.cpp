#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/files/fd.h"

namespace files {

namespace {

bool startsWithDrive(std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return false;
    const char c = path[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Turns the ANSI path into UTF-8 with '/' separators.
std::string unixText(std::string_view ansi) {
    std::string text = codepage::utf8FromAnsi(ansi);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

}  // namespace

std::filesystem::path FileSystem::map(std::string_view ansiPath) const {
    if (startsWithDrive(ansiPath)) {
        const char letter = static_cast<char>(ansiPath[0] | 0x20);
        std::string rest = unixText(ansiPath.substr(2));
        // "c:\x" and "c:x" both mean the folder of drive c; there is no
        // current directory per drive here.
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        return drivesRoot() / std::string(1, letter) / rest;
    }
    return std::filesystem::path(unixText(ansiPath));
}

std::optional<std::string_view> nameAfterLastSeparator(std::string_view path) {
    const size_t pos = path.find_last_of("\\/");
    if (pos == std::string_view::npos) return std::nullopt;
    return path.substr(pos + 1);
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (isSeparator(c) || c == '\0') return false;
    }
    return true;
}

ReadResult readWholeFile(const std::filesystem::path& path, std::string& contents) {
    contents.clear();
    // Opened without blocking, so that a FIFO or a device named by a page
    // cannot stall the call; only regular files are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? ReadResult::NotFound : ReadResult::Failed;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::Failed;
    std::string data;
    data.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Failed;
        }
        if (n == 0) break;  // the file shrank while we read it
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    contents = std::move(data);
    return ReadResult::Ok;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
    // Only a regular file is replaced: the type is checked before anything is
    // truncated, and the open does not block on a FIFO.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (::ftruncate(fd.get(), 0) != 0) return false;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return writeAll(fd.get(), contents) && fd.close();
}

bool replaceWholeFile(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
            errno = EISDIR;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A hidden name of our own; O_EXCL and O_NOFOLLOW make sure it is a
    // new file and not something another process put there.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temporary = folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter.fetch_add(1)) + ".tmp");
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (raw < 0 && errno != EEXIST) return false;
    }
    if (raw < 0) return false;
    Fd fd(raw);
    const bool written = writeAll(fd.get(), contents) && ::fsync(fd.get()) == 0 && fd.close() &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
    }
    return written;
}

}  // namespace files
