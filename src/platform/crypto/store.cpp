/*
 * Keeps a certificate store as a folder of files. load lists the folder, sorts it by file name and
 * parses each certificate and revocation list into the in-memory snapshot, or takes a snapshot
 * that store_cache kept for that folder. The find methods scan the snapshot through findFrom,
 * starting at an index that startAfter derives from the previous answer. Each write (add, addCrl,
 * remove) first calls lockAndReload, which takes StoreWriteLock, clears leftover temporary files
 * and rebuilds the snapshot. It then writes whole files through writeAtomically and patches the
 * snapshot so that it stays in file-name order.
 */
#include "platform/crypto/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/codepage/codepage.h"
#include "platform/context/context.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/names.h"
#include "platform/crypto/store_cache.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"

namespace crypto {
namespace {

// Files larger than this are skipped by readSmallFile instead of being read into memory.
constexpr uintmax_t MAX_FILE_SIZE = 64u * 1024 * 1024;
// Upper bound on the characters fileLabel keeps from a display name, so file names stay short.
constexpr size_t MAX_LABEL = 40;

using codepage::asciiLower;

// Folds one UTF-16 unit by moving each upper-case range onto its lower-case range by a fixed
// offset, e.g. u'A' (0x41) + 0x20 gives u'a' (0x61). Units outside the listed ranges, including
// every CJK character, come back unchanged.
char16_t foldCase(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7)) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return static_cast<char16_t>(c + 0x20);  // Greek
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);                  // Cyrillic
    // This range sits 0x50 below its lower-case forms, so 0x0400 becomes 0x0450 and 0x040F becomes
    // 0x045F.
    if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
    if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 0x20);  // full-width Latin
    return c;
}

// Folding works unit by unit and never changes the length, so positions in the folded text match
// positions in the input.
std::u16string foldCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = foldCase(c);
    return out;
}

// Maps a file-system error to the store's error codes: permission conditions give E_ACCESSDENIED,
// memory gives NTE_NO_MEMORY, and missing, already-existing or wrong-type entries give
// ERROR_PATH_NOT_FOUND. Any other error, including an empty one, gives `fallback`.
uint32_t errorFromFileSystem(const std::error_code& error, uint32_t fallback) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system) {
        return E_ACCESSDENIED;
    }
    if (error == std::errc::not_enough_memory) return NTE_NO_MEMORY;
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::file_exists || error == std::errc::is_a_directory) {
        return ERROR_PATH_NOT_FOUND;
    }
    return fallback;
}

// Reads errno at the moment of the call, so it must come right after the failing call and before
// anything else can reset errno.
std::error_code errnoCode() { return {errno, std::generic_category()}; }

// Writes beside the target and renames, so that a reader of the folder sees
// the old file or the new one, never half of one.
std::error_code writeAtomically(const std::filesystem::path& target, std::string_view contents) {
    // When the call fails but errno is 0, io_error is returned instead, so a failed write is never
    // reported as success.
    if (files::replaceWholeFile(target, contents)) return {};
    const std::error_code error = errnoCode();
    return error ? error : std::make_error_code(std::errc::io_error);
}

// Under the write lock no other writer is at work, so a hidden temporary
// file in the folder is one that a writer killed part-way left behind.
void removeLeftovers(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Matches names such as ".x.tmp": a leading dot, the ".tmp" ending and at least one more
        // character. Errors while listing or removing are ignored, so leftovers only ever cost
        // disk space.
        if (name.size() > 5 && name.front() == '.' && name.ends_with(".tmp")) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

std::optional<std::string> readSmallFile(const std::filesystem::directory_entry& entry) {
    std::error_code error;
    // Takes only regular files up to MAX_FILE_SIZE. A failure of file_size sets `error` and also
    // skips the entry.
    if (!entry.is_regular_file(error) || entry.file_size(error) > MAX_FILE_SIZE || error) return std::nullopt;
    std::string contents;
    if (files::readWholeFile(entry.path(), contents) != files::ReadResult::Ok) return std::nullopt;
    return contents;
}

// A first byte of 0x30 is taken as DER and anything else as PEM. An empty file counts as PEM, and
// the PEM parser then rejects it.
bool looksLikeDer(std::string_view bytes) { return !bytes.empty() && static_cast<uint8_t>(bytes.front()) == 0x30; }

std::string extensionOf(const std::filesystem::path& path) { return asciiLower(path.extension().string()); }

bool isCertificateFile(const std::filesystem::path& path) {
    const std::string extension = extensionOf(path);
    return extension == ".cer" || extension == ".crt" || extension == ".pem";
}

// "0001-x.cer" gives "0001-x.keyprov", the same file for .cer, .crt and .pem certificates with
// that stem.
std::filesystem::path keyProvFileOf(const std::filesystem::path& certificateFile) {
    std::filesystem::path file = certificateFile;
    file.replace_extension(".keyprov");
    return file;
}

// No property file, or an unreadable one, gives nullopt. Otherwise the text is handed to
// parseKeyProvInfo.
std::optional<KeyProvInfo> readKeyProvInfo(const std::filesystem::path& certificateFile) {
    std::string text;
    if (files::readWholeFile(keyProvFileOf(certificateFile), text) != files::ReadResult::Ok) return std::nullopt;
    return parseKeyProvInfo(text);
}

// The number prefix of a file name ("0012-x.cer" gives 12).
std::optional<unsigned long> numberPrefix(std::string_view fileName) {
    // At most 9 digits are taken, so the value always fits stoul. "12345678901-x" stops after 9
    // digits at '0', not '-', and gives nullopt, as do names with no digits or no '-'.
    size_t digits = 0;
    while (digits < fileName.size() && digits < 9 && fileName[digits] >= '0' && fileName[digits] <= '9') ++digits;
    if (digits == 0 || digits >= fileName.size() || fileName[digits] != '-') return std::nullopt;
    return std::stoul(std::string(fileName.substr(0, digits)));
}

// Each UTF-16 unit outside [A-Za-z0-9._-] becomes one '_', e.g. "My CA" gives "My_CA". Non-ASCII
// letters are replaced too.
std::string fileLabel(std::u16string_view displayName) {
    std::string label;
    for (const char16_t c : displayName) {
        if (label.size() == MAX_LABEL) break;
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                           c == u'.' || c == u'_' || c == u'-';
        label += plain ? static_cast<char>(c) : '_';
    }
    // A leading dot would hide the file, as our temporary files are hidden.
    if (!label.empty() && label.front() == '.') label.front() = '_';
    // A name made only of characters the loop drops (none, since all become '_') or an empty
    // display name gives "unnamed".
    return label.empty() ? "unnamed" : label;
}

// Compares the bytes of the names, the same order load sorts the folder in.
bool byFileName(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename().string() < b.filename().string();
}

template <typename Ptr>
void insertByFileName(std::vector<Ptr>& list, Ptr item) {
    // upper_bound puts the new item after any with an equal name, so the vector keeps the order a
    // fresh load would give it.
    const auto at = std::upper_bound(list.begin(), list.end(), item,
                                     [](const Ptr& x, const Ptr& y) { return byFileName(x->file(), y->file()); });
    list.insert(at, std::move(item));
}

}  // namespace

// Holds a store's folder locked against every other writer, in this
// process or another, from before the folder is read again until the
// change is on disk: two writers that chose a file name each from what they
// read would otherwise choose the same one, and one certificate would
// replace the other. Readers need no lock; they see whole files only.
class StoreWriteLock {
public:
    // Tries to take the lock once in the constructor. When files::lockedFolder fails, held() is
    // false and errno is left for lockAndReload to report.
    explicit StoreWriteLock(const std::filesystem::path& folder) : fd_(files::lockedFolder(folder)) {}
    bool held() const { return static_cast<bool>(fd_); }

private:
    files::Fd fd_;  // closing it releases the lock
};

Store::Store(std::string name, std::filesystem::path folder) : name_(std::move(name)), folder_(std::move(folder)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::openSystem(std::string_view name) {
    CallScope scope;
    if (!files::isPlainFileName(name)) {
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    // The folder name is the lower-cased name, so "My" and "my" open the same folder and the Store
    // reports the lower-case form.
    std::string lower = asciiLower(name);
    std::filesystem::path folder = platform::context().home() / "stores" / lower;
    std::error_code error;
    // Usually the folder is there: one look, and only when it is not, the
    // work of making it.
    bool present = std::filesystem::is_directory(folder, error);
    if (!present) {
        error.clear();
        std::filesystem::create_directories(folder, error);
        // The folder is checked again after create_directories, so something other than a folder
        // at that path ends in a failure rather than a Store.
        present = !error && std::filesystem::is_directory(folder, error);
    }
    if (!present) {
        setLastError(errorFromFileSystem(error, ERROR_PATH_NOT_FOUND));
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<Store> store(new Store(std::move(lower), std::move(folder)));
    // load has set the last error when it fails.
    if (!store->load()) return nullptr;
    return store;
}

bool Store::load() {
    // A kept snapshot replaces the folder read entirely. load appends to certificates_ and crls_,
    // so callers must leave them empty first.
    if (auto kept = store_cache::lookup(folder_)) {
        certificates_ = std::move(kept->certificates);
        crls_ = std::move(kept->crls);
        return true;
    }
    // The ticket is taken before the folder is listed and handed to remember with the result.
    // Without a ticket the result is not remembered.
    const std::optional<uint64_t> ticket = store_cache::beginRead(folder_);

    std::error_code error;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    // A listing error drops the whole read and leaves the snapshot empty, rather than answering a
    // partial store.
    if (error) {
        setLastError(errorFromFileSystem(error, ERROR_PATH_NOT_FOUND));
        return false;
    }
    // Sorting gives the byte order of file names that enumeration and nextFileName's numbering
    // depend on.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return byFileName(a.path(), b.path()); });

    // Files we skip leave their parse error behind; a successful open
    // should not.
    const uint32_t lastError = getLastError();
    for (const auto& entry : entries) {
        const std::filesystem::path& file = entry.path();
        const bool certificate = isCertificateFile(file);
        if (!certificate && extensionOf(file) != ".crl") continue;
        const auto contents = readSmallFile(entry);
        if (!contents) continue;
        if (certificate) {
            const CertPtr cert = looksLikeDer(*contents) ? Certificate::fromDer(*contents) : Certificate::fromPem(*contents);
            // The certificate keeps its file path and store name, which startAfter and remove
            // later match on, plus its key-provider property if a .keyprov file is there.
            if (cert) certificates_.push_back(cert->withOrigin(name_, file, readKeyProvInfo(file)));
        } else {
            const CrlPtr crl = looksLikeDer(*contents) ? Crl::fromDer(*contents) : Crl::fromPem(*contents);
            if (crl) crls_.push_back(crl->withOrigin(name_, file));
        }
    }
    setLastError(lastError);
    if (ticket) store_cache::remember(folder_, *ticket, {certificates_, crls_});
    return true;
}

std::optional<size_t> Store::startAfter(const Certificate* previous) const {
    // With no previous answer the search starts at index 0. If `previous` was the last certificate
    // the index equals the size, and findFrom then reports CRYPT_E_NOT_FOUND.
    if (previous == nullptr) return 0;
    for (size_t i = 0; i < certificates_.size(); ++i) {
        if (certificates_[i].get() == previous) return i + 1;
    }
    // A context from another Store object over the same folder.
    if (previous->storeName() == name_ && !previous->file().empty()) {
        for (size_t i = 0; i < certificates_.size(); ++i) {
            if (certificates_[i]->file() == previous->file()) return i + 1;
        }
    }
    return std::nullopt;
}

namespace {

template <typename Match>
CertPtr findFrom(const std::vector<CertPtr>& certificates, std::optional<size_t> start, Match match) {
    // A `previous` that startAfter could not place turns into E_INVALIDARG, not a search from the
    // start.
    if (!start) {
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    for (size_t i = *start; i < certificates.size(); ++i) {
        if (match(*certificates[i])) return certificates[i];
    }
    setLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

}  // namespace

CertPtr Store::findBySubjectName(std::string_view encodedName, const Certificate* previous) const {
    CallScope scope;
    return findFrom(certificates_, startAfter(previous),
                    [&](const Certificate& cert) { return cert.subjectDer() == encodedName; });
}

CertPtr Store::findBySubjectString(std::u16string_view text, const Certificate* previous) const {
    CallScope scope;
    // The search text is folded once. Empty text is found at position 0 of every name, so it
    // matches every certificate whose subject has a simple string.
    const std::u16string wanted = foldCase(text);
    return findFrom(certificates_, startAfter(previous), [&](const Certificate& cert) {
        const auto name = simpleStringWide(X509_get_subject_name(cert.x509()));
        return name && foldCase(*name).find(wanted) != std::u16string::npos;
    });
}

CertPtr Store::findByIssuerString(std::u16string_view text, const Certificate* previous) const {
    CallScope scope;
    const std::u16string wanted = foldCase(text);
    return findFrom(certificates_, startAfter(previous), [&](const Certificate& cert) {
        const auto name = simpleStringWide(X509_get_issuer_name(cert.x509()));
        return name && foldCase(*name).find(wanted) != std::u16string::npos;
    });
}

CertPtr Store::findIssuerOf(const Certificate& cert) const {
    CallScope scope;
    // Always scans from the start, so the first matching subject wins. A self-signed certificate
    // in the store can match itself.
    return findFrom(certificates_, size_t{0}, [&](const Certificate& candidate) { return candidate.subjectDer() == cert.issuerDer(); });
}

CertPtr Store::findByIssuerAndSerial(std::string_view issuerDer, std::string_view serialNumber) const {
    CallScope scope;
    // The serial bytes are reversed before being compared with serialBlob(), e.g. 01 02 becomes 02
    // 01.
    const std::string wantedBlob(serialNumber.rbegin(), serialNumber.rend());
    return findFrom(certificates_, size_t{0}, [&](const Certificate& cert) {
        return cert.issuerDer() == issuerDer && compareIntegerBlob(cert.serialBlob(), wantedBlob);
    });
}

std::string Store::nextFileName(std::string_view label, std::string_view extension) const {
    // Scans every file in the folder, certificates and revocation lists alike, so both share one
    // numbering. With the highest prefix 12, the next name starts "0013-".
    unsigned long highest = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string fileName = it->path().filename().string();
        if (const auto number = numberPrefix(fileName)) highest = std::max(highest, *number);
    }
    for (unsigned long number = highest + 1;; ++number) {
        std::string prefix = std::to_string(number);
        // Pads to four digits. 10000 and above keep their full length.
        if (prefix.size() < 4) prefix.insert(0, 4 - prefix.size(), '0');
        std::string fileName = prefix + "-" + std::string(label) + std::string(extension);
        // If the name is taken anyway, the number is raised until a free name turns up.
        if (!std::filesystem::exists(folder_ / fileName, error)) return fileName;
    }
}

bool Store::lockAndReload(WriteLockHolder& lock) {
    // The lock lives in the caller's holder, so it is kept until the caller's change is on disk
    // and the caller returns.
    lock = std::make_unique<StoreWriteLock>(folder_);
    if (!lock->held()) {
        setLastError(errorFromFileSystem(errnoCode(), E_ACCESSDENIED));
        return false;
    }
    removeLeftovers(folder_);
    // Both lists are cleared because load appends to them. load may then refill them from
    // store_cache instead of the disk.
    certificates_.clear();
    crls_.clear();
    return load();
}

CertPtr Store::add(std::string_view der, const std::optional<KeyProvInfo>& keyProvInfo) {
    CallScope scope;
    // Parsing and checking come before the lock, so bad input never waits for other writers.
    const CertPtr parsed = Certificate::fromDer(der);
    if (!parsed) return nullptr;
    if (keyProvInfo && !isWritableKeyProvInfo(*keyProvInfo)) {
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    WriteLockHolder lock;
    if (!lockAndReload(lock)) return nullptr;

    // Duplicates are found by whole-DER equality, so the same certificate never gets two files.
    auto existing = std::find_if(certificates_.begin(), certificates_.end(),
                                 [&](const CertPtr& cert) { return cert->der() == parsed->der(); });
    const std::filesystem::path file =
        existing != certificates_.end()
            ? (*existing)->file()
            : folder_ / nextFileName(fileLabel(simpleDisplayNameWide(*parsed, false)), ".cer");
    // A duplicate without a new property needs no write, and the existing context is answered.
    if (existing != certificates_.end() && !keyProvInfo) return *existing;

    // The property goes first: a reader that sees the certificate file
    // sees its property with it.
    if (keyProvInfo) {
        if (const auto error = writeAtomically(keyProvFileOf(file), formatKeyProvInfo(*keyProvInfo))) {
            setLastError(errorFromFileSystem(error, E_ACCESSDENIED));
            return nullptr;
        }
    }
    // For a duplicate only the property file was rewritten. The snapshot entry is replaced so it
    // carries the new property.
    if (existing != certificates_.end()) {
        *existing = parsed->withOrigin(name_, file, keyProvInfo);
        return *existing;
    }
    if (const auto error = writeAtomically(file, parsed->der())) {
        std::error_code ignored;
        // The property file written for this new certificate is removed again so it does not sit
        // beside a missing certificate.
        if (keyProvInfo) std::filesystem::remove(keyProvFileOf(file), ignored);
        setLastError(errorFromFileSystem(error, E_ACCESSDENIED));
        return nullptr;
    }
    CertPtr stored = parsed->withOrigin(name_, file, keyProvInfo);
    insertByFileName(certificates_, stored);
    return stored;
}

CrlPtr Store::addCrl(std::string_view der) {
    CallScope scope;
    const CrlPtr parsed = Crl::fromDer(der);
    if (!parsed) return nullptr;
    WriteLockHolder lock;
    if (!lockAndReload(lock)) return nullptr;

    // Revocation lists are matched by issuer DER, giving at most one per issuer.
    auto existing = std::find_if(crls_.begin(), crls_.end(),
                                 [&](const CrlPtr& crl) { return crl->issuerDer() == parsed->issuerDer(); });
    if (existing != crls_.end()) {
        // A list with the same thisUpdate time as the stored one still replaces it. Only a
        // strictly newer stored list refuses the call.
        if ((*existing)->thisUpdateTime() > parsed->thisUpdateTime()) {
            setLastError(CRYPT_E_EXISTS);
            return nullptr;
        }
        const std::filesystem::path file = (*existing)->file();
        // The new list overwrites the old one's file, so it keeps the old file name and position.
        if (const auto error = writeAtomically(file, parsed->der())) {
            setLastError(errorFromFileSystem(error, E_ACCESSDENIED));
            return nullptr;
        }
        *existing = parsed->withOrigin(name_, file);
        return *existing;
    }

    const std::filesystem::path file =
        folder_ / nextFileName(fileLabel(simpleDisplayNameWide(X509_CRL_get_issuer(parsed->x509Crl()))), ".crl");
    if (const auto error = writeAtomically(file, parsed->der())) {
        setLastError(errorFromFileSystem(error, E_ACCESSDENIED));
        return nullptr;
    }
    CrlPtr stored = parsed->withOrigin(name_, file);
    insertByFileName(crls_, stored);
    return stored;
}

bool Store::remove(const Certificate& cert) {
    CallScope scope;
    // `cert` may be one of the contexts the reload below lets go of.
    const std::filesystem::path wanted = cert.file();
    WriteLockHolder lock;
    if (!lockAndReload(lock)) return false;
    auto found = std::find_if(certificates_.begin(), certificates_.end(), [&](const CertPtr& candidate) {
        // A certificate with no file path matches nothing and ends in CRYPT_E_NOT_FOUND.
        return !wanted.empty() && candidate->file() == wanted;
    });
    if (found == certificates_.end()) {
        setLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    const std::filesystem::path file = (*found)->file();
    std::error_code error;
    // A file that is already gone makes remove return false without an error, and the call then
    // goes on as if it had removed it.
    if (!std::filesystem::remove(file, error) && error) {
        setLastError(errorFromFileSystem(error, E_ACCESSDENIED));
        return false;
    }
    // Any error removing the property file is not checked. The certificate counts as removed once
    // its own file is gone.
    std::filesystem::remove(keyProvFileOf(file), error);
    certificates_.erase(found);
    return true;
}

}  // namespace crypto
