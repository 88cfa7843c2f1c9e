#include "platform/crypto/store_cache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/files/fd.h"

namespace crypto::store_cache {
namespace {

// Everything that changes what a store reads. Reading itself (IN_ACCESS,
// IN_OPEN) is not among them, so opening a store never spoils its own entry.
constexpr uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A process rarely has more than a handful of homes; tests make hundreds.
// The least recently used folder goes first.
constexpr size_t MAX_FOLDERS = 32;

struct Entry {
    int watch = -1;
    uint64_t generation = 0;  // grows with every event in the folder
    std::optional<Snapshot> snapshot;
    uint64_t lastUse = 0;
};

class Cache {
public:
    std::optional<Snapshot> lookup(const std::string& folder) {
        std::lock_guard lock(mutex_);
        if (!ready()) return std::nullopt;
        drain();
        const auto it = entries_.find(folder);
        if (it == entries_.end() || !it->second.snapshot) return std::nullopt;
        it->second.lastUse = ++clock_;
        return it->second.snapshot;
    }

    std::optional<uint64_t> beginRead(const std::string& folder) {
        std::lock_guard lock(mutex_);
        if (!ready()) return std::nullopt;
        drain();
        auto it = entries_.find(folder);
        if (it == entries_.end()) {
            evictIfFull();
            it = entries_.emplace(folder, Entry{}).first;
        }
        Entry& entry = it->second;
        entry.lastUse = ++clock_;
        if (entry.watch < 0) {
            // Two paths to one folder share a watch descriptor: the kernel
            // watches inodes.
            const int watch = ::inotify_add_watch(fd_.get(), folder.c_str(), WATCHED);
            if (watch < 0) {
                entries_.erase(it);
                return std::nullopt;
            }
            entry.watch = watch;
            byWatch_[watch].push_back(folder);
        }
        return entry.generation;
    }

    void remember(const std::string& folder, uint64_t ticket, Snapshot snapshot) {
        std::lock_guard lock(mutex_);
        if (!ready()) return;
        drain();
        const auto it = entries_.find(folder);
        if (it == entries_.end() || it->second.generation != ticket || it->second.watch < 0) return;
        it->second.snapshot = std::move(snapshot);
    }

    void clear() {
        std::lock_guard lock(mutex_);
        reset();
    }

private:
    // The descriptor is this process's own: a child made by fork shares the
    // parent's event queue, and reading it would take events the parent
    // needs. A child starts afresh.
    bool ready() {
        if (fd_ && owner_ == ::getpid()) return true;
        reset();
        fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        owner_ = ::getpid();
        return static_cast<bool>(fd_);
    }

    void reset() {
        fd_.reset();
        entries_.clear();
        byWatch_.clear();
    }

    // Reads every event queued so far and drops the snapshots they concern.
    void drain() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) break;  // EAGAIN: nothing more is queued
            for (ssize_t at = 0; at < length;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                at += static_cast<ssize_t>(sizeof event + event.len);
                if (event.mask & IN_Q_OVERFLOW) {
                    // Events were lost: nothing kept can be trusted.
                    for (auto& [folder, entry] : entries_) spoil(entry);
                    continue;
                }
                const auto watched = byWatch_.find(event.wd);
                if (watched == byWatch_.end()) continue;
                for (const std::string& folder : watched->second) {
                    const auto it = entries_.find(folder);
                    if (it == entries_.end()) continue;
                    spoil(it->second);
                    if (event.mask & IN_IGNORED) it->second.watch = -1;  // the folder is gone
                }
                if (event.mask & IN_IGNORED) byWatch_.erase(watched);
            }
        }
    }

    static void spoil(Entry& entry) {
        entry.snapshot.reset();
        ++entry.generation;
    }

    void evictIfFull() {
        if (entries_.size() < MAX_FOLDERS) return;
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        const int watch = oldest->second.watch;
        const std::string folder = oldest->first;
        entries_.erase(oldest);
        if (watch < 0) return;
        auto& sharing = byWatch_[watch];
        sharing.erase(std::remove(sharing.begin(), sharing.end(), folder), sharing.end());
        if (sharing.empty()) {
            byWatch_.erase(watch);
            ::inotify_rm_watch(fd_.get(), watch);
        }
    }

    std::mutex mutex_;
    files::Fd fd_;
    pid_t owner_ = 0;
    uint64_t clock_ = 0;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<int, std::vector<std::string>> byWatch_;
};

Cache& cache() {
    // Never destroyed: stores may be opened from other static destructors.
    static Cache* instance = new Cache;
    return *instance;
}

}  // namespace

std::optional<Snapshot> lookup(const std::filesystem::path& folder) { return cache().lookup(folder.string()); }

std::optional<uint64_t> beginRead(const std::filesystem::path& folder) { return cache().beginRead(folder.string()); }

void remember(const std::filesystem::path& folder, uint64_t ticket, Snapshot snapshot) {
    cache().remember(folder.string(), ticket, std::move(snapshot));
}

void clear() { cache().clear(); }

}  // namespace crypto::store_cache
