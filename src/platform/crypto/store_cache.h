// Parsed stores, kept for the life of the process and checked on every open.
//
// The platform keeps its certificate stores in memory; reading and parsing
// every file of a folder on each open made every signature pay for the whole
// store (and verification for "CA" and "Root" twice). A folder that has not
// changed since it was read is answered from here.
//
// "Not changed" is decided by inotify: the folder is watched from before it
// is read, and any event in it (a file created, written, renamed, removed,
// its mode changed) or on it (the folder removed or moved) drops what was
// kept. The kernel queues an event as the change is made, so a change that
// another process has finished is seen at the next open, never later. Where
// inotify cannot be used (a process out of watches, a file system that does
// not report changes) nothing is kept and every open reads the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/crypto/certificate.h"

namespace crypto::store_cache {

struct Snapshot {
    std::vector<CertPtr> certificates;
    std::vector<CrlPtr> crls;
};

// What was kept for `folder`, when nothing has changed there since.
std::optional<Snapshot> lookup(const std::filesystem::path& folder);

// Starts watching `folder` before it is read; nullopt when it cannot be
// watched. The answer is handed to remember() after the read.
std::optional<uint64_t> beginRead(const std::filesystem::path& folder);

// Keeps what was read, unless the folder changed while it was being read.
void remember(const std::filesystem::path& folder, uint64_t ticket, Snapshot snapshot);

// Forgets everything (tests, and a process that wants its memory back).
void clear();

}  // namespace crypto::store_cache
