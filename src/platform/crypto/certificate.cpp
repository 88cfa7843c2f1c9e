/*
 * Turns DER or PEM bytes into immutable, shared certificate and CRL objects built in the library
 * context, and keeps their encodings, names, serial and validity times. It also converts INTEGER
 * serials between content bytes and OpenSSL objects, compares little-endian integer blobs, and
 * reads and writes the key-provider text property. Every factory reports failure through
 * setLastError and returns nullptr. withOrigin copies share the underlying OpenSSL object by
 * reference.
 */
#include "platform/crypto/certificate.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include <charconv>
#include <climits>
#include <ctime>

#include "platform/crypto/errors.h"
#include "platform/crypto/library.h"
#include "platform/crypto/names.h"

namespace crypto {
namespace {

std::string_view bytesOf(const unsigned char* data, long length) {
    return {reinterpret_cast<const char*>(data), static_cast<size_t>(length)};
}

// tm counts years from 1900 and months from 0: tm_year 100 with tm_mon 11 gives year 2000, month
// 12.
std::optional<UtcFields> fieldsOf(const ASN1_TIME* time) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    return UtcFields{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

// Works in whole seconds from a calendar day, so distant years still fit. An hour of 1, minute 2
// and second 3 adds 3723 seconds to midnight.
Seconds secondsOf(const UtcFields& f) {
    using namespace std::chrono;
    const sys_days date{year{f.year} / month{static_cast<unsigned>(f.month)} / day{static_cast<unsigned>(f.day)}};
    return date + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

// The DER bytes of the first PEM block of `kind` in the text.
std::optional<std::string> pemBlock(std::string_view pem, const char* kind) {
    // BIO_new_mem_buf takes an int length, so larger text is refused rather than truncated.
    if (pem.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::nullopt;
    unsigned char* data = nullptr;
    long length = 0;
    char* name = nullptr;
    // Blocks with other names are skipped. Whatever the outcome, data and name are handed to
    // owners on the next lines, so they are freed.
    const int ok = PEM_bytes_read_bio(&data, &length, &name, kind, bio.get(), nullptr, nullptr);
    UniquePtr<uint8_t> ownedData(data);
    UniquePtr<char> ownedName(name);
    if (ok != 1 || data == nullptr) return std::nullopt;
    return std::string(bytesOf(data, length));
}

// d2i into an object made in our library context. On failure d2i frees the
// object it was given and leaves nullptr behind, so ownership passes
// through a raw pointer here and nowhere else.
template <typename T, typename D2i>
UniquePtr<T> decodeInto(UniquePtr<T> object, std::string_view der, D2i d2i, long& consumed) {
    // d2i takes a long length; larger input is refused.
    if (!object || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = start;
    T* raw = object.release();
    // d2i advances p past what it parsed. The distance becomes consumed, which keeps trailing
    // bytes out of der().
    T* result = d2i(&raw, &p, static_cast<long>(der.size()));
    UniquePtr<T> owned(raw);
    if (result == nullptr) return nullptr;
    consumed = static_cast<long>(p - start);
    return owned;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key-provider property

std::string formatKeyProvInfo(const KeyProvInfo& info) {
    // A fixed line order with decimal numbers; parseKeyProvInfo accepts it because it splits on LF
    // and takes the value after the first '='.
    return "provider=" + info.providerName + "\ntype=" + std::to_string(info.providerType) +
           "\ncontainer=" + info.containerName + "\nkeyspec=" + std::to_string(info.keySpec) + "\n";
}

bool isWritableKeyProvInfo(const KeyProvInfo& info) {
    // The explicit length 3 puts the NUL in the set; the bare literal would stop before it.
    auto plain = [](const std::string& text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; };
    return plain(info.providerName) && plain(info.containerName) && !info.containerName.empty() &&
           (info.keySpec == AT_KEYEXCHANGE || info.keySpec == AT_SIGNATURE);
}

std::optional<KeyProvInfo> parseKeyProvInfo(std::string_view text) {
    std::optional<std::string> provider, container;
    std::optional<uint32_t> type, keySpec;
    auto number = [](std::string_view value) -> std::optional<uint32_t> {
        uint32_t n = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Rejects empty text, signs, blanks, trailing characters and overflow: "12x" stops at 'x'
        // and yields nullopt.
        if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return n;
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without LF is taken whole, and the loop ends when nothing is left.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        // A line without '=' voids the whole file, whereas an unknown name is only skipped.
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        // A repeated name simply overwrites its earlier value, so the last one wins.
        if (name == "provider") {
            provider = std::string(value);
        } else if (name == "container") {
            container = std::string(value);
        } else if (name == "type") {
            if (!(type = number(value))) return std::nullopt;
        } else if (name == "keyspec") {
            if (!(keySpec = number(value))) return std::nullopt;
        }
    }
    // Each of the four names must have appeared at least once.
    if (!provider || !container || !type || !keySpec) return std::nullopt;
    KeyProvInfo info{*provider, *type, *container, *keySpec};
    // Catches an empty container, a key spec other than 1 or 2, and a NUL or a mid-line CR in a
    // value.
    if (!isWritableKeyProvInfo(info)) return std::nullopt;
    return info;
}

// ---------------------------------------------------------------------------
// Integers

std::string integerContent(const ASN1_INTEGER* value) {
    // Re-encoded rather than read from the ASN1_INTEGER's data, which holds
    // the magnitude only: the sign byte and the two's complement form of a
    // negative number exist only in the encoding.
    const std::string tlv = encodeDer(i2d_ASN1_INTEGER, value);
    if (tlv.empty()) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(tlv.data());
    long length = 0;
    int tag = 0;
    int objectClass = 0;
    const int flags = ASN1_get_object(&p, &length, &tag, &objectClass, static_cast<long>(tlv.size()));
    // The 0x80 bit of ASN1_get_object's result marks a malformed header. On success p points at
    // the content, and length is its size.
    if ((flags & 0x80) != 0 || tag != V_ASN1_INTEGER) return {};
    return std::string(bytesOf(p, length));
}

UniquePtr<ASN1_INTEGER> integerFromContent(std::string_view content) {
    // The cap keeps the length field to at most three bytes.
    if (content.empty() || content.size() > 0xFFFFFF) return nullptr;
    std::string tlv(1, static_cast<char>(V_ASN1_INTEGER));
    // Short form for fewer than 128 bytes. Otherwise the long form: 300 bytes gives length bytes
    // 01 2C and the header byte 0x82.
    if (content.size() < 0x80) {
        tlv += static_cast<char>(content.size());
    } else {
        std::string length;
        for (size_t n = content.size(); n != 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xFF));
        tlv += static_cast<char>(0x80 | length.size());
        tlv += length;
    }
    tlv += content;
    const auto* p = reinterpret_cast<const unsigned char*>(tlv.data());
    UniquePtr<ASN1_INTEGER> value(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(tlv.size())));
    // Content must fill the whole TLV exactly; leftover bytes mean it was not a single INTEGER.
    if (value && p != reinterpret_cast<const unsigned char*>(tlv.data() + tlv.size())) return nullptr;
    return value;
}

namespace {

// The significant bytes of a little-endian two's complement blob.
std::string_view significant(std::string_view blob) {
    // An empty blob is treated as one zero byte, so it compares equal to 00.
    static constexpr char zero[1] = {0};
    if (blob.empty()) return {zero, 1};
    size_t n = blob.size();
    while (n > 1) {
        const auto top = static_cast<uint8_t>(blob[n - 1]);
        const auto next = static_cast<uint8_t>(blob[n - 2]);
        // The top byte goes only when it is pure sign extension. 05 00 becomes 05, but 80 00
        // stays, because dropping 00 would make 80 negative. FF FF becomes FF.
        if ((top == 0x00 && next < 0x80) || (top == 0xFF && next >= 0x80)) {
            --n;
        } else {
            break;
        }
    }
    return blob.substr(0, n);
}

}  // namespace

// For example, an empty blob and 00 00 both reduce to 00 and compare equal.
bool compareIntegerBlob(std::string_view a, std::string_view b) { return significant(a) == significant(b); }

// ---------------------------------------------------------------------------
// Certificate

namespace {

// The fields every certificate context carries, read off a parsed one.
struct ParsedFields {
    UtcFields notBefore;
    UtcFields notAfter;
    std::string serial;
    std::string subject;
    std::string issuer;
};

std::optional<ParsedFields> fieldsOfCertificate(X509* x509) {
    const auto notBefore = fieldsOf(X509_get0_notBefore(x509));
    const auto notAfter = fieldsOf(X509_get0_notAfter(x509));
    ParsedFields fields;
    fields.serial = integerContent(X509_get0_serialNumber(x509));
    fields.subject = encodeDer(i2d_X509_NAME, X509_get_subject_name(x509));
    fields.issuer = encodeDer(i2d_X509_NAME, X509_get_issuer_name(x509));
    // An empty string here means encodeDer failed; any missing field rejects the certificate.
    if (!notBefore || !notAfter || fields.serial.empty() || fields.subject.empty() || fields.issuer.empty()) {
        return std::nullopt;
    }
    fields.notBefore = *notBefore;
    fields.notAfter = *notAfter;
    return fields;
}

}  // namespace

CertPtr Certificate::fromParsed(UniquePtr<X509> x509, std::string der) {
    auto fields = fieldsOfCertificate(x509.get());
    // An empty der covers fromX509 when re-encoding fails.
    if (!fields || der.empty()) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    // Built with new because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<Certificate> cert(new Certificate());
    cert->x509_ = std::move(x509);
    cert->der_ = std::move(der);
    cert->subjectDer_ = std::move(fields->subject);
    cert->issuerDer_ = std::move(fields->issuer);
    cert->serialNumber_ = std::move(fields->serial);
    cert->notBefore_ = fields->notBefore;
    cert->notAfter_ = fields->notAfter;
    return cert;
}

CertPtr Certificate::fromDer(std::string_view der) {
    CallScope scope;
    long consumed = 0;
    auto x509 = decodeInto(UniquePtr<X509>(X509_new_ex(libraryContext(), PROPERTY_QUERY)), der, d2i_X509, consumed);
    if (!x509) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    // Only the bytes d2i actually parsed are kept as der().
    return fromParsed(std::move(x509), std::string(der.substr(0, static_cast<size_t>(consumed))));
}

CertPtr Certificate::fromX509(X509* x509) {
    CallScope scope;
    // Taking an extra reference first means the UniquePtr releases only that one, and the caller
    // keeps its own.
    if (x509 == nullptr || X509_up_ref(x509) != 1) {
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    UniquePtr<X509> shared(x509);
    // The DER comes from re-encoding, because no original bytes came with the object.
    std::string der = encodeDer(i2d_X509, x509);
    return fromParsed(std::move(shared), std::move(der));
}

CertPtr Certificate::fromPem(std::string_view pem) {
    CallScope scope;
    const auto der = pemBlock(pem, PEM_STRING_X509);
    if (!der) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    return fromDer(*der);
}

const Certificate::RenderedNames& Certificate::renderedNames() const {
    // call_once makes concurrent first readers render the names once. Since names_ is shared,
    // copies from withOrigin reuse that result.
    std::call_once(names_->once, [this] {
        names_->subject = x500StringWide(X509_get_subject_name(x509_.get()));
        names_->issuer = x500StringWide(X509_get_issuer_name(x509_.get()));
    });
    return *names_;
}

const std::optional<std::u16string>& Certificate::subjectX500() const { return renderedNames().subject; }
const std::optional<std::u16string>& Certificate::issuerX500() const { return renderedNames().issuer; }

UniquePtr<X509> Certificate::x509Ref() const {
    // Adds a reference before wrapping, so this object and the returned owner each release one.
    X509_up_ref(x509_.get());
    return UniquePtr<X509>(x509_.get());
}

// Reverses the content bytes: serial 01 02 becomes blob 02 01.
std::string Certificate::serialBlob() const { return std::string(serialNumber_.rbegin(), serialNumber_.rend()); }

Seconds Certificate::notBeforeTime() const { return secondsOf(notBefore_); }

Seconds Certificate::notAfterTime() const { return secondsOf(notAfter_); }

CertPtr Certificate::withOrigin(std::string storeName, std::filesystem::path file,
                                std::optional<KeyProvInfo> keyProvInfo) const {
    std::shared_ptr<Certificate> copy(new Certificate());
    // The parsed object is shared by reference, not decoded again.
    copy->x509_ = x509Ref();
    copy->der_ = der_;
    copy->subjectDer_ = subjectDer_;
    copy->issuerDer_ = issuerDer_;
    copy->serialNumber_ = serialNumber_;
    copy->notBefore_ = notBefore_;
    copy->notAfter_ = notAfter_;
    copy->names_ = names_;
    copy->storeName_ = std::move(storeName);
    // The stem drops folder and extension: "dir/cert.cer" gives "cert".
    copy->fileStem_ = file.stem().string();
    copy->file_ = std::move(file);
    copy->keyProvInfo_ = std::move(keyProvInfo);
    return copy;
}

// ---------------------------------------------------------------------------
// Crl

CrlPtr Crl::fromDer(std::string_view der) {
    CallScope scope;
    long consumed = 0;
    auto crl = decodeInto(UniquePtr<X509_CRL>(X509_CRL_new_ex(libraryContext(), PROPERTY_QUERY)), der,
                          d2i_X509_CRL, consumed);
    if (!crl) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    const auto thisUpdate = fieldsOf(X509_CRL_get0_lastUpdate(crl.get()));
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
    const auto nextUpdate = fieldsOf(next);
    std::string issuer = encodeDer(i2d_X509_NAME, X509_CRL_get_issuer(crl.get()));
    // An absent next update is allowed; one that is present but unreadable is rejected.
    if (!thisUpdate || (next != nullptr && !nextUpdate) || issuer.empty()) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    std::shared_ptr<Crl> result(new Crl());
    result->crl_ = std::move(crl);
    result->der_ = std::string(der.substr(0, static_cast<size_t>(consumed)));
    result->issuerDer_ = std::move(issuer);
    // Unlike Certificate, a CRL keeps only converted times, not calendar fields.
    result->thisUpdate_ = secondsOf(*thisUpdate);
    if (nextUpdate) result->nextUpdate_ = secondsOf(*nextUpdate);
    return result;
}

CrlPtr Crl::fromPem(std::string_view pem) {
    CallScope scope;
    const auto der = pemBlock(pem, PEM_STRING_X509_CRL);
    if (!der) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    return fromDer(*der);
}

UniquePtr<X509_CRL> Crl::x509CrlRef() const {
    X509_CRL_up_ref(crl_.get());
    return UniquePtr<X509_CRL>(crl_.get());
}

bool Crl::lists(std::string_view serialNumber) const {
    CallScope scope;
    const auto serial = integerFromContent(serialNumber);
    // Content that is no valid INTEGER, an empty one included, counts as not listed rather than as
    // an error.
    if (!serial) return false;
    X509_REVOKED* entry = nullptr;
    // Only a result of 1 counts as listed.
    return X509_CRL_get0_by_serial(crl_.get(), &entry, serial.get()) == 1;
}

CrlPtr Crl::withOrigin(std::string storeName, std::filesystem::path file) const {
    std::shared_ptr<Crl> copy(new Crl());
    // As with certificates, the copy shares the CRL object through a new reference.
    copy->crl_ = x509CrlRef();
    copy->der_ = der_;
    copy->issuerDer_ = issuerDer_;
    copy->thisUpdate_ = thisUpdate_;
    copy->nextUpdate_ = nextUpdate_;
    copy->storeName_ = std::move(storeName);
    copy->fileStem_ = file.stem().string();
    copy->file_ = std::move(file);
    return copy;
}

}  // namespace crypto
