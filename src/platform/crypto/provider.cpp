/*
 * Turns a provider name into a provider context. acquire checks the type and the flags, then sends
 * the built-in names (or no name) to the software provider. Any other name is read from the
 * registry and handed to the token provider factory, which is installed for the whole process
 * behind a mutex. Sha1HashObject implements the token message rule: it buffers data in pending_
 * while the data could still be a token message, switches to streaming SHA-1 once it cannot, and
 * decides in hashValue whether to hash only the signed part. defaultContainerName caches the
 * user's name per effective uid.
 */
#include "platform/crypto/provider.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/library.h"
#include "platform/crypto/provider_support.h"
#include "platform/crypto/token_provider.h"

namespace crypto {
namespace {

constexpr std::string_view PROVIDERS_KEY = "SOFTWARE\\Quillmark\\Providers\\";
constexpr size_t MAX_CONTAINER_NAME = 255;  // one file name component

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only A-Z are folded, so any other byte, non-ASCII ones included, must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The built-in name `providerName` stands for, in its own spelling;
// nullopt for a name the software provider does not answer to. Provider
// names compare as registry key names do, without regard to ASCII case.
std::optional<std::string_view> builtInName(std::string_view providerName) {
    // No name means the default provider of PROV_RSA_FULL, reported in the enhanced provider's
    // spelling.
    if (providerName.empty()) return MS_ENHANCED_PROV;
    for (const std::string_view name : {MS_ENHANCED_PROV, MS_DEF_PROV}) {
        // The constant is answered, not the caller's spelling, so any casing of a built-in name
        // yields the same provider name.
        if (equalsIgnoringAsciiCase(providerName, name)) return name;
    }
    return std::nullopt;
}

bool validFlags(uint32_t flags, const std::optional<std::string>& container) {
    constexpr uint32_t known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_SILENT;
    if ((flags & ~known) != 0) return false;
    // CRYPT_VERIFYCONTEXT spans four bits, and only all four together count. For example
    // 0x10000000 passes the mask above but falls to the final check and fails there. A verify
    // context also forbids CRYPT_NEWKEYSET and a container name.
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        return (flags & CRYPT_NEWKEYSET) == 0 && !container;
    }
    // Part of the verify-context bits is no flag we know either.
    return (flags & CRYPT_VERIFYCONTEXT) == 0;
}

std::mutex& factoryMutex() {
    // A function-local static is initialised once, on first use, even with several threads
    // calling.
    static std::mutex mutex;
    return mutex;
}

TokenProviderFactory& installedFactory() {
    // Starts as openTokenProvider; it is read or swapped only while factoryMutex is held.
    static TokenProviderFactory factory = openTokenProvider;
    return factory;
}

// The caller must ensure at + 4 <= bytes.size(). For example, the bytes 00 00 01 02 give 258.
uint32_t readBigEndian32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

constexpr char WARNING_TAG = 0x10;
constexpr char BODY_TAG = 0x11;
constexpr size_t ELEMENT_HEADER = 5;

// True while `data` could still grow into a token message.
bool mayBecomeTokenMessage(std::string_view data) {
    if (data.empty()) return true;
    if (data[0] != WARNING_TAG) return false;
    if (data.size() < ELEMENT_HEADER) return true;
    // The sum is made in 64 bits so that a length near 0xFFFFFFFF cannot wrap around. Example: the
    // header 10 00 00 00 03 puts the body tag at offset 8.
    const uint64_t body = ELEMENT_HEADER + uint64_t{readBigEndian32(data, 1)};
    // The body tag has not arrived yet, so the data may still grow into a message.
    if (data.size() <= body) return true;
    if (data[body] != BODY_TAG) return false;
    if (data.size() < body + ELEMENT_HEADER) return true;
    const uint64_t end = body + ELEMENT_HEADER + readBigEndian32(data, static_cast<size_t>(body) + 1);
    // At exactly `end` bytes the message is complete; any byte beyond it means the data has
    // trailing data and can no longer be one.
    return data.size() <= end;
}

// Answers null when SHA-1 cannot be fetched; every caller checks for that.
UniquePtr<EVP_MD> fetchSha1() { return UniquePtr<EVP_MD>(EVP_MD_fetch(libraryContext(), "SHA1", PROPERTY_QUERY)); }

}  // namespace

// ---------------------------------------------------------------------------
// The token message rule

namespace provider_support {

// Example: 10 00 00 00 02 'a' 'b' 11 00 00 00 01 'x' puts the body at 7 and the end at 13, which
// equals the size. The warning is "ab" and the signed part is the 6 bytes from offset 7. The
// smallest message is 10 bytes: two empty elements.
std::optional<TokenMessage> splitTokenMessage(std::string_view data) {
    if (data.size() < 2 * ELEMENT_HEADER || data[0] != WARNING_TAG) return std::nullopt;
    const uint64_t body = ELEMENT_HEADER + uint64_t{readBigEndian32(data, 1)};
    // The bound is checked before data[body] is read, so a warning length that runs past the data
    // never reads out of range.
    if (body + ELEMENT_HEADER > data.size() || data[body] != BODY_TAG) return std::nullopt;
    const uint64_t end = body + ELEMENT_HEADER + readBigEndian32(data, static_cast<size_t>(body) + 1);
    if (end != data.size()) return std::nullopt;
    return TokenMessage{data.substr(ELEMENT_HEADER, static_cast<size_t>(body) - ELEMENT_HEADER),
                        data.substr(static_cast<size_t>(body))};
}

Sha1HashObject::Sha1HashObject() = default;

// Both buffers may hold data that is to be signed, so they are wiped before they are freed.
Sha1HashObject::~Sha1HashObject() {
    OPENSSL_cleanse(pending_.data(), pending_.size());
    OPENSSL_cleanse(warning_.data(), warning_.size());
}

// Feeds everything buffered so far into a fresh SHA-1 context, then wipes and releases the buffer.
// On failure stream_ is reset, so the object stays in buffering mode with pending_ intact.
bool Sha1HashObject::startStreaming() {
    const auto md = fetchSha1();
    stream_.reset(EVP_MD_CTX_new());
    if (!md || !stream_ || EVP_DigestInit_ex2(stream_.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(stream_.get(), pending_.data(), pending_.size()) != 1) {
        stream_.reset();
        return false;
    }
    OPENSSL_cleanse(pending_.data(), pending_.size());
    pending_.clear();
    pending_.shrink_to_fit();
    return true;
}

bool Sha1HashObject::hashData(std::string_view data) {
    CallScope scope;
    // The digest is final once taken, so later data is refused rather than silently ignored.
    if (digest_) {
        setLastError(NTE_BAD_HASH_STATE);
        return false;
    }
    try {
        // Streaming, once started, never goes back to buffering: data already known not to be a
        // token message stays not one.
        if (stream_) {
            if (EVP_DigestUpdate(stream_.get(), data.data(), data.size()) != 1) {
                setLastError(errorFromOpenSsl(NTE_FAIL));
                return false;
            }
            return true;
        }
        pending_.append(data);
        // The test runs after appending, because a single piece can both complete the structure
        // and break it.
        if (!mayBecomeTokenMessage(pending_) && !startStreaming()) {
            setLastError(errorFromOpenSsl(NTE_FAIL));
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        setLastError(NTE_NO_MEMORY);
        return false;
    }
}

// Repeated calls answer the cached digest. The EVP_MAX_MD_SIZE buffer is cut to the length OpenSSL
// reports, 20 for SHA-1.
std::optional<std::string> Sha1HashObject::hashValue() {
    CallScope scope;
    if (digest_) return digest_;
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (stream_) {
        if (EVP_DigestFinal_ex(stream_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1) {
            setLastError(errorFromOpenSsl(NTE_FAIL));
            return std::nullopt;
        }
        stream_.reset();
    } else {
        std::string_view hashed = pending_;
        // Only fully buffered data can be a token message, because mayBecomeTokenMessage stayed
        // true for all of it.
        if (const auto message = splitTokenMessage(pending_)) {
            warning_.assign(message->warning);
            hashed = message->signedPart;
        }
        const auto md = fetchSha1();
        if (!md || EVP_Digest(hashed.data(), hashed.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                              md.get(), nullptr) != 1) {
            setLastError(errorFromOpenSsl(NTE_FAIL));
            return std::nullopt;
        }
        OPENSSL_cleanse(pending_.data(), pending_.size());
        pending_.clear();
        pending_.shrink_to_fit();
    }
    digest.resize(length);
    digest_ = std::move(digest);
    return digest_;
}

bool isKeySpec(uint32_t keySpec) { return keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE; }

// The name becomes one folder under keys/. The explicit length of 3 keeps the NUL in the set of
// rejected bytes.
bool isContainerName(std::string_view name) {
    return !name.empty() && name.size() <= MAX_CONTAINER_NAME && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace provider_support

// ---------------------------------------------------------------------------
// Providers

std::string defaultContainerName() {
    // The user database is read once per user a process runs as: every
    // signature asks for this name, and looking it up opens and reads
    // /etc/passwd.
    static std::mutex mutex;
    // Keyed by uid, so a process that changes its effective uid looks the name up again.
    static std::optional<std::pair<uid_t, std::string>> known;
    const uid_t user = ::geteuid();
    std::lock_guard lock(mutex);
    if (known && known->first == user) return known->second;

    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when there is no fixed limit; 16384 bytes is used then.
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Used when there is no entry (getpwuid_r then answers 0 with found null) or when the name
    // cannot be a folder name.
    std::string name = "user";
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && provider_support::isContainerName(found->pw_name)) {
        name = found->pw_name;
    }
    known.emplace(user, name);
    return name;
}

std::optional<RegisteredProvider> findRegisteredProvider(std::string_view providerName) {
    CallScope scope;
    // A name that would be a path of keys, or no key name at all, is no
    // provider's name.
    if (providerName.empty() || providerName.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) {
        setLastError(NTE_PROV_TYPE_NOT_DEF);
        return std::nullopt;
    }
    // The name becomes a single subkey of PROVIDERS_KEY under HKEY_LOCAL_MACHINE.
    registry::Key key;
    if (platform::context().registry().openKey(registry::Root::LocalMachine,
                                               std::string(PROVIDERS_KEY) + std::string(providerName),
                                               registry::KEY_READ, key) != registry::ERROR_SUCCESS) {
        setLastError(NTE_PROV_TYPE_NOT_DEF);
        return std::nullopt;
    }

    RegisteredProvider provider;
    provider.name = std::string(providerName);
    auto malformed = [] {
        setLastError(NTE_PROV_TYPE_ENTRY_BAD);
        return std::nullopt;
    };
    if (key.queryString("Module", provider.module) != registry::ERROR_SUCCESS || provider.module.empty()) {
        return malformed();
    }

    registry::Value slot;
    if (key.queryValue("Slot", slot) == registry::ERROR_SUCCESS) {
        // A DWORD is little-endian: the bytes 2A 00 00 00 give 42.
        if (slot.type == registry::REG_DWORD && slot.data.size() == 4) {
            uint32_t id = 0;
            for (size_t i = 4; i-- > 0;) id = (id << 8) | static_cast<uint8_t>(slot.data[i]);
            provider.slot = id;
        } else if (slot.type == registry::REG_SZ && !slot.data.empty()) {
            uint32_t id = 0;
            const char* end = slot.data.data() + slot.data.size();
            // The whole text must be a decimal number. "12x", "-1" or a value above 4294967295
            // makes the entry malformed.
            const auto [stop, error] = std::from_chars(slot.data.data(), end, id);
            if (error != std::errc() || stop != end) return malformed();
            provider.slot = id;
        } else {
            // Any other type, or empty text, is malformed; a missing Slot simply leaves slot
            // empty.
            return malformed();
        }
    }

    std::string token;
    const registry::LSTATUS tokenStatus = key.queryString("Token", token);
    if (tokenStatus == registry::ERROR_SUCCESS) {
        // An empty label counts as no label. A missing value is fine, but any other read failure
        // makes the entry malformed.
        if (!token.empty()) provider.token = std::move(token);
    } else if (tokenStatus != registry::ERROR_FILE_NOT_FOUND) {
        return malformed();
    }
    return provider;
}

TokenProviderFactory setTokenProviderFactory(TokenProviderFactory factory) {
    std::lock_guard lock(factoryMutex());
    // Installs the new factory and takes back the old one in a single locked step.
    std::swap(installedFactory(), factory);
    return factory;
}

std::unique_ptr<ProviderContext> ProviderContext::acquire(const std::optional<std::string>& container,
                                                          std::string_view providerName, uint32_t providerType,
                                                          uint32_t flags) {
    CallScope scope;
    try {
        // The checks run in this order, so a wrong type reports NTE_BAD_PROV_TYPE even for an
        // unknown name.
        if (providerType != PROV_RSA_FULL) {
            setLastError(NTE_BAD_PROV_TYPE);
            return nullptr;
        }
        if (!validFlags(flags, container)) {
            setLastError(NTE_BAD_FLAGS);
            return nullptr;
        }
        if (const auto name = builtInName(providerName)) {
            return provider_support::openSoftwareProvider(std::string(*name), container, flags);
        }

        // Where a registry entry becomes a provider: the token provider
        // factory opens it, and without one its keys are out of reach.
        const auto registered = findRegisteredProvider(providerName);
        // findRegisteredProvider has already set the last error.
        if (!registered) return nullptr;
        TokenProviderFactory factory;
        {
            std::lock_guard lock(factoryMutex());
            // The factory is copied under the lock and called outside it. A slow factory then
            // holds no lock, and one that calls setTokenProviderFactory does not deadlock on the
            // non-recursive mutex.
            factory = installedFactory();
        }
        if (!factory) {
            setLastError(NTE_KEYSET_NOT_DEF);
            return nullptr;
        }
        return factory(*registered, container, flags);
    } catch (const std::bad_alloc&) {
        setLastError(NTE_NO_MEMORY);
        return nullptr;
    }
}

std::unique_ptr<ProviderContext> acquireCertificateKey(const Certificate& certificate) {
    CallScope scope;
    const auto& info = certificate.keyProvInfo();
    if (!info) {
        setLastError(CRYPT_E_NO_KEY_PROPERTY);
        return nullptr;
    }
    // Flags 0 open an existing container, and prompts remain allowed.
    return ProviderContext::acquire(info->containerName, info->providerName, info->providerType, 0);
}

}  // namespace crypto
