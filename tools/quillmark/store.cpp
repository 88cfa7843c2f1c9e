/*
 * Runs the `store` subcommands. They list the stores and the tokens' certificates as text or JSON,
 * import certificates, CRLs, PKCS #12 files and certificates whose key is on a token, remove
 * certificates, and keep the PKCS #11 provider entries in the registry. importCommand checks the
 * options, reads the file and picks a path by content: PEM text, PKCS #12, DER certificate or DER
 * CRL. A PKCS #12 import holds KeysLock throughout. It repairs leftovers, writes the key under a
 * hidden partial name, adds the certificate to store my with a key-provider property, and only
 * then renames the container. Each action runs in a platform context after the registry is
 * checked.
 */
#include "store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "activation.h"
#include "certs/cert_info.h"
#include "command_line.h"
#include "exit_status.h"
#include "host_ui.h"
#include "platform/codepage/codepage.h"
#include "platform/context/context.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/library.h"
#include "platform/crypto/messages.h"
#include "platform/crypto/names.h"
#include "platform/crypto/openssl_ptr.h"
#include "platform/crypto/provider.h"
#include "platform/crypto/store.h"
#include "platform/crypto/token_provider.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/ui/ui.h"
#include "secrets.h"
#include "token_modules.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using crypto::CertPtr;
using crypto::CrlPtr;
using crypto::UniquePtr;

// The provider names the software provider answers to. An imported key is
// filed under the Enhanced one, which is the name the control asks for.
constexpr std::string_view ENHANCED_PROVIDER = "Microsoft Enhanced Cryptographic Provider v1.0";
// isSoftwareProvider treats this name, the Enhanced one and an empty name as the same provider.
constexpr std::string_view BASE_PROVIDER = "Microsoft Base Cryptographic Provider v1.0";

// As large as a store reads; anything bigger is not a certificate file.
constexpr uintmax_t MAX_IMPORT_SIZE = 64u * 1024 * 1024;
// Derived container names are cut here (UTF-16 units), so that the number
// that makes one unique still fits in a file-name component.
constexpr size_t MAX_DERIVED_CONTAINER = 64;
// A container is one file-name component.
constexpr size_t MAX_CONTAINER_BYTES = 255;

// Where provider entries live, under HKEY_LOCAL_MACHINE.
constexpr std::string_view PROVIDERS_KEY = "SOFTWARE\\Quillmark\\Providers";
// A token label is a fixed field of 32 bytes.
constexpr size_t MAX_TOKEN_LABEL = 32;

using codepage::asciiLower;

// Lower-cased after the check, so "My" and "my" open the same store folder; listStores lists only
// lower-case folders for the same reason.
std::string checkedStoreName(const std::string& name) {
    if (!files::isPlainFileName(name)) throw UsageError("not a store name: " + name);
    return asciiLower(name);
}

// A text counts as UTF-8 when a round trip through the wide form gives back exactly the same
// bytes.
bool isUtf8(std::string_view text) { return codepage::utf8FromWide(codepage::wideFromUtf8(text)) == text; }

// A container name becomes a folder name and a line of a property file.
bool isContainerName(std::string_view name) {
    // The 255 limit counts bytes, not characters. Bytes below 0x20 and DEL are refused because the
    // name is written as a line of a property file.
    if (name.size() > MAX_CONTAINER_BYTES || !files::isPlainFileName(name) || !isUtf8(name)) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Text that goes into a registry value, a line of a property file and a
// line of output: UTF-8, no control characters.
bool isTokenText(std::string_view text) {
    // Unlike a container name, empty text is refused here, since an empty label, provider name or
    // path would leave an empty registry value or line.
    return !text.empty() && isUtf8(text) && std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// --- Text --------------------------------------------------------------------

// Names and container names come from files anyone may have written; a
// control character in them must not reach the terminal or break the
// one-item-a-line output.
std::string lineSafe(std::string_view text) {
    // Each control byte becomes four visible characters: a line feed, 0x0A, comes out as \x0A. The
    // buffer of 5 holds those four and the terminating NUL.
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Two lower-case digits a byte, without separators: the bytes 0x01 0xAB give "01ab".
// certificateOnToken compares this with the lower-cased --container, so a hex id matches in either
// case.
std::string hexOf(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += HEX[static_cast<unsigned char>(c) >> 4];
        text += HEX[static_cast<unsigned char>(c) & 0x0F];
    }
    return text;
}

// "0x" and eight digits take ten characters, and the eleventh holds the NUL.
std::string hexCode(uint32_t code) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// The known codes get words in front, and the number is kept in every case so an unexpected code
// can still be looked up.
std::string describeError(uint32_t code) {
    switch (code) {
        case crypto::E_ACCESSDENIED: return "access denied (" + hexCode(code) + ")";
        case crypto::ERROR_PATH_NOT_FOUND: return "something other than a folder is in the way (" + hexCode(code) + ")";
        case crypto::E_INVALIDARG: return "invalid argument (" + hexCode(code) + ")";
        case crypto::NTE_NO_MEMORY: return "out of memory (" + hexCode(code) + ")";
        default: return "error " + hexCode(code);
    }
}

// The X.500 string the control shows, in UTF-8 for the terminal.
std::string nameString(const X509_NAME* name) {
    // The name comes back in the ANSI code page. It is turned into UTF-8 and escaped; when it
    // cannot be formed, the last error code is shown in its place.
    const auto ansi = crypto::x500String(name);
    if (!ansi) return "(cannot be shown: " + hexCode(crypto::getLastError()) + ")";
    return lineSafe(codepage::utf8FromAnsi(*ansi));
}

std::string subjectOf(const crypto::Certificate& cert) { return nameString(X509_get_subject_name(cert.x509())); }
std::string issuerOf(const crypto::Certificate& cert) { return nameString(X509_get_issuer_name(cert.x509())); }
std::string issuerOf(const crypto::Crl& crl) { return nameString(X509_CRL_get_issuer(crl.x509Crl())); }

// The control's serial form: two upper-case hex digits a byte, most
// significant first, a blank after every second byte.
std::string serialForm(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 2 == 0) out += ' ';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out += HEX[byte >> 4];
        out += HEX[byte & 0x0F];
    }
    return out;
}

std::string timeText(const crypto::UtcFields& t) {
    // The form is "YYYY-MM-DD hh:mm:ss"; isoTime relies on the blank at index 10.
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::string timeText(crypto::Seconds when) {
    // floor, not truncation, so a time before 1970 still falls in the right day, and the time of
    // day is the remainder after that midnight.
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(when - day);
    return timeText(crypto::UtcFields{static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                                      static_cast<int>(unsigned(date.day())), static_cast<int>(clock.hours().count()),
                                      static_cast<int>(clock.minutes().count()),
                                      static_cast<int>(clock.seconds().count())});
}

// The reason is taken from the newest error, and the whole queue is then cleared so that a later
// check of ERR_peek_last_error sees only new errors.
std::string openSslReason() {
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "unknown reason";
}

// --- Keys --------------------------------------------------------------------

// Provider names compare as registry key names do, without regard to ASCII
// case; no name at all is the software provider too.
bool isSoftwareProvider(std::string_view name) {
    // Both sides are lower-cased ASCII, so "microsoft base cryptographic provider v1.0" also
    // counts as the software provider.
    return name.empty() || asciiLower(name) == asciiLower(ENHANCED_PROVIDER) ||
           asciiLower(name) == asciiLower(BASE_PROVIDER);
}

// The software provider's containers are folders directly under this one.
fs::path keysFolder() { return platform::context().home() / "keys"; }

// The file the software provider reads for a key specification.
std::string_view keyFileName(uint32_t keySpec) {
    // Any key specification other than AT_SIGNATURE is read as the exchange key.
    return keySpec == crypto::AT_SIGNATURE ? "signature.pem" : "exchange.pem";
}

std::string_view keySpecText(uint32_t keySpec) {
    return keySpec == crypto::AT_SIGNATURE ? "signature key" : "exchange key";
}

// Anything at all stands there, a dangling link included.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as something. A status that
    // cannot be read counts as nothing there.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

enum class KeyState {
    // the software provider's key files
    Present,
    BadContainerName,
    NoContainer,
    NoKeyFile,
    // a registered provider's key, as the provider answers
    OnToken,
    TokenAbsent,
    NotOnToken,
    ModuleMissing,
    NotRegistered,
    EntryDamaged,
    Unchecked,
};

struct KeyStatus {
    KeyState state;
    uint32_t error = 0;  // Unchecked: the provider's answer
};

// A key on a token: the provider is asked, silently, so it never asks for
// the PIN; finding a key needs none.
KeyStatus tokenKeyStatus(const crypto::KeyProvInfo& info) {
    // An acquired context that lacks the key falls through to the switch. The last error is read
    // straight after, before any other call can overwrite it.
    const auto context = crypto::ProviderContext::acquire(info.containerName, info.providerName, info.providerType,
                                                          crypto::CRYPT_SILENT);
    if (context && context->hasKey(info.keySpec)) return {KeyState::OnToken};
    const uint32_t error = crypto::getLastError();
    switch (error) {
        case crypto::NTE_KEYSET_NOT_DEF: return {KeyState::TokenAbsent};
        case crypto::NTE_BAD_KEYSET: return {KeyState::NotOnToken};
        case crypto::NTE_PROV_DLL_NOT_FOUND: return {KeyState::ModuleMissing};
        case crypto::NTE_PROV_TYPE_NOT_DEF: return {KeyState::NotRegistered};
        case crypto::NTE_PROV_TYPE_ENTRY_BAD: return {KeyState::EntryDamaged};
        default: return {KeyState::Unchecked, error};
    }
}

// Where the key of a key-provider property stands. The software provider's
// containers are folders of the home, looked at directly; any other
// provider is asked.
KeyStatus keyStatus(const crypto::KeyProvInfo& info) {
    // A token key is asked of its provider. A software container name is checked first because it
    // becomes a path: a name with a separator could reach outside the keys folder.
    if (!isSoftwareProvider(info.providerName)) return tokenKeyStatus(info);
    if (!isContainerName(info.containerName)) return {KeyState::BadContainerName};
    const fs::path folder = keysFolder() / info.containerName;
    std::error_code error;
    // The error codes are not looked at; a folder or file whose status cannot be read is reported
    // as missing.
    if (!fs::is_directory(folder, error)) return {KeyState::NoContainer};
    if (!fs::is_regular_file(folder / keyFileName(info.keySpec), error)) return {KeyState::NoKeyFile};
    return {KeyState::Present};
}

std::string keyStatusText(const KeyStatus& status) {
    switch (status.state) {
        case KeyState::Present: return "key file present";
        case KeyState::BadContainerName: return "container name is not a folder name";
        case KeyState::NoContainer: return "container missing";
        case KeyState::NoKeyFile: return "key file missing";
        case KeyState::OnToken: return "on the token";
        case KeyState::TokenAbsent: return "token absent";
        case KeyState::NotOnToken: return "not on the token";
        case KeyState::ModuleMissing: return "module cannot be loaded";
        case KeyState::NotRegistered: return "provider not registered";
        case KeyState::EntryDamaged: return "provider entry damaged";
        // Only Unchecked carries a code, the provider's answer, so its text is the one that shows
        // a number.
        case KeyState::Unchecked: return "cannot be checked (" + describeError(status.error) + ")";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

// A container name from the certificate's display name: no separators or
// control characters, no leading dot (it would hide the folder), and unique
// among the containers of the home.
std::string derivedContainer(const crypto::Certificate& cert) {
    // Steps: control characters, slashes and backslashes become '_', outer blanks are trimmed, the
    // name is cut at 64 units, and a leading dot becomes '_'. For example, "  Ann/Lee " gives
    // "Ann_Lee". If that name is taken, "Ann_Lee (2)" is tried, then "(3)", and so on.
    std::u16string name;
    for (char16_t c : crypto::simpleDisplayNameWide(cert, false)) {
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') c = u'_';
        name += c;
    }
    const auto first = name.find_first_not_of(u' ');
    // Both ends are trimmed of blanks. A name of blanks only becomes empty, and then the fallback
    // "Imported key" is used.
    name =
        first == std::u16string::npos ? std::u16string() : name.substr(first, name.find_last_not_of(u' ') - first + 1);
    // A cut that ends on a high surrogate drops it, so no half pair reaches the UTF-8 conversion.
    if (name.size() > MAX_DERIVED_CONTAINER) {
        name.resize(MAX_DERIVED_CONTAINER);
        if (name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
    }
    // This runs after trimming, so " .hidden" is caught as well.
    if (!name.empty() && name.front() == u'.') name.front() = u'_';
    const std::string base = name.empty() ? std::string("Imported key") : codepage::utf8FromWide(name);

    std::string candidate = base;
    // somethingAt also sees files and dangling links, so the candidate is free of anything at all
    // under that name. The numbering starts at 2 because the bare base is the first choice.
    for (int n = 2; somethingAt(keysFolder() / candidate); ++n) candidate = base + " (" + std::to_string(n) + ")";
    return candidate;
}

// PKCS #8 PEM, encrypted with AES-256-CBC under `passphrase` when one is
// given. The text lives in a BIO that wipes its memory when freed.
UniquePtr<BIO> encodeKey(EVP_PKEY* key, const std::string& passphrase) {
    // A secure-memory BIO, so the PEM text, which may hold the unencrypted key, is cleansed when
    // the BIO is freed.
    UniquePtr<BIO> bio(BIO_new(BIO_s_secmem()));
    if (!bio) throw Failure("out of memory");
    UniquePtr<EVP_CIPHER> cipher;
    if (!passphrase.empty()) {
        // The cipher is fetched only when a pass phrase is given; a null cipher makes
        // PEM_write_bio_PrivateKey_ex write the key unencrypted.
        cipher.reset(EVP_CIPHER_fetch(crypto::libraryContext(), "AES-256-CBC", crypto::PROPERTY_QUERY));
        if (!cipher) throw Failure("AES-256-CBC is not available: " + openSslReason());
    }
    const auto* kstr = reinterpret_cast<const unsigned char*>(passphrase.data());
    // With no pass phrase both the cipher and the key text are null, so OpenSSL neither encrypts
    // nor asks for a pass phrase through a callback.
    if (PEM_write_bio_PrivateKey_ex(bio.get(), key, cipher.get(), passphrase.empty() ? nullptr : kstr,
                                    static_cast<int>(passphrase.size()), nullptr, nullptr, crypto::libraryContext(),
                                    crypto::PROPERTY_QUERY) != 1) {
        throw Failure("cannot encode the private key: " + openSslReason());
    }
    return bio;
}

// Creates a file that must not exist yet, with exactly `mode`.
std::error_code writeNewFile(const fs::path& file, std::string_view contents, mode_t mode) {
    // O_EXCL refuses a file that is already there and O_NOFOLLOW refuses a link at the name. The
    // mode given to open passes through the umask, so fchmod then sets it exactly.
    files::Fd owned(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!owned) return {errno, std::generic_category()};
    const int fd = owned.get();
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    // errno is taken right after each failing call, and each later step runs only while nothing
    // has failed, so the first error is the one reported.
    if (error == 0 && !files::writeAll(fd, contents)) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // fsync comes before close, so the key is on disk before the container is renamed. A close
    // error is reported only when nothing failed earlier.
    if (!owned.close() && error == 0) error = errno;
    return {error, std::generic_category()};
}

// Holds the keys folder locked against other imports for the whole of one:
// an import looks for leftovers of an interrupted one, chooses a container
// name and puts the container in place, and none of that may interleave
// with another import doing the same.
class KeysLock {
public:
    // An existing folder is accepted; the lock is then taken on a descriptor of the folder itself.
    KeysLock() {
        const fs::path keys = keysFolder();
        if (::mkdir(keys.c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            throw Failure("cannot make " + keys.string() + ": " + std::strerror(error));
        }
        // The lock lasts as long as this object; importPkcs12 keeps it as a local for the rest of
        // the import.
        fd_ = files::lockedFolder(keys);
        if (!fd_) {
            const int error = errno;
            throw Failure("cannot lock " + keys.string() + ": " + std::strerror(error));
        }
    }

private:
    files::Fd fd_;  // closing it releases the lock
};

// An import writes its key container under a hidden name first,
// `.<container>.partial`, and gives it its name only after the certificate
// that points at it is in store my. A crash leaves one of two states, which
// the next import (holding the keys lock, so no import is under way) puts
// right: a certificate names the container, so the import had finished but
// for the rename, which is done now; or none does, and the partial container
// is an orphan holding an unencrypted key, which is removed.
constexpr std::string_view PARTIAL_SUFFIX = ".partial";

// For example, container "Ann" is built at keys/.Ann.partial.
fs::path partialFolder(const std::string& container) {
    return keysFolder() / ("." + container + std::string(PARTIAL_SUFFIX));
}

void repairInterruptedImports(crypto::Store& my, std::ostream& out) {
    std::error_code error;
    std::vector<fs::path> partials;
    // Iteration stops at the first error. The names are collected before anything is renamed or
    // removed, so the folder is not changed while it is being read.
    for (fs::directory_iterator it(keysFolder(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // At least one character must lie between the dot and the suffix: ".a.partial" counts,
        // while ".partial" and "..partial" do not.
        if (name.size() > 1 + PARTIAL_SUFFIX.size() && name.front() == '.' && name.ends_with(PARTIAL_SUFFIX)) {
            partials.push_back(it->path());
        }
    }
    for (const fs::path& partial : partials) {
        const std::string name = partial.filename().string();
        // Strips the leading dot and the suffix: ".Ann.partial" gives "Ann".
        const std::string container = name.substr(1, name.size() - 1 - PARTIAL_SUFFIX.size());
        // Only a software-provider property naming exactly this container shows the import got
        // past adding the certificate.
        const bool named = std::any_of(my.certificates().begin(), my.certificates().end(), [&](const CertPtr& cert) {
            return cert->keyProvInfo() && isSoftwareProvider(cert->keyProvInfo()->providerName) &&
                   cert->keyProvInfo()->containerName == container;
        });
        const fs::path target = keysFolder() / container;
        // Completed only when a certificate names it and the final name is free; RENAME_NOREPLACE
        // also refuses a name taken between the check and the rename. In every other case, a named
        // container whose name is taken included, the partial folder is deleted.
        if (named && !somethingAt(target) &&
            ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            out << "key container \"" << lineSafe(container) << "\" of an interrupted import completed\n";
            continue;
        }
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        out << "key container \"" << lineSafe(container) << "\" of an interrupted import removed\n";
    }
}

// A key container made by this import, under its hidden name until
// commit() gives it its own (see above). An import that fails before that
// removes it again: nothing refers to it yet. An existing container is
// refused, never touched. Made while the keys lock is held.
class NewContainer {
public:
    // Order: refuse an existing final name, make the partial folder, then mark it created. mkdir
    // has no EEXIST allowance here, so a leftover partial under the same name also stops the
    // import.
    NewContainer(std::string name, EVP_PKEY* key, const std::string& passphrase) : name_(std::move(name)) {
        folder_ = keysFolder() / name_;
        if (somethingAt(folder_)) {
            throw Failure("key container \"" + lineSafe(name_) +
                          "\" exists already and is never overwritten; choose another name with --container");
        }
        partial_ = partialFolder(name_);
        if (::mkdir(partial_.c_str(), 0700) != 0) {
            const int error = errno;
            throw Failure("cannot make the key container " + partial_.string() + ": " + std::strerror(error));
        }
        // Set only after mkdir succeeds, so undo never deletes a folder this object did not make.
        created_ = true;
        try {
            // mkdir's mode went through the umask; the provider expects 0700.
            if (::chmod(partial_.c_str(), 0700) != 0) {
                const int error = errno;
                throw Failure("cannot set the mode of " + partial_.string() + ": " + std::strerror(error));
            }
            const UniquePtr<BIO> pem = encodeKey(key, passphrase);
            const char* data = nullptr;
            const long length = BIO_get_mem_data(pem.get(), &data);
            // The key is always filed as the exchange key; importPkcs12 names AT_KEYEXCHANGE in
            // the property to match.
            const fs::path file = partial_ / keyFileName(crypto::AT_KEYEXCHANGE);
            if (const auto error = writeNewFile(file, std::string_view(data, static_cast<size_t>(length)), 0600)) {
                throw Failure("cannot write " + file.string() + ": " + error.message());
            }
            // The path the file will have after commit(), for the report; until then it lies under
            // the partial folder.
            file_ = folder_ / keyFileName(crypto::AT_KEYEXCHANGE);
        } catch (...) {
            // A destructor does not run when the constructor throws, so the partial folder is
            // removed here.
            undo();
            throw;
        }
    }
    ~NewContainer() { undo(); }
    NewContainer(const NewContainer&) = delete;
    NewContainer& operator=(const NewContainer&) = delete;

    // Gives the container its name; false (with errno) when that fails, and
    // then the container is still removed when this object goes.
    bool commit() {
        // Fails if anything took the final name since the constructor looked. created_ then stays
        // true, so the destructor still removes the partial folder.
        if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_NOREPLACE) != 0) return false;
        created_ = false;
        return true;
    }
    const std::string& name() const { return name_; }
    const fs::path& file() const { return file_; }

private:
    // created_ is cleared first, so a second call does nothing.
    void undo() {
        if (!created_) return;
        created_ = false;
        std::error_code ignored;
        fs::remove_all(partial_, ignored);
    }

    std::string name_;
    fs::path folder_;
    fs::path partial_;
    fs::path file_;
    bool created_ = false;
};

// --- Stores ------------------------------------------------------------------

// A certificate that has a key already keeps it; one whose software key has
// gone may get another. A key on a token is never replaced: the token may
// just be out of its reader.
void refuseWhenKeyHeld(const CertPtr& existing) {
    // Nothing to refuse without an existing certificate or without a key property.
    if (!existing || !existing->keyProvInfo()) return;
    const crypto::KeyProvInfo& held = *existing->keyProvInfo();
    // A token key is refused whatever its state. A software key is refused only when its file is
    // present, so a certificate whose key file is gone can take a new key.
    if (!isSoftwareProvider(held.providerName) || keyStatus(held).state == KeyState::Present) {
        throw Failure("certificate " + lineSafe(existing->fileStem()) +
                      " is in store my already, with its key in container \"" + lineSafe(held.containerName) +
                      "\" of \"" + lineSafe(held.providerName) +
                      "\"; nothing imported (remove it first to import it again)");
    }
}

// The stores one command works on, each opened once, so that what it adds
// to one is seen by the next step (a CRL after its issuer's certificate).
class Stores {
public:
    // The first open of a name is kept and returned from then on. A failed open throws and leaves
    // an empty slot, so a later call tries again.
    crypto::Store& open(const std::string& name) {
        auto& slot = open_[name];
        if (!slot) {
            slot = crypto::Store::openSystem(name);
            if (!slot) throw Failure("cannot open store " + name + ": " + describeError(crypto::getLastError()));
        }
        return *slot;
    }

private:
    // std::less<> lets the map be searched with other string types as well.
    std::map<std::string, std::unique_ptr<crypto::Store>, std::less<>> open_;
};

// Matches on the exact DER bytes, by a linear search.
CertPtr findByDer(const crypto::Store& store, std::string_view der) {
    for (const CertPtr& cert : store.certificates()) {
        if (cert->der() == der) return cert;
    }
    return nullptr;
}

bool isCa(const crypto::Certificate& cert) {
    // X509_check_ca may leave entries on the error queue, which is cleared so later checks of the
    // queue are not misled.
    const bool ca = X509_check_ca(cert.x509()) != 0;
    ERR_clear_error();
    return ca;
}

bool isSelfSigned(const crypto::Certificate& cert) {
    // With its second argument 1, X509_self_signed checks the signature too, not only the names.
    const bool selfSigned = X509_self_signed(cert.x509(), 1) == 1;
    ERR_clear_error();
    return selfSigned;
}

std::string caStoreFor(const crypto::Certificate& cert) { return isSelfSigned(cert) ? "root" : "ca"; }

// A certificate that is not a CA goes to my even when it is self-signed.
std::string defaultStoreFor(const crypto::Certificate& cert) { return isCa(cert) ? caStoreFor(cert) : "my"; }

void addCertificate(Stores& stores, const std::string& storeName, const crypto::Certificate& cert, std::ostream& out) {
    crypto::Store& store = stores.open(storeName);
    // The same certificate already present is reported and skipped, not treated as an error, so
    // importing a file twice succeeds.
    if (const CertPtr existing = findByDer(store, cert.der())) {
        out << "certificate " << lineSafe(existing->fileStem()) << " already in store " << store.name() << ": "
            << subjectOf(cert) << '\n';
        return;
    }
    const CertPtr stored = store.add(cert.der());
    if (!stored) {
        throw Failure("cannot add " + subjectOf(cert) + " to store " + store.name() + ": " +
                      describeError(crypto::getLastError()));
    }
    out << "certificate " << lineSafe(stored->fileStem()) << " added to store " << store.name() << ": "
        << subjectOf(cert) << '\n';
}

// A CRL belongs in the store of the certificate that signed it.
void addCrl(Stores& stores, const crypto::Crl& crl, std::ostream& out) {
    // Store ca is searched before root. Every certificate there with the CRL's issuer name is
    // tried until one's public key verifies the CRL, and the store of that certificate becomes its
    // home.
    crypto::Store* home = nullptr;
    bool subjectSeen = false;
    for (const std::string name : {"ca", "root"}) {
        crypto::Store& store = stores.open(name);
        // The second argument continues the search after the previous match. The loop stops as
        // soon as a home is found.
        for (CertPtr issuer = store.findBySubjectName(crl.issuerDer()); issuer && !home;
             issuer = store.findBySubjectName(crl.issuerDer(), issuer.get())) {
            subjectSeen = true;
            if (X509_CRL_verify(crl.x509Crl(), X509_get0_pubkey(issuer->x509())) == 1) home = &store;
            ERR_clear_error();
        }
        if (home) break;
    }
    if (!home) {
        // subjectSeen tells an issuer that is there but did not sign this CRL apart from no issuer
        // at all, so the message says which.
        if (subjectSeen) {
            throw Failure("the CRL of " + issuerOf(crl) +
                          " is not signed by the certificate of that name in store ca or root");
        }
        throw Failure("no certificate of the CRL's issuer " + issuerOf(crl) +
                      " in store ca or root; import the issuer's certificate first");
    }
    // The same CRL bytes already held are reported and skipped.
    for (const CrlPtr& held : home->crls()) {
        if (held->der() == crl.der()) {
            out << "crl " << lineSafe(held->fileStem()) << " already in store " << home->name() << ": " << issuerOf(crl)
                << '\n';
            return;
        }
    }
    const CrlPtr stored = home->addCrl(crl.der());
    if (!stored) {
        // CRYPT_E_EXISTS from addCrl is reported as the store holding a newer CRL and is not an
        // error.
        if (crypto::getLastError() == crypto::CRYPT_E_EXISTS) {
            out << "crl of " << issuerOf(crl) << " not added: store " << home->name() << " holds a newer one\n";
            return;
        }
        throw Failure("cannot add the CRL of " + issuerOf(crl) + " to store " + home->name() + ": " +
                      describeError(crypto::getLastError()));
    }
    out << "crl " << lineSafe(stored->fileStem()) << " added to store " << home->name() << ": " << issuerOf(crl)
        << '\n';
}

// --- Import files ------------------------------------------------------------

struct Bundle {
    std::vector<CertPtr> certificates;
    std::vector<CrlPtr> crls;
};

std::string readImportFile(const fs::path& file) {
    std::error_code error;
    // status follows links, so a link to a regular file is read. The size is checked before
    // anything is read, and an error getting it also refuses the file.
    const auto status = fs::status(file, error);
    if (error || !fs::is_regular_file(status)) throw InputError("cannot read " + file.string() + ": not a file");
    if (fs::file_size(file, error) > MAX_IMPORT_SIZE || error) {
        throw InputError("cannot read " + file.string() + ": larger than a certificate file can be");
    }
    std::string contents;
    if (files::readWholeFile(file, contents) != files::ReadResult::Ok) throw InputError("cannot read " + file.string());
    return contents;
}

// Every block must be a certificate or a CRL: a file that also holds a key
// or something else is refused whole rather than imported in part.
Bundle readPem(std::string_view text, const std::string& file) {
    // The BIO reads the text in place. The int cast holds because readImportFile refuses anything
    // over 64 MiB.
    UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw Failure("out of memory");
    Bundle bundle;
    // Blocks are counted from 1 for the messages.
    for (size_t block = 1;; ++block) {
        char* rawName = nullptr;
        char* rawHeader = nullptr;
        unsigned char* rawData = nullptr;
        long length = 0;
        // Cleared so that, if the read fails, the queue holds only this read's errors.
        ERR_clear_error();
        const int read = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length);
        // Ownership is taken right after the call, so every exit from this iteration frees what
        // PEM_read_bio allocated.
        const UniquePtr<char> name(rawName);
        const UniquePtr<char> header(rawHeader);
        const UniquePtr<uint8_t> data(rawData);
        if (read != 1) {
            const unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            // No further start line is the normal end of the text; any other failure means a
            // damaged block. Text with no block at all also ends here and is refused after the
            // loop.
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
            throw InputError(file + ": PEM block " + std::to_string(block) + " is damaged");
        }
        const std::string_view type(name.get());
        const std::string_view der(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(length));
        // Both the current and the older PEM label for a certificate are accepted.
        if (type == "CERTIFICATE" || type == "X509 CERTIFICATE") {
            CertPtr cert = crypto::Certificate::fromDer(der);
            if (!cert) throw InputError(file + ": PEM block " + std::to_string(block) + " is not a certificate");
            bundle.certificates.push_back(std::move(cert));
        } else if (type == "X509 CRL") {
            CrlPtr crl = crypto::Crl::fromDer(der);
            if (!crl) throw InputError(file + ": PEM block " + std::to_string(block) + " is not a CRL");
            bundle.crls.push_back(std::move(crl));
        } else if (type.find("PRIVATE KEY") != std::string_view::npos) {
            throw InputError(file + " holds a private key; import a certificate with its key as a PKCS #12 file");
        } else {
            throw InputError(file + ": PEM block " + std::to_string(block) + " (" + lineSafe(type) +
                             ") is neither a certificate nor a CRL");
        }
    }
    // Reached when the text contains "-----BEGIN " but no block could be read from it.
    if (bundle.certificates.empty() && bundle.crls.empty()) throw InputError(file + " holds no PEM block");
    return bundle;
}

// A PKCS #12 structure, decoded in our library context so that its
// decryption finds the legacy algorithms (RC2, 3DES) that older exports use.
UniquePtr<PKCS12> decodePkcs12(std::string_view der) {
    // Made first with the library context and property query, so that d2i_PKCS12 decodes into an
    // object tied to that context.
    PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, crypto::libraryContext(), crypto::PROPERTY_QUERY);
    if (raw == nullptr) throw Failure("out of memory");
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i frees the object it was given when the bytes do not decode.
    const bool decoded = d2i_PKCS12(&raw, &bytes, static_cast<long>(der.size())) != nullptr;
    UniquePtr<PKCS12> p12(raw);
    ERR_clear_error();
    // A null result lets importCommand go on to try the bytes as a DER certificate and then as a
    // CRL.
    if (!decoded) return nullptr;
    return p12;
}

struct Pkcs12Contents {
    UniquePtr<EVP_PKEY> key;
    CertPtr certificate;
    std::vector<CertPtr> others;
};

// The MAC of a PKCS #12 file does not verify under the password tried.
class WrongPassword : public Failure {
public:
    using Failure::Failure;
};

Pkcs12Contents openPkcs12(PKCS12* p12, const std::string& password, const std::string& file) {
    ERR_clear_error();
    // A file without a MAC skips the check, and PKCS12_parse alone decides.
    if (PKCS12_mac_present(p12)) {
        // An empty password may have been written as no password at all.
        const bool verified = PKCS12_verify_mac(p12, password.c_str(), -1) == 1 ||
                              (password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1);
        if (!verified) {
            // A failed check that left the error queue empty is taken as a wrong password, which
            // the callers may try again. One that left an error is reported with its reason and
            // not retried.
            if (ERR_peek_last_error() == 0) throw WrongPassword("wrong password for " + file);
            throw Failure("cannot check the password of " + file + ": " + openSslReason());
        }
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawOthers = nullptr;
    // All three outputs are owned before parsed is checked, so a failed parse still frees whatever
    // it filled in.
    const int parsed = PKCS12_parse(p12, password.c_str(), &rawKey, &rawCert, &rawOthers);
    Pkcs12Contents contents;
    contents.key.reset(rawKey);
    const UniquePtr<X509> cert(rawCert);
    const UniquePtr<STACK_OF(X509)> others(rawOthers);
    if (parsed != 1) throw Failure("cannot read " + file + ": " + openSslReason());

    // Each X509 from the parse becomes the module's Certificate by a DER round trip; one that does
    // not decode ends the import.
    const auto toContext = [](X509* x509) {
        const CertPtr ours = crypto::Certificate::fromDer(crypto::encodeDer(i2d_X509, x509));
        if (!ours) throw Failure("a certificate in the PKCS #12 file does not decode");
        return ours;
    };
    if (cert) contents.certificate = toContext(cert.get());
    for (int i = 0; i < sk_X509_num(others.get()); ++i) {
        contents.others.push_back(toContext(sk_X509_value(others.get(), i)));
    }
    ERR_clear_error();
    return contents;
}

struct ImportOptions {
    std::optional<std::string> store;
    std::optional<std::string> password;
    std::optional<std::string> container;
    std::optional<std::string> protect;
    std::optional<std::string> provider;
    bool trustRoot = false;
};

// A password given is the only one tried. Without one, the empty password
// (many exports have it), then the user is asked, on a terminal only.
Pkcs12Contents openPkcs12WithPassword(PKCS12* p12, const ImportOptions& options, const std::string& file) {
    // A password given on the command line or from a file is tried alone; WrongPassword goes
    // straight to the caller.
    if (options.password) return openPkcs12(p12, *options.password, file);
    // Only WrongPassword is caught for the empty try; any other failure ends the import here.
    try {
        return openPkcs12(p12, "", file);
    } catch (const WrongPassword&) {
    }
    constexpr int TRIES = 3;
    // Three answers at most. From the second on, retry is set, which also makes a
    // SecretAnsweringUserInterface pass the request to the interface it wraps. Three wrong answers
    // rethrow on attempt 2, since attempt + 1 is then 3.
    for (int attempt = 0;; ++attempt) {
        ui::SecretRequest request;
        request.who = file;
        request.what = ui::SecretKind::PassPhrase;
        request.retry = attempt > 0;
        ui::SecretAnswer answer = platform::context().ui().askSecret(request);
        // No answer, for example with no terminal, ends the import at once with a hint about the
        // password options.
        if (!answer.ok) {
            throw WrongPassword("wrong password for " + file +
                                " (give it with --password-file or --password-fd, or on a terminal)");
        }
        try {
            Pkcs12Contents contents = openPkcs12(p12, answer.secret, file);
            // The answer is wiped both when it opens the file and when it is wrong.
            wipeSecret(answer.secret);
            return contents;
        } catch (const WrongPassword&) {
            wipeSecret(answer.secret);
            if (attempt + 1 == TRIES) throw;
        }
    }
}

// Whether a self-signed CA certificate that came inside a PKCS #12 file
// becomes a trust anchor: only when asked on the command line, or when the
// user says yes, as the platform's own import asks before it adds a root.
// Anything else, no terminal included, keeps it out of store root.
bool trustedAsRoot(const crypto::Certificate& cert, const ImportOptions& options) {
    // --trust-root skips the question.
    if (options.trustRoot) return true;
    // In the same groups as the certificate windows show it.
    const std::string thumbprint = qm::formatSerial(crypto::sha1(cert.der()));
    ui::MessageBoxRequest request;
    request.caption = codepage::ansiFromUtf8("Security Warning");
    request.text = codepage::ansiFromUtf8(
        "You are about to trust a root certification authority that came with the PKCS #12 file:\n\n" +
        subjectOf(cert) + "\nThumbprint (SHA-1): " + thumbprint +
        "\n\nEvery certificate it issues, and every signature made with one, will then verify as trusted. "
        "Trust it only if you know it is genuine.\n\nTrust this certificate as a root?");
    request.buttons = ui::Buttons::YesNo;
    request.icon = ui::Icon::Warning;
    // Only Yes trusts it; No, or any other button, keeps the certificate out of store root.
    return platform::context().ui().messageBox(request) == ui::Button::Yes;
}

void importBundle(const Bundle& bundle, const ImportOptions& options, std::ostream& out) {
    // These options belong to the PKCS #12 path and are refused for PEM and DER input.
    if (options.password || options.container || options.protect || options.trustRoot) {
        throw UsageError("--password, --container, --protect and --trust-root apply to PKCS #12 files only");
    }
    // With certificates present, --store applies to every one of them, and the CRLs in the bundle
    // still go to their issuer's store.
    if (options.store && bundle.certificates.empty()) {
        throw UsageError("--store applies to certificates; a CRL goes to the store of its issuer");
    }
    Stores stores;
    // Certificates first, so that a CRL finds an issuer that came with it.
    for (const CertPtr& cert : bundle.certificates) {
        // --store overrides the per-certificate choice among root, ca and my.
        addCertificate(stores, options.store ? *options.store : defaultStoreFor(*cert), *cert, out);
    }
    for (const CrlPtr& crl : bundle.crls) addCrl(stores, *crl, out);
}

void importPkcs12(PKCS12* p12, const ImportOptions& options, const std::string& file, std::ostream& out) {
    // The certificate with the key always goes to my, so a store choice is refused before any
    // password is asked for.
    if (options.store) {
        throw UsageError("--store does not apply to a PKCS #12 file: its certificate goes to store my");
    }
    Pkcs12Contents contents = openPkcs12WithPassword(p12, options, file);
    if (!contents.key) throw InputError(file + " holds no private key; import its certificates as PEM or DER");
    if (!contents.certificate) throw InputError(file + " holds a private key but not its certificate");
    const crypto::Certificate& cert = *contents.certificate;
    // The key must belong to the certificate. The error queue is cleared because a mismatch leaves
    // entries on it.
    if (X509_check_private_key(cert.x509(), contents.key.get()) != 1) {
        ERR_clear_error();
        throw InputError(file + ": the private key does not belong to the certificate " + subjectOf(cert));
    }
    // The software provider signs and decrypts with RSA keys only.
    if (EVP_PKEY_get_base_id(contents.key.get()) != EVP_PKEY_RSA) {
        throw Failure(file + ": the private key is not an RSA key, which the software provider needs");
    }

    // Held to the end of this function: the repair, the name choice, the new container, the store
    // change and the rename all happen under it.
    const KeysLock keysLock;
    Stores stores;
    crypto::Store& my = stores.open("my");
    // The repair runs before refuseWhenKeyHeld, so a container it has just completed counts as
    // present.
    repairInterruptedImports(my, out);
    const CertPtr existing = findByDer(my, cert.der());
    refuseWhenKeyHeld(existing);

    // A --container name was checked by isContainerName in importCommand; without one, a name is
    // derived from the certificate.
    const std::string name = options.container ? *options.container : derivedContainer(cert);
    // An empty pass phrase means unencrypted. importCommand refuses an empty --protect, so ""
    // comes only from no option.
    NewContainer container(name, contents.key.get(), options.protect.value_or(""));
    // The property always names the Enhanced provider, a full RSA provider type and the exchange
    // key, which matches what NewContainer wrote.
    const crypto::KeyProvInfo info{std::string(ENHANCED_PROVIDER), crypto::PROV_RSA_FULL, container.name(),
                                   crypto::AT_KEYEXCHANGE};
    // The certificate is stored before the container gets its name. A crash in between leaves a
    // partial container that a certificate names, which repairInterruptedImports completes.
    const CertPtr stored = my.add(cert.der(), info);
    if (!stored) {
        throw Failure("cannot add " + subjectOf(cert) + " to store my: " + describeError(crypto::getLastError()));
    }
    if (!container.commit()) {
        const int error = errno;
        // Nothing must point at a container that is not there.
        if (!existing) my.remove(*stored);
        throw Failure("cannot name the key container \"" + lineSafe(name) + "\": " + std::strerror(error) +
                      "; nothing imported");
    }
    out << "key container \"" << lineSafe(container.name()) << "\" created: exchange key, "
        << (options.protect ? "protected by a pass phrase" : "unencrypted") << ", " << container.file().string()
        << '\n';
    out << "certificate " << lineSafe(stored->fileStem())
        << (existing ? " in store my now has its key" : " added to store my") << ": " << subjectOf(cert) << '\n';

    // CA certificates go to store ca; a self-signed one goes to root, where
    // it becomes a trust anchor, only when the user trusts it.
    for (const CertPtr& other : contents.others) {
        // Certificates in the file that are not CAs are reported and left out.
        if (!isCa(*other)) {
            out << "certificate skipped, not a CA certificate: " << subjectOf(*other) << '\n';
            continue;
        }
        // trustedAsRoot is called only for self-signed ones, so a CA that is not self-signed never
        // causes a prompt.
        const bool root = isSelfSigned(*other) && trustedAsRoot(*other, options);
        if (isSelfSigned(*other) && !root) {
            out << "root certificate not trusted (--trust-root trusts it), so it goes to store ca: "
                << subjectOf(*other) << '\n';
        }
        addCertificate(stores, root ? "root" : "ca", *other, out);
    }
}

// The registered provider's entry, or why there is none.
crypto::RegisteredProvider registeredProvider(const std::string& provider) {
    // A null entry has two causes, and the last error tells a damaged entry apart from none at
    // all.
    auto entry = crypto::findRegisteredProvider(provider);
    if (entry) return *entry;
    if (crypto::getLastError() == crypto::NTE_PROV_TYPE_ENTRY_BAD) {
        throw Failure("the entry of provider \"" + lineSafe(provider) +
                      "\" is damaged (`quillmark store provider list` shows it)");
    }
    throw Failure("no provider \"" + lineSafe(provider) + "\" is registered; add it with `quillmark store provider add`");
}

// What stops a token from being read, for a message.
std::string tokenProblem(uint32_t error) {
    switch (error) {
        // The two states a user can act on get words; every other code is described by
        // describeError.
        case crypto::NTE_KEYSET_NOT_DEF: return "the token is absent";
        case crypto::NTE_PROV_DLL_NOT_FOUND: return "the module cannot be loaded";
        default: return describeError(error);
    }
}

// The certificate on a provider's token whose label, or id in hex, is
// `container`: the one that goes with the key of that name.
CertPtr certificateOnToken(const std::string& provider, const std::string& container) {
    const crypto::RegisteredProvider entry = registeredProvider(provider);
    const auto contents = crypto::readTokenCertificates(entry);
    if (!contents) {
        throw Failure("cannot read the token of provider \"" + lineSafe(provider) +
                      "\": " + tokenProblem(crypto::getLastError()));
    }
    // Two passes: the labels of all the certificates are tried first, then the ids. So a label
    // that happens to look like hex wins over an id. An empty id never matches.
    for (const bool byLabel : {true, false}) {
        for (const crypto::TokenCertificate& held : contents->certificates) {
            // Example: --container "0A1B" matches an id of the bytes 0x0a 0x1b, since hexOf gives
            // "0a1b" and the container is lower-cased.
            const bool named = byLabel ? held.label == container : !held.id.empty() && hexOf(held.id) == asciiLower(container);
            if (!named) continue;
            CertPtr cert = crypto::Certificate::fromDer(held.der);
            if (!cert) throw Failure("the certificate \"" + lineSafe(container) + "\" on the token does not decode");
            return cert;
        }
    }
    throw Failure("no certificate \"" + lineSafe(container) + "\" on the token \"" + lineSafe(contents->tokenLabel) +
                  "\" of provider \"" + lineSafe(provider) + "\" (`quillmark store list` shows its certificates)");
}

// A certificate whose key lives on a token: it goes to "my" with a
// key-provider property that names the provider and the key's label (or
// id). No key file is written. The provider is asked, without a PIN,
// whether the key is there, so that no certificate points at a key that
// cannot be reached.
void importTokenCertificate(const Bundle& bundle, const ImportOptions& options, const std::string& file,
                            std::ostream& out) {
    // One certificate and no CRLs: a PEM file with a chain is refused, because only one property
    // can be written.
    if (bundle.certificates.size() != 1 || !bundle.crls.empty()) {
        throw InputError(file + ": --provider takes a file with exactly one certificate");
    }
    const crypto::Certificate& cert = *bundle.certificates.front();
    const std::string& provider = *options.provider;
    const std::string& container = *options.container;
    // The provider signs with RSA keys only.
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(cert.x509())) != EVP_PKEY_RSA) {
        throw Failure(file + ": the certificate's key is not an RSA key, which a token provider needs");
    }
    // Called only for its refusals, so an unregistered or damaged provider is named before the
    // token is asked anything.
    registeredProvider(provider);
    const crypto::KeyProvInfo info{provider, crypto::PROV_RSA_FULL, container, crypto::AT_KEYEXCHANGE};
    // Asked silently, so no PIN prompt appears. Anything other than OnToken stops the import
    // before store my is opened.
    const KeyStatus status = tokenKeyStatus(info);
    if (status.state != KeyState::OnToken) {
        throw Failure("key \"" + lineSafe(container) + "\" of provider \"" + lineSafe(provider) +
                      "\": " + keyStatusText(status) + "; nothing imported");
    }

    Stores stores;
    crypto::Store& my = stores.open("my");
    const CertPtr existing = findByDer(my, cert.der());
    // No keys lock is taken here, because no key file is written.
    refuseWhenKeyHeld(existing);
    const CertPtr stored = my.add(cert.der(), info);
    if (!stored) {
        throw Failure("cannot add " + subjectOf(cert) + " to store my: " + describeError(crypto::getLastError()));
    }
    out << "certificate " << lineSafe(stored->fileStem())
        << (existing ? " in store my now has its key" : " added to store my") << ": " << subjectOf(cert) << '\n';
    out << "key \"" << lineSafe(container) << "\" on the token of provider \"" << lineSafe(provider)
        << "\" (no key file written)\n";
}

// --- Subcommands -------------------------------------------------------------

void printCertificate(const crypto::Certificate& cert, std::ostream& out) {
    out << "  certificate " << lineSafe(cert.fileStem()) << '\n';
    out << "    subject      " << subjectOf(cert) << '\n';
    out << "    issuer       " << issuerOf(cert) << '\n';
    out << "    serial       " << serialForm(cert.serialNumber()) << '\n';
    out << "    valid from   " << timeText(cert.notBefore()) << " UTC\n";
    out << "    valid to     " << timeText(cert.notAfter()) << " UTC\n";
    const auto& info = cert.keyProvInfo();
    if (!info) {
        out << "    key          none\n";
        return;
    }
    // For a token key, keyStatus asks the provider silently, so listing may load the provider's
    // module but never asks for a PIN.
    out << "    key          provider \"" << lineSafe(info->providerName) << "\" (type " << info->providerType
        << "), container \"" << lineSafe(info->containerName) << "\", " << keySpecText(info->keySpec) << ": "
        << keyStatusText(keyStatus(*info)) << '\n';
}

void printCrl(const crypto::Crl& crl, std::ostream& out) {
    const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.x509Crl());
    out << "  crl " << lineSafe(crl.fileStem()) << '\n';
    out << "    issuer       " << issuerOf(crl) << '\n';
    out << "    this update  " << timeText(crl.thisUpdateTime()) << " UTC\n";
    if (const auto next = crl.nextUpdateTime()) {
        out << "    next update  " << timeText(*next) << " UTC\n";
    } else {
        out << "    next update  none\n";
    }
    // sk_X509_REVOKED_num gives -1 for a CRL without a revoked list; the max shows that as 0.
    out << "    entries      " << std::max(sk_X509_REVOKED_num(revoked), 0) << '\n';
}

bool listStore(const std::string& name, std::ostream& out, std::ostream& err) {
    // Listing never creates a store: one that is not there is empty.
    if (!somethingAt(platform::context().home() / "stores" / name)) {
        out << "store " << name << "\n  empty\n";
        return true;
    }
    const auto store = crypto::Store::openSystem(name);
    if (!store) {
        // An error opening the store goes to err and returns false, so the caller still lists the
        // rest and exits with a failure.
        err << "quillmark store: cannot open store " << name << ": " << describeError(crypto::getLastError()) << '\n';
        return false;
    }
    out << "store " << store->name() << '\n';
    // "empty" is printed only when the store holds neither certificates nor CRLs.
    if (store->certificates().empty() && store->crls().empty()) out << "  empty\n";
    for (const CertPtr& cert : store->certificates()) printCertificate(*cert, out);
    for (const CrlPtr& crl : store->crls()) printCrl(*crl, out);
    return true;
}

std::vector<std::string> providerNames() {
    registry::Key key;
    std::vector<std::string> names;
    // A missing providers key gives an empty list, not an error.
    if (platform::context().registry().openKey(registry::Root::LocalMachine, PROVIDERS_KEY, registry::KEY_READ,
                                               key) == registry::ERROR_SUCCESS) {
        key.enumSubKeys(names);
    }
    return names;
}

// "2020-01-01T00:00:00Z"
template <class Time>
std::string isoTime(const Time& when) {
    std::string text = timeText(when);
    // Index 10 is the blank between date and time: "2020-01-01 00:00:00" becomes
    // "2020-01-01T00:00:00Z".
    text[10] = 'T';
    return text + "Z";
}

nlohmann::json certificateJson(const crypto::Certificate& cert) {
    // Shared by store and token entries. storeJson adds file and key, and tokenJson adds label, id
    // and storeMy.
    nlohmann::json json{{"subject", subjectOf(cert)},
                        {"issuer", issuerOf(cert)},
                        {"serial", serialForm(cert.serialNumber())},
                        {"notBefore", isoTime(cert.notBefore())},
                        {"notAfter", isoTime(cert.notAfter())}};
    return json;
}

std::optional<nlohmann::json> storeJson(const std::string& name, std::ostream& err) {
    // A store that is not there gets the same shape, with empty arrays.
    nlohmann::json json{{"name", name}, {"certificates", nlohmann::json::array()}, {"crls", nlohmann::json::array()}};
    if (!somethingAt(platform::context().home() / "stores" / name)) return json;
    const auto store = crypto::Store::openSystem(name);
    if (!store) {
        err << "quillmark store: cannot open store " << name << ": " << describeError(crypto::getLastError()) << '\n';
        return std::nullopt;
    }
    for (const CertPtr& cert : store->certificates()) {
        nlohmann::json entry = certificateJson(*cert);
        entry["file"] = cert->fileStem();
        if (const auto& info = cert->keyProvInfo()) {
            // The status text is the same as the plain listing's, so both outputs agree.
            entry["key"] = {{"provider", info->providerName},
                            {"providerType", info->providerType},
                            {"container", info->containerName},
                            {"keySpec", info->keySpec == crypto::AT_SIGNATURE ? "signature" : "exchange"},
                            {"status", keyStatusText(keyStatus(*info))}};
        } else {
            // An explicit null, so every certificate entry has a key member.
            entry["key"] = nullptr;
        }
        json["certificates"].push_back(std::move(entry));
    }
    for (const CrlPtr& crl : store->crls()) {
        const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl->x509Crl());
        const auto next = crl->nextUpdateTime();
        // nextUpdate is null when the CRL gives none, and entries is never negative.
        json["crls"].push_back({{"file", crl->fileStem()},
                                {"issuer", issuerOf(*crl)},
                                {"thisUpdate", isoTime(crl->thisUpdateTime())},
                                {"nextUpdate", next ? nlohmann::json(isoTime(*next)) : nlohmann::json(nullptr)},
                                {"entries", std::max(sk_X509_REVOKED_num(revoked), 0)}});
    }
    return json;
}

// The certificates of a provider's token, with where each stands in "my".
struct TokenListing {
    std::optional<crypto::TokenContents> contents;
    std::string problem;                 // when there are no contents
    std::vector<std::string> inStoreMy;  // per certificate: its file stem in "my", or ""
};

TokenListing readToken(const std::string& provider) {
    TokenListing listing;
    const auto entry = crypto::findRegisteredProvider(provider);
    // readToken gets names from providerNames, whose keys exist, so an entry that cannot be read
    // is reported as damaged.
    if (!entry) {
        listing.problem = "provider entry damaged";
        return listing;
    }
    listing.contents = crypto::readTokenCertificates(*entry);
    if (!listing.contents) {
        listing.problem = tokenProblem(crypto::getLastError());
        return listing;
    }
    std::unique_ptr<crypto::Store> my;
    // Store my is opened only if its folder exists, so that reading a token never creates it.
    if (somethingAt(platform::context().home() / "stores" / "my")) my = crypto::Store::openSystem("my");
    for (const crypto::TokenCertificate& held : listing.contents->certificates) {
        const CertPtr found = my ? findByDer(*my, held.der) : nullptr;
        // inStoreMy runs in step with certificates: index i holds the file stem for certificate i,
        // or "" when it is not in my.
        listing.inStoreMy.push_back(found ? found->fileStem() : std::string());
    }
    return listing;
}

void listToken(const std::string& provider, std::ostream& out) {
    const TokenListing listing = readToken(provider);
    if (!listing.contents) {
        // A token that cannot be read is reported in the listing, not as a failure, so the exit
        // status is unchanged.
        out << "token of provider \"" << lineSafe(provider) << "\"\n  cannot be read: " << listing.problem << '\n';
        return;
    }
    out << "token \"" << lineSafe(listing.contents->tokenLabel) << "\" of provider \"" << lineSafe(provider) << "\"\n";
    if (listing.contents->certificates.empty()) out << "  no certificates\n";
    for (size_t i = 0; i < listing.contents->certificates.size(); ++i) {
        const crypto::TokenCertificate& held = listing.contents->certificates[i];
        out << "  certificate \"" << lineSafe(held.label) << "\"";
        if (!held.id.empty()) out << " (id " << hexOf(held.id) << ")";
        out << '\n';
        const CertPtr cert = crypto::Certificate::fromDer(held.der);
        if (!cert) {
            out << "    does not decode\n";
            continue;
        }
        out << "    subject      " << subjectOf(*cert) << '\n';
        out << "    issuer       " << issuerOf(*cert) << '\n';
        out << "    serial       " << serialForm(cert->serialNumber()) << '\n';
        out << "    valid from   " << timeText(cert->notBefore()) << " UTC\n";
        out << "    valid to     " << timeText(cert->notAfter()) << " UTC\n";
        if (!listing.inStoreMy[i].empty()) {
            out << "    store my     " << lineSafe(listing.inStoreMy[i]) << '\n';
        } else {
            // The hint names the label, or the hex id when there is no label: the two forms
            // certificateOnToken accepts.
            const std::string name = held.label.empty() ? hexOf(held.id) : held.label;
            out << "    store my     not there (quillmark store import --provider \"" << lineSafe(provider)
                << "\" --container \"" << lineSafe(name) << "\")\n";
        }
    }
}

nlohmann::json tokenJson(const std::string& provider) {
    const TokenListing listing = readToken(provider);
    nlohmann::json json{{"provider", provider}};
    if (!listing.contents) {
        json["error"] = listing.problem;
        return json;
    }
    json["token"] = listing.contents->tokenLabel;
    json["slot"] = listing.contents->slot;
    json["certificates"] = nlohmann::json::array();
    for (size_t i = 0; i < listing.contents->certificates.size(); ++i) {
        const crypto::TokenCertificate& held = listing.contents->certificates[i];
        const CertPtr cert = crypto::Certificate::fromDer(held.der);
        // A certificate that does not decode still gets an entry, with only label, id and storeMy.
        nlohmann::json entry = cert ? certificateJson(*cert) : nlohmann::json::object();
        entry["label"] = held.label;
        entry["id"] = hexOf(held.id);
        entry["storeMy"] = listing.inStoreMy[i].empty() ? nlohmann::json(nullptr) : nlohmann::json(listing.inStoreMy[i]);
        json["certificates"].push_back(std::move(entry));
    }
    return json;
}

}  // namespace

int listStores(const ListOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<std::string> names;
    if (options.store) {
        const std::string name = checkedStoreName(*options.store);
        // The stores the control opens are there for it even before they
        // hold anything; any other name must be a store of the home.
        const bool systemStore = name == "my" || name == "ca" || name == "root" || name == "addressbook";
        if (!systemStore && !somethingAt(platform::context().home() / "stores" / name)) {
            throw Failure("there is no store " + name);
        }
        names.push_back(name);
    } else {
        const fs::path folder = platform::context().home() / "stores";
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Stores are folders named in lower case; anything else there is
            // not a store anyone can open.
            std::error_code ignored;
            // Only lower-case folders, because checkedStoreName lower-cases every name given, so
            // an upper-case folder could never be opened by name.
            if (it->is_directory(ignored) && name == asciiLower(name)) names.push_back(name);
        }
        // A stores folder that is not there is no error: the listing is simply empty.
        if (error && error != std::errc::no_such_file_or_directory) {
            err << "quillmark store: cannot read " << folder.string() << ": " << error.message() << '\n';
            return EXIT_FAILED;
        }
        std::sort(names.begin(), names.end());
    }
    // The whole listing shows the tokens of the registered providers too.
    const std::vector<std::string> providers = options.store ? std::vector<std::string>() : providerNames();

    if (options.json) {
        nlohmann::json document{{"stores", nlohmann::json::array()}};
        bool ok = true;
        for (const std::string& name : names) {
            auto store = storeJson(name, err);
            // A store that cannot be opened is left out of the document while the others are still
            // written, and the exit status shows the failure.
            ok = ok && store.has_value();
            if (store) document["stores"].push_back(std::move(*store));
        }
        if (!options.store) {
            document["tokens"] = nlohmann::json::array();
            for (const std::string& provider : providers) document["tokens"].push_back(tokenJson(provider));
        }
        // With the replace handler, bytes that are not valid UTF-8 in names are replaced in the
        // output instead of making dump throw.
        out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return ok ? EXIT_OK : EXIT_FAILED;
    }

    if (names.empty() && providers.empty()) {
        out << "no stores\n";
        return EXIT_OK;
    }
    bool ok = true;
    size_t sections = 0;
    for (const std::string& name : names) {
        // One blank line between sections, with none before the first, across both stores and
        // tokens.
        if (sections++ > 0) out << '\n';
        // listStore is called before the &&, so each store is listed even after an earlier one
        // failed.
        ok = listStore(name, out, err) && ok;
    }
    for (const std::string& provider : providers) {
        if (sections++ > 0) out << '\n';
        listToken(provider, out);
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}

namespace {

struct ImportArguments {
    std::string file;
    std::optional<std::string> store;
    SecretOptions password;
    std::optional<std::string> container;
    std::optional<std::string> protect;
    std::optional<std::string> protectFile;
    std::optional<std::string> provider;
    bool trustRoot = false;
};

// Turns the parsed arguments into ImportOptions, refuses combinations that do not fit the chosen
// path, then dispatches by the file's content.
int importCommand(const ImportArguments& arguments, std::ostream& out) {
    ImportOptions options;
    if (arguments.store) options.store = checkedStoreName(*arguments.store);
    // The password is read here, before the usage checks below, so a file or descriptor given for
    // it is always read.
    options.password = readSecret(arguments.password, std::cerr);
    options.container = arguments.container;
    // --protect and --protect-file exclude each other on the command line, so at most one branch
    // applies.
    if (arguments.protect) {
        cli::warnSecretOnCommandLine("--protect", "--protect-file", std::cerr);
        options.protect = arguments.protect;
    } else if (arguments.protectFile) {
        SecretOptions protect;
        protect.file = arguments.protectFile;
        // Only the first line of the file is the pass phrase; an empty first line gives "", which
        // the check below refuses.
        options.protect = readSecret(protect, std::cerr);
    }
    options.provider = arguments.provider;
    options.trustRoot = arguments.trustRoot;
    if (options.provider) {
        if (options.password || options.protect || options.trustRoot) {
            throw UsageError(
                "--password, --protect and --trust-root do not apply with --provider: the key stays on the token");
        }
        if (options.store) {
            throw UsageError("--store does not apply with --provider: a certificate with its key goes to store my");
        }
        if (isSoftwareProvider(*options.provider)) {
            throw UsageError("\"" + lineSafe(*options.provider) +
                                       "\" is the software provider; import its keys from a PKCS #12 file");
        }
        if (!options.container) {
            throw UsageError("--provider needs --container: the key's label (or id in hex) on the token");
        }
        // A label goes into a line of the property file.
        if (!isTokenText(*options.container)) {
            throw UsageError("not a key label (UTF-8 text without control characters): " +
                                       lineSafe(*options.container));
        }
    } else if (options.container && !isContainerName(*options.container)) {
        throw UsageError(
            "not a key container name (a plain folder name of UTF-8 text): " + lineSafe(*options.container));
    }
    if (options.protect && options.protect->empty()) {
        throw UsageError("--protect needs a pass phrase");
    }

    const std::string& file = arguments.file;
    // Without FILE the certificate comes from the token. Messages then name "the token" where a
    // file name would stand.
    if (file.empty()) {
        if (!options.provider) throw UsageError("FILE is needed, unless --provider reads the certificate from the token");
        importTokenCertificate(Bundle{{certificateOnToken(*options.provider, *options.container)}, {}}, options,
                               "the token", out);
        return EXIT_OK;
    }
    const std::string contents = readImportFile(file);
    if (options.provider) {
        // With --provider, only a certificate is taken: PEM text if "-----BEGIN " appears
        // anywhere, otherwise DER. PKCS #12 is not tried.
        if (contents.find("-----BEGIN ") != std::string::npos) {
            importTokenCertificate(readPem(contents, file), options, file, out);
        } else if (CertPtr cert = crypto::Certificate::fromDer(contents)) {
            importTokenCertificate(Bundle{{std::move(cert)}, {}}, options, file, out);
        } else {
            throw InputError(file + " is not a certificate file (PEM or DER); --provider takes the certificate only");
        }
        return EXIT_OK;
    }
    // The order is PEM text, then PKCS #12, then a DER certificate, then a DER CRL; the first that
    // decodes decides the path.
    if (contents.find("-----BEGIN ") != std::string::npos) {
        importBundle(readPem(contents, file), options, out);
    } else if (const auto p12 = decodePkcs12(contents)) {
        importPkcs12(p12.get(), options, file, out);
    } else if (CertPtr cert = crypto::Certificate::fromDer(contents)) {
        importBundle(Bundle{{std::move(cert)}, {}}, options, out);
    } else if (CrlPtr crl = crypto::Crl::fromDer(contents)) {
        importBundle(Bundle{{}, {std::move(crl)}}, options, out);
    } else {
        throw InputError(file + " is not a certificate, a CRL or a PKCS #12 file");
    }
    return EXIT_OK;
}

int removeCommand(const std::string& storeName, const std::string& stem, std::ostream& out) {
    const std::string name = checkedStoreName(storeName);
    if (!somethingAt(platform::context().home() / "stores" / name)) throw Failure("there is no store " + name);
    const auto store = crypto::Store::openSystem(name);
    if (!store) throw Failure("cannot open store " + name + ": " + describeError(crypto::getLastError()));
    const auto& certificates = store->certificates();
    // Only certificates are searched, and the first with that file stem is removed.
    const auto found = std::find_if(certificates.begin(), certificates.end(),
                                    [&](const CertPtr& cert) { return cert->fileStem() == stem; });
    if (found == certificates.end()) {
        throw Failure("no certificate " + lineSafe(stem) + " in store " + name + " (`quillmark store list " + name +
                      "` shows the file stems)");
    }
    // Held before the removal so that its subject and key property can still be reported after it.
    const CertPtr cert = *found;
    if (!store->remove(*cert)) {
        throw Failure("cannot remove " + lineSafe(stem) + " from store " + name + ": " +
                      describeError(crypto::getLastError()));
    }
    out << "certificate " << lineSafe(stem) << " removed from store " << name << ": " << subjectOf(*cert) << '\n';
    // The key container or token key is left in place; only the certificate goes.
    if (const auto& info = cert->keyProvInfo()) {
        out << "key container \"" << lineSafe(info->containerName)
            << "\" kept: removing a certificate never deletes its key\n";
    }
    return EXIT_OK;
}

// --- Providers -------------------------------------------------------------

// A provider name is one registry key name. The software provider's names
// never reach the registry, so an entry under one would never be used.
std::string checkedProviderName(const std::string& name) {
    // A backslash would make a nested registry path, so it is refused along with control
    // characters and empty text.
    if (!isTokenText(name) || name.find('\\') != std::string::npos) {
        throw UsageError("not a provider name (UTF-8 text without backslashes or control characters): " +
                                   lineSafe(name));
    }
    if (isSoftwareProvider(name)) {
        throw UsageError("\"" + name + "\" is the built-in software provider's name");
    }
    return name;
}

// Example: provider "card" gives "SOFTWARE\Quillmark\Providers\card".
std::string providerKeyPath(const std::string& name) { return std::string(PROVIDERS_KEY) + "\\" + name; }

std::string registryError(registry::LSTATUS status) {
    switch (status) {
        case registry::ERROR_ACCESS_DENIED: return "the registry is read-only";
        case registry::ERROR_REGISTRY_CORRUPT: return "the registry file is damaged";
        default: return "registry error " + std::to_string(status);
    }
}

struct ProviderArguments {
    std::string name;
    std::optional<std::string> module;
    std::optional<std::string> uri;
    std::optional<std::string> slot;
    std::optional<std::string> token;
};

int providerAddCommand(const ProviderArguments& arguments, std::ostream& out) {
    const std::string name = checkedProviderName(arguments.name);
    const auto& module = arguments.module;
    // An empty --module counts as none; --uri alone is enough, since it can name its own module.
    if ((!module || module->empty()) && !arguments.uri) throw UsageError("--module or --uri is needed");
    const auto& slotText = arguments.slot;
    auto token = arguments.token;
    if (slotText && token) throw UsageError("give --slot or --token, not both");
    std::optional<uint32_t> slot;
    if (slotText) {
        uint32_t value = 0;
        const char* end = slotText->data() + slotText->size();
        // The whole text must be a decimal number that fits 32 bits: "12x" and "4294967296" are
        // both refused, and so is empty text.
        const auto [stop, error] = std::from_chars(slotText->data(), end, value);
        if (slotText->empty() || error != std::errc() || stop != end) {
            throw UsageError("--slot takes a slot number: " + lineSafe(*slotText));
        }
        slot = value;
    }
    // The 32 counts bytes, not characters, as the token's fixed label field does.
    if (token && (!isTokenText(*token) || token->size() > MAX_TOKEN_LABEL)) {
        throw UsageError("not a token label (1 to 32 bytes of UTF-8 text): " + lineSafe(*token));
    }
    // The entry is read from any folder later: it keeps the module's full
    // path. A URI names its token by what the token says of itself; the
    // entry keeps the label it had when it was found (and the slot, when the
    // URI names one).
    fs::path modulePath;
    if (arguments.uri) {
        // The URI's answer overrides the label, and overrides the slot when it names one; --slot
        // and --token cannot be given with --uri.
        const UriToken found = resolveTokenUri(*arguments.uri, module);
        modulePath = found.module;
        token = found.label;
        if (found.slot) slot = found.slot;
        // A found label that is empty or not token text is dropped, so no Token value is written
        // for it.
        if (token->empty() || !isTokenText(*token)) token.reset();
    } else {
        modulePath = resolveModule(*module);
    }
    // The path is stored as registry text, so it must be UTF-8 without control characters.
    if (!isTokenText(modulePath.string())) {
        throw InputError("the module's path is not UTF-8 text: " + lineSafe(modulePath.string()));
    }

    // One change of the hive: a command killed part-way leaves no half
    // entry behind that would refuse to be added again.
    registry::Hive& hive = platform::context().registry();
    bool registered = false;
    // An existing entry ends the transaction with ERROR_CANTWRITE and sets registered, which is
    // checked first so the message says the provider is already registered.
    const registry::LSTATUS status = hive.transact([&]() -> registry::LSTATUS {
        registry::Key key;
        if (hive.openKey(registry::Root::LocalMachine, providerKeyPath(name), registry::KEY_READ, key) ==
            registry::ERROR_SUCCESS) {
            registered = true;
            return registry::ERROR_CANTWRITE;
        }
        registry::LSTATUS result =
            hive.createKey(registry::Root::LocalMachine, providerKeyPath(name), registry::KEY_ALL_ACCESS, key);
        // Values are written one after another and the first failure skips the rest; its status is
        // what the transaction returns.
        if (result == registry::ERROR_SUCCESS) result = key.setString("Module", modulePath.string());
        if (result == registry::ERROR_SUCCESS && slot) result = key.setDword("Slot", *slot);
        if (result == registry::ERROR_SUCCESS && token) result = key.setString("Token", *token);
        if (result == registry::ERROR_SUCCESS && arguments.uri) result = key.setString("Uri", *arguments.uri);
        return result;
    });
    if (registered) throw Failure("provider \"" + name + "\" is registered already; remove it first to change it");
    if (status != registry::ERROR_SUCCESS) {
        throw Failure("cannot register provider \"" + name + "\": " + registryError(status));
    }
    out << "provider \"" << name << "\" added: module " << modulePath.string();
    if (slot) out << ", slot " << *slot;
    if (token) out << ", token \"" << *token << '"';
    out << '\n';
    return EXIT_OK;
}

int providerListCommand(std::ostream& out) {
    registry::Key key;
    std::vector<std::string> names;
    if (platform::context().registry().openKey(registry::Root::LocalMachine, PROVIDERS_KEY, registry::KEY_READ,
                                               key) == registry::ERROR_SUCCESS) {
        key.enumSubKeys(names);
    }
    if (names.empty()) {
        out << "no providers\n";
        return EXIT_OK;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out << '\n';
        out << "provider \"" << lineSafe(names[i]) << "\"\n";
        // An entry that findRegisteredProvider cannot read is reported and the listing goes on.
        const auto entry = crypto::findRegisteredProvider(names[i]);
        if (!entry) {
            out << "  entry damaged: it needs a Module text, and a Slot that is a number\n";
            continue;
        }
        out << "  module       " << lineSafe(entry->module) << '\n';
        out << "  slot         " << (entry->slot ? std::to_string(*entry->slot) : std::string("any")) << '\n';
        out << "  token        " << (entry->token ? '"' + lineSafe(*entry->token) + '"' : std::string("any")) << '\n';
        // The URI it was added with, for the user's reference.
        registry::Key providerKey;
        std::string uri;
        // The Uri value is read directly from the provider's key, and shown only when there is
        // one.
        if (platform::context().registry().openKey(registry::Root::LocalMachine, providerKeyPath(names[i]),
                                                   registry::KEY_READ, providerKey) == registry::ERROR_SUCCESS &&
            providerKey.queryString("Uri", uri) == registry::ERROR_SUCCESS) {
            out << "  uri          " << lineSafe(uri) << '\n';
        }
    }
    return EXIT_OK;
}

int providerRemoveCommand(const std::string& providerName, std::ostream& out) {
    const std::string name = checkedProviderName(providerName);
    // The whole key is deleted. "Not found" gets its own message; other errors are described by
    // registryError.
    const registry::LSTATUS status =
        platform::context().registry().deleteKeyTree(registry::Root::LocalMachine, providerKeyPath(name));
    if (status == registry::ERROR_FILE_NOT_FOUND) throw Failure("no provider \"" + name + "\" is registered");
    if (status != registry::ERROR_SUCCESS) {
        throw Failure("cannot remove provider \"" + name + "\": " + registryError(status));
    }
    out << "provider \"" << name << "\" removed\n";
    // Certificates are left alone; the user should know what they lost.
    if (somethingAt(platform::context().home() / "stores" / "my")) {
        if (const auto my = crypto::Store::openSystem("my")) {
            // Names are compared without regard to ASCII case, as registry key names are, so a
            // certificate naming "Card" counts for "card".
            const auto naming = std::count_if(my->certificates().begin(), my->certificates().end(),
                                              [&](const CertPtr& cert) {
                                                  return cert->keyProvInfo() &&
                                                         asciiLower(cert->keyProvInfo()->providerName) ==
                                                             asciiLower(name);
                                              });
            if (naming > 0) {
                out << naming << " certificate(s) in store my still name it; their keys are out of reach until it "
                                 "is added again\n";
            }
        }
    }
    return EXIT_OK;
}

// Where a store command works: the home of QUILLMARK_HOME, or the context
// its caller installed.
enum class Home { Default, Installed };

void defineStoreCommands(CLI::App& root, Home home) {
    // Every command checks the registry before it relies on it.
    const auto inHome = [home](auto work) -> cli::Action {
        // With an installed context the action uses it as it is. Otherwise a context on the
        // default home with a console interface is in force for the action alone. In both cases
        // requireReadableRegistry runs before the work.
        return [work, home] {
            if (home == Home::Installed) {
                requireReadableRegistry();
                return work();
            }
            platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
            platform::ScopedContext scope(context);
            requireReadableRegistry();
            return work();
        };
    };

    CLI::App& store = cli::addGroup(root, "store", "the certificate stores, key containers and token providers of the home");

    // Held by shared_ptr so the options outlive this function: CLI11 fills them while parsing, and
    // the action captured in the lambda reads them afterwards.
    auto list = std::make_shared<ListOptions>();
    CLI::App& listCommand = cli::addCommand(
        store, "list", "list the certificates, their keys and the CRLs of every store (or of one), and the tokens' certificates",
        inHome([list] { return listStores(*list, std::cout, std::cerr); }));
    cli::addOptional(listCommand, "STORE", list->store, "one store: my, ca, root, addressbook or another", "STORE");
    listCommand.add_flag("--json", list->json, "write one JSON document: stores, and tokens when every store is listed");

    auto import = std::make_shared<ImportArguments>();
    CLI::App& importCommand_ = cli::addCommand(
        store, "import",
        "import PEM or DER certificates and CRLs, a PKCS #12 file with its key, or a certificate whose key is on a "
        "token",
        inHome([import] { return importCommand(*import, std::cout); }));
    importCommand_.add_option("FILE", import->file,
                              "the file to import; with --provider and no FILE, the certificate is read from the token")
        ->type_name("");
    cli::addOptional(importCommand_, "--store", import->store,
                     "the store for certificates (default: root for a self-signed CA, ca for another CA, my for the "
                     "rest)",
                     "NAME");
    // The three password options of secrets.h, described as the PKCS #12 file's password.
    addSecretOptions(importCommand_, import->password, "the PKCS #12 file's password");
    cli::addOptional(importCommand_, "--container", import->container,
                     "the new key container's name (PKCS #12), or the key's label or hex id on the token (--provider)",
                     "NAME");
    CLI::Option* protect = cli::addOptional(
        importCommand_, "--protect", import->protect,
        "encrypt the imported key under this pass phrase (default: unencrypted, readable by you only)", "PASSPHRASE");
    cli::addOptional(importCommand_, "--protect-file", import->protectFile,
                     "encrypt the imported key under the pass phrase on the first line of FILE", "FILE")
        ->excludes(protect);
    importCommand_.footer(
        "Without a password option the empty password is tried, then the password is asked for on a terminal.\n"
        "A self-signed CA certificate in a PKCS #12 file goes to store root only with --trust-root or when you\n"
        "answer yes; otherwise to store ca.");
    cli::addOptional(importCommand_, "--provider", import->provider,
                     "the registered token provider that holds the certificate's key", "NAME");
    importCommand_.add_flag("--trust-root", import->trustRoot,
                            "a self-signed CA certificate in the PKCS #12 file becomes a trust anchor (store root) "
                            "without asking");

    auto remove = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App& removeCommand_ =
        cli::addCommand(store, "remove", "remove a certificate by the file stem that list shows (never its key)",
                        inHome([remove] { return removeCommand(remove->first, remove->second, std::cout); }));
    removeCommand_.add_option("STORE", remove->first, "the store")->required();
    removeCommand_.add_option("FILESTEM", remove->second, "the certificate's file stem, as list shows it")->required();

    CLI::App& provider = cli::addGroup(store, "provider", "the PKCS #11 token providers");
    auto add = std::make_shared<ProviderArguments>();
    CLI::App& addCommand = cli::addCommand(provider, "add", "register a PKCS #11 module as a token provider",
                                           inHome([add] { return providerAddCommand(*add, std::cout); }));
    addCommand.add_option("NAME", add->name, "the provider's name")->required();
    cli::addOptional(addCommand, "--module", add->module,
                     "the PKCS #11 module: a path, a module name p11-kit knows (softhsm2, opensc-pkcs11), or a "
                     "library's file name",
                     "MODULE");
    CLI::Option* uri = cli::addOptional(addCommand, "--uri", add->uri,
                                        "the token, as an RFC 7512 URI (pkcs11:token=My%20Token); its module from "
                                        "--module, the URI's module-name or module-path, else every p11-kit module",
                                        "URI");
    // Slot and token exclude --uri. Giving both of them is refused in providerAddCommand.
    cli::addOptional(addCommand, "--slot", add->slot, "use the token in this slot", "N")->excludes(uri);
    cli::addOptional(addCommand, "--token", add->token, "use the token with this label", "LABEL")->excludes(uri);
    cli::addCommand(provider, "list", "list the registered token providers",
                    inHome([] { return providerListCommand(std::cout); }));
    auto removed = std::make_shared<std::string>();
    CLI::App& removeProvider = cli::addCommand(provider, "remove", "remove a token provider (its certificates stay)",
                                               inHome([removed] { return providerRemoveCommand(*removed, std::cout); }));
    removeProvider.add_option("NAME", *removed, "the provider's name")->required();
}

void defineStore(CLI::App& root) { defineStoreCommands(root, Home::Default); }

// A static object: it registers defineStore at ORDER_STORES, so the store group is added with the
// default home.
const cli::Registration registration(cli::ORDER_STORES, defineStore);

}  // namespace

// Builds a fresh command tree with the caller's installed context. It puts "store" in front of the
// words, so they are parsed as a store subcommand.
int runStoreCommand(const std::vector<std::string>& words) {
    const std::unique_ptr<CLI::App> root = cli::makeEmptyApp();
    defineStoreCommands(*root, Home::Installed);
    std::vector<std::string> line{"store"};
    line.insert(line.end(), words.begin(), words.end());
    return cli::runApp(*root, line, std::cout, std::cerr);
}

}  // namespace host
