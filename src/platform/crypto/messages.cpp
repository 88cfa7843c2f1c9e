#include "platform/crypto/messages.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <new>
#include <set>

#include "platform/crypto/errors.h"
#include "platform/crypto/library.h"
#include "platform/crypto/provider.h"

namespace crypto {
namespace {

// ASN.1 strings hold int lengths; well below that, content this large is
// no message anyone sends.
constexpr size_t MAX_CONTENT = size_t{1} << 30;

// Runs a service body and turns a failed allocation into the memory code.
template <typename Body>
auto guarded(Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        setLastError(NTE_NO_MEMORY);
        return {};
    }
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string_view view(const ASN1_STRING* string) {
    if (string == nullptr) return {};
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)), static_cast<size_t>(ASN1_STRING_length(string))};
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// --- DER sizes ---------------------------------------------------------------

// The size of a TLV (one tag byte) with `length` content bytes.
size_t tlvSize(size_t length) {
    size_t size = 2 + length;
    if (length >= 0x80) {
        for (size_t n = length; n != 0; n >>= 8) ++size;
    }
    return size;
}

// The identifier and length octets of a TLV.
std::string derHeader(unsigned char tag, size_t length) {
    std::string out(1, static_cast<char>(tag));
    if (length < 0x80) {
        out += static_cast<char>(length);
        return out;
    }
    std::string octets;
    for (size_t n = length; n != 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | octets.size());
    return out + octets;
}

std::string derTlv(unsigned char tag, std::string_view content) { return derHeader(tag, content.size()).append(content); }

struct TlvAt {
    unsigned char tag = 0;
    size_t header = 0;  // identifier and length octets
    size_t length = 0;  // content octets
    size_t size() const { return header + length; }
};

// The definite-length TLV at `at` of DER we made ourselves; nullopt when it
// does not fit.
std::optional<TlvAt> readTlvAt(std::string_view der, size_t at) {
    if (der.size() < at + 2) return std::nullopt;
    TlvAt tlv;
    tlv.tag = static_cast<unsigned char>(der[at]);
    const auto first = static_cast<unsigned char>(der[at + 1]);
    tlv.header = 2;
    if (first < 0x80) {
        tlv.length = first;
    } else {
        const size_t octets = first & 0x7F;
        if (octets == 0 || octets > sizeof(size_t) || der.size() < at + 2 + octets) return std::nullopt;
        for (size_t i = 0; i < octets; ++i) tlv.length = tlv.length << 8 | static_cast<unsigned char>(der[at + 2 + i]);
        tlv.header += octets;
    }
    if (der.size() - at - tlv.header < tlv.length) return std::nullopt;
    return tlv;
}

// --- Digests and RSA -----------------------------------------------------------

UniquePtr<EVP_MD> fetchDigest(const char* name) {
    return UniquePtr<EVP_MD>(EVP_MD_fetch(libraryContext(), name, PROPERTY_QUERY));
}

std::optional<std::string> digestOf(const EVP_MD* md, std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, md, nullptr) != 1) {
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

bool isRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

// Whether `signature` is the PKCS #1 v1.5 signature of `digest` under `key`.
bool verifyPkcs1(EVP_PKEY* key, const EVP_MD* md, std::string_view digest, std::string_view signature) {
    UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, PROPERTY_QUERY));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1 &&
           EVP_PKEY_verify(context.get(), bytes(signature), signature.size(), bytes(digest), digest.size()) == 1;
}

// A SignerInfo may name the key's algorithm (rsaEncryption, as PKCS #7
// says) or the signature algorithm (sha1WithRSAEncryption, as some
// implementations write); both mean PKCS #1 v1.5.
bool isRsaSignatureAlgorithm(const ASN1_OBJECT* algorithm) {
    const int nid = OBJ_obj2nid(algorithm);
    if (nid == NID_rsaEncryption) return true;
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    return nid != NID_undef && OBJ_find_sigid_algs(nid, &digestNid, &keyNid) == 1 && keyNid == NID_rsaEncryption;
}

std::string dottedOid(const ASN1_OBJECT* object) {
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return {};
    return std::string(text, static_cast<size_t>(length));
}

// --- Messages ------------------------------------------------------------------

UniquePtr<PKCS7> newMessage() { return UniquePtr<PKCS7>(PKCS7_new_ex(libraryContext(), PROPERTY_QUERY)); }

// The message in `der`, decoded in our library context; nullptr with the
// last error set.
UniquePtr<PKCS7> decodeMessage(std::string_view der) {
    auto message = newMessage();
    if (!message || der.size() > static_cast<size_t>(LONG_MAX)) {
        setLastError(errorFromOpenSsl(NTE_NO_MEMORY));
        return nullptr;
    }
    const unsigned char* p = bytes(der);
    PKCS7* raw = message.release();
    // On failure d2i frees what it was given and leaves nullptr behind.
    PKCS7* decoded = d2i_PKCS7(&raw, &p, static_cast<long>(der.size()));
    UniquePtr<PKCS7> owned(raw);
    if (decoded == nullptr) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return nullptr;
    }
    return owned;
}

std::optional<std::string> encodeMessage(PKCS7* message) {
    std::string der = encodeDer(i2d_PKCS7, message);
    if (der.empty()) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return std::nullopt;
    }
    return der;
}

// The SignedData of a decoded message; nullptr with the last error set for
// a message of another type. A ContentInfo may leave its content out; a
// signedData without one is as broken as bytes that do not decode.
PKCS7_SIGNED* signedDataOf(PKCS7* message) {
    if (!PKCS7_type_is_signed(message)) {
        setLastError(CRYPT_E_UNEXPECTED_MSG_TYPE);
        return nullptr;
    }
    if (message->d.sign == nullptr || message->d.sign->contents == nullptr) {
        setLastError(CRYPT_E_OSS_ERROR);
        return nullptr;
    }
    return message->d.sign;
}

PKCS7_ENVELOPE* envelopeOf(PKCS7* message) {
    if (!PKCS7_type_is_enveloped(message)) {
        setLastError(CRYPT_E_UNEXPECTED_MSG_TYPE);
        return nullptr;
    }
    if (message->d.enveloped == nullptr || message->d.enveloped->enc_data == nullptr ||
        message->d.enveloped->enc_data->algorithm == nullptr) {
        setLastError(CRYPT_E_OSS_ERROR);
        return nullptr;
    }
    return message->d.enveloped;
}

// The SignedData of the messages made here, with `signature` (most
// significant byte first) as the signer's. nullopt content: detached.
UniquePtr<PKCS7> buildSignedData(const Certificate& signer, std::string_view signature,
                                 std::optional<std::string_view> content) {
    auto message = newMessage();
    if (!message || PKCS7_set_type(message.get(), NID_pkcs7_signed) != 1) return nullptr;

    UniquePtr<PKCS7_SIGNER_INFO> info(PKCS7_SIGNER_INFO_new());
    if (!info || ASN1_INTEGER_set(info->version, 1) != 1 ||
        X509_NAME_set(&info->issuer_and_serial->issuer, X509_get_issuer_name(signer.x509())) != 1) {
        return nullptr;
    }
    UniquePtr<ASN1_INTEGER> serial(ASN1_INTEGER_dup(X509_get0_serialNumber(signer.x509())));
    if (!serial) return nullptr;
    UniquePtr<ASN1_INTEGER> previous(info->issuer_and_serial->serial);
    info->issuer_and_serial->serial = serial.release();

    if (X509_ALGOR_set0(info->digest_alg, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr) != 1 ||
        X509_ALGOR_set0(info->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_STRING_set(info->enc_digest, signature.data(), static_cast<int>(signature.size())) != 1) {
        return nullptr;
    }
    // Adds SHA-1 to digestAlgorithms as well; the message owns the
    // SignerInfo from here on.
    if (PKCS7_add_signer(message.get(), info.get()) != 1) return nullptr;
    info.release();

    if (PKCS7_add_certificate(message.get(), signer.x509()) != 1 ||
        PKCS7_content_new(message.get(), NID_pkcs7_data) != 1) {
        return nullptr;
    }
    PKCS7* inner = message->d.sign->contents;
    if (content) {
        if (ASN1_OCTET_STRING_set(inner->d.data, bytes(*content), static_cast<int>(content->size())) != 1) {
            return nullptr;
        }
    } else if (PKCS7_set_detached(message.get(), 1) != 1) {
        return nullptr;
    }
    return message;
}

// The signer's provider, key spec and the length of its signatures: what
// both passes of signing need before they sign. nullopt with the last
// error set.
struct SigningKey {
    std::unique_ptr<ProviderContext> provider;
    uint32_t keySpec = 0;
    size_t signatureLength = 0;
};

std::optional<SigningKey> signingKeyOf(const CertPtr& signer) {
    if (!signer) {
        setLastError(E_INVALIDARG);
        return std::nullopt;
    }
    auto provider = acquireCertificateKey(*signer);
    if (!provider) return std::nullopt;
    EVP_PKEY* publicKey = X509_get0_pubkey(signer->x509());
    if (!isRsa(publicKey)) {
        setLastError(NTE_BAD_KEY);
        return std::nullopt;
    }
    const int size = EVP_PKEY_get_size(publicKey);
    if (size <= 0) {
        setLastError(errorFromOpenSsl(NTE_BAD_KEY));
        return std::nullopt;
    }
    return SigningKey{std::move(provider), signer->keyProvInfo()->keySpec, static_cast<size_t>(size)};
}

// The two pieces of DER around the content of an attached message, made
// from the detached form of the same message:
//
//   ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
//       ContentInfo { data }, certificates, signerInfos } }
//
// becomes, with the inner ContentInfo given its content,
//
//   before  every header down to the OCTET STRING's, with the lengths the
//           content makes
//   after   certificates and signerInfos, unchanged
//
// so that before + content + after is the DER OpenSSL writes for the
// attached message.
std::optional<SignedParts> aroundContent(std::string_view detachedDer, size_t contentLength) {
    static constexpr std::string_view DATA_CONTENT_INFO{"\x30\x0B\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 13};
    const auto outer = readTlvAt(detachedDer, 0);
    const auto type = outer ? readTlvAt(detachedDer, outer->header) : std::nullopt;
    const size_t explicitAt = outer && type ? outer->header + type->size() : 0;
    const auto explicitTag = type ? readTlvAt(detachedDer, explicitAt) : std::nullopt;
    const size_t signedDataAt = explicitTag ? explicitAt + explicitTag->header : 0;
    const auto signedData = explicitTag ? readTlvAt(detachedDer, signedDataAt) : std::nullopt;
    const size_t versionAt = signedData ? signedDataAt + signedData->header : 0;
    const auto version = signedData ? readTlvAt(detachedDer, versionAt) : std::nullopt;
    const auto algorithms = version ? readTlvAt(detachedDer, versionAt + version->size()) : std::nullopt;
    if (!algorithms || outer->tag != 0x30 || type->tag != 0x06 || explicitTag->tag != 0xA0 || signedData->tag != 0x30 ||
        outer->size() != detachedDer.size()) {
        return std::nullopt;
    }
    const size_t innerAt = versionAt + version->size() + algorithms->size();
    const size_t signedDataEnd = signedDataAt + signedData->size();
    if (detachedDer.substr(innerAt, DATA_CONTENT_INFO.size()) != DATA_CONTENT_INFO ||
        innerAt + DATA_CONTENT_INFO.size() > signedDataEnd) {
        return std::nullopt;
    }
    const std::string_view head = detachedDer.substr(versionAt, innerAt - versionAt);  // version, digestAlgorithms
    const std::string_view tail = detachedDer.substr(innerAt + DATA_CONTENT_INFO.size(),
                                                     signedDataEnd - innerAt - DATA_CONTENT_INFO.size());
    const std::string_view dataType = DATA_CONTENT_INFO.substr(2);

    const size_t octets = tlvSize(contentLength);
    const size_t innerContent = dataType.size() + tlvSize(octets);
    const size_t signedDataContent = head.size() + tlvSize(innerContent) + tail.size();
    const size_t outerContent = type->size() + tlvSize(tlvSize(signedDataContent));

    SignedParts parts;
    parts.before = derHeader(0x30, outerContent);
    parts.before.append(detachedDer.substr(outer->header, type->size()));
    parts.before += derHeader(0xA0, tlvSize(signedDataContent));
    parts.before += derHeader(0x30, signedDataContent);
    parts.before.append(head);
    parts.before += derHeader(0x30, innerContent);
    parts.before.append(dataType);
    parts.before += derHeader(0xA0, octets);
    parts.before += derHeader(0x04, contentLength);
    parts.after = std::string(tail);
    return parts;
}

std::optional<SignedParts> signContentParts(const CertPtr& signer, std::string_view data, bool detached) {
    if (data.size() >= MAX_CONTENT) {
        setLastError(E_INVALIDARG);
        return std::nullopt;
    }
    auto key = signingKeyOf(signer);
    if (!key) return std::nullopt;
    const auto md = fetchDigest("SHA1");
    const auto digest = md ? digestOf(md.get(), data) : std::nullopt;
    if (!digest) {
        setLastError(errorFromOpenSsl(CRYPT_E_UNKNOWN_ALGO));
        return std::nullopt;
    }
    auto signature = key->provider->signDigest(key->keySpec, NID_sha1, *digest);
    if (!signature) return std::nullopt;
    // A PKCS #1 signature is as long as the modulus; a provider that drops
    // leading zero bytes gets them back, so that the size pass holds.
    if (signature->size() < key->signatureLength) signature->insert(0, key->signatureLength - signature->size(), '\0');
    // A container that holds some other key than the certificate's signs
    // without complaint; the message would then fail every verification.
    // Better to say so here, where it can still be mended. A provider that
    // holds the key itself can tell by comparing it with the certificate's
    // (OpenSSL checks its own CRT result); for the others the signature is
    // checked.
    EVP_PKEY* publicKey = X509_get0_pubkey(signer->x509());
    if (signature->size() != key->signatureLength ||
        !(key->provider->holdsKeyOf(key->keySpec, publicKey) ||
          verifyPkcs1(publicKey, md.get(), *digest, *signature))) {
        ERR_clear_error();
        setLastError(NTE_BAD_KEY);
        return std::nullopt;
    }
    // The content never goes through OpenSSL: the message is made
    // without it and the content's place opened up around it, so that a
    // large text is not copied twice on its way to the caller.
    auto message = buildSignedData(*signer, *signature, std::nullopt);
    std::optional<std::string> withoutContent = message ? encodeMessage(message.get()) : std::nullopt;
    if (!withoutContent) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return std::nullopt;
    }
    if (detached) return SignedParts{std::move(*withoutContent), std::string()};
    auto parts = aroundContent(*withoutContent, data.size());
    if (!parts) setLastError(CRYPT_E_OSS_ERROR);
    return parts;
}

// The whole message in one piece.
std::optional<std::string> signContent(const CertPtr& signer, std::string_view data, bool detached) {
    auto parts = signContentParts(signer, data, detached);
    if (!parts) return std::nullopt;
    if (detached) return std::move(parts->before);
    std::string message;
    message.reserve(parts->before.size() + data.size() + parts->after.size());
    message.append(parts->before).append(data).append(parts->after);
    return message;
}

// Checks SignerInfo 0 of a SignedData over `content`; answers the signer's
// certificate, or nullptr with the last error set.
CertPtr verifySigner(PKCS7_SIGNED* signedData, std::string_view content) {
    if (sk_PKCS7_SIGNER_INFO_num(signedData->signer_info) <= 0) {
        setLastError(CRYPT_E_NO_SIGNER);
        return nullptr;
    }
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(signedData->signer_info, 0);
    X509* signer = signedData->cert == nullptr
                       ? nullptr
                       : X509_find_by_issuer_and_serial(signedData->cert, info->issuer_and_serial->issuer,
                                                        info->issuer_and_serial->serial);
    if (signer == nullptr) {
        setLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }

    const std::string digestOid = dottedOid(info->digest_alg->algorithm);
    const auto md = digestOid.empty() ? nullptr : fetchDigest(digestOid.c_str());
    if (!md || !isRsaSignatureAlgorithm(info->digest_enc_alg->algorithm)) {
        ERR_clear_error();
        setLastError(CRYPT_E_UNKNOWN_ALGO);
        return nullptr;
    }
    EVP_PKEY* publicKey = X509_get0_pubkey(signer);
    if (!isRsa(publicKey)) {
        ERR_clear_error();
        setLastError(NTE_BAD_SIGNATURE);
        return nullptr;
    }

    auto digest = digestOf(md.get(), content);
    if (!digest) {
        setLastError(errorFromOpenSsl(CRYPT_E_UNKNOWN_ALGO));
        return nullptr;
    }
    // With authenticated attributes the signature covers the attributes,
    // and the content is bound to them by the messageDigest attribute.
    if (sk_X509_ATTRIBUTE_num(info->auth_attr) > 0) {
        const ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(info->auth_attr);
        if (messageDigest == nullptr || view(messageDigest) != *digest) {
            setLastError(CRYPT_E_HASH_VALUE);
            return nullptr;
        }
        unsigned char* encoded = nullptr;
        const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &encoded,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
        UniquePtr<uint8_t> owned(encoded);
        if (length <= 0) {
            setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
            return nullptr;
        }
        digest = digestOf(md.get(), {reinterpret_cast<const char*>(encoded), static_cast<size_t>(length)});
        if (!digest) {
            setLastError(errorFromOpenSsl(CRYPT_E_UNKNOWN_ALGO));
            return nullptr;
        }
    }
    if (!verifyPkcs1(publicKey, md.get(), *digest, view(info->enc_digest))) {
        const uint32_t error = errorFromOpenSsl(NTE_BAD_SIGNATURE);
        setLastError(error == NTE_NO_MEMORY ? error : NTE_BAD_SIGNATURE);
        return nullptr;
    }
    return Certificate::fromX509(signer);
}

// The content a SignedData carries; nullopt with the last error set when it
// carries none or carries something other than data.
std::optional<std::string_view> carriedContent(PKCS7_SIGNED* signedData) {
    PKCS7* inner = signedData->contents;
    if (!PKCS7_type_is_data(inner)) {
        setLastError(CRYPT_E_UNEXPECTED_MSG_TYPE);
        return std::nullopt;
    }
    if (inner->d.data == nullptr) {
        setLastError(CRYPT_E_MSG_ERROR);
        return std::nullopt;
    }
    return view(inner->d.data);
}

std::optional<Verified> verifyDecoded(PKCS7* message) {
    PKCS7_SIGNED* signedData = signedDataOf(message);
    if (signedData == nullptr) return std::nullopt;
    const auto content = carriedContent(signedData);
    if (!content) return std::nullopt;
    CertPtr signer = verifySigner(signedData, *content);
    if (!signer) return std::nullopt;
    return Verified{std::string(*content), std::move(signer)};
}

// An EnvelopedData of `content` for `recipient`, its content type `innerNid`.
std::optional<std::string> envelope(const CertPtr& recipient, std::string_view content, int innerNid) {
    if (!recipient || content.size() >= MAX_CONTENT) {
        setLastError(E_INVALIDARG);
        return std::nullopt;
    }
    if (!isRsa(X509_get0_pubkey(recipient->x509()))) {
        setLastError(CRYPT_E_UNKNOWN_ALGO);
        return std::nullopt;
    }
    UniquePtr<EVP_CIPHER> rc4(EVP_CIPHER_fetch(libraryContext(), "RC4", PROPERTY_QUERY));
    if (!rc4 || EVP_CIPHER_get_key_length(rc4.get()) != 16) {
        setLastError(errorFromOpenSsl(CRYPT_E_UNKNOWN_ALGO));
        return std::nullopt;
    }
    auto message = newMessage();
    // (An empty view may have no data pointer, which a memory BIO refuses.)
    UniquePtr<BIO> source(BIO_new_mem_buf(content.empty() ? "" : content.data(), static_cast<int>(content.size())));
    // The message only points at the cipher; `rc4` outlives its use.
    if (!message || !source || PKCS7_set_type(message.get(), NID_pkcs7_enveloped) != 1 ||
        PKCS7_set_cipher(message.get(), rc4.get()) != 1 ||
        PKCS7_add_recipient(message.get(), recipient->x509()) == nullptr ||
        PKCS7_final(message.get(), source.get(), PKCS7_BINARY) != 1) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return std::nullopt;
    }
    PKCS7_ENC_CONTENT* encrypted = message->d.enveloped->enc_data;
    // RC4 has no parameters, and its AlgorithmIdentifier leaves them out
    // rather than writing a NULL or an empty IV, whatever OpenSSL's default.
    if (X509_ALGOR_set0(encrypted->algorithm, OBJ_nid2obj(NID_rc4), V_ASN1_UNDEF, nullptr) != 1) {
        setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
        return std::nullopt;
    }
    UniquePtr<ASN1_OBJECT> dataType(encrypted->content_type);
    encrypted->content_type = OBJ_nid2obj(innerNid);
    return encodeMessage(message.get());
}

// The content cipher of an envelope, ready for a key: what decides the
// length a recovered content-encryption key must have.
struct ContentCipher {
    UniquePtr<EVP_CIPHER> cipher;
    size_t keyLength = 0;
    int ivLength = 0;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
};

// nullopt with the last error set for content that is missing or a cipher
// that is unknown or whose parameters do not fit it.
std::optional<ContentCipher> contentCipherOf(const PKCS7_ENC_CONTENT* encrypted) {
    if (encrypted->enc_data == nullptr) {
        setLastError(CRYPT_E_MSG_ERROR);
        return std::nullopt;
    }
    ContentCipher out;
    const std::string oid = dottedOid(encrypted->algorithm->algorithm);
    out.cipher.reset(oid.empty() ? nullptr : EVP_CIPHER_fetch(libraryContext(), oid.c_str(), PROPERTY_QUERY));
    const int keyLength = out.cipher ? EVP_CIPHER_get_key_length(out.cipher.get()) : 0;
    out.ivLength = out.cipher ? EVP_CIPHER_get_iv_length(out.cipher.get()) : -1;
    if (keyLength <= 0 || out.ivLength < 0 || out.ivLength > EVP_MAX_IV_LENGTH ||
        (out.ivLength > 0 &&
         (encrypted->algorithm->parameter == nullptr ||
          ASN1_TYPE_get_octetstring(encrypted->algorithm->parameter, out.iv, out.ivLength) != out.ivLength))) {
        setLastError(errorFromOpenSsl(CRYPT_E_UNKNOWN_ALGO));
        return std::nullopt;
    }
    out.keyLength = static_cast<size_t>(keyLength);
    return out;
}

// Decrypts the encrypted content with a content-encryption key of the
// cipher's own length.
std::optional<std::string> decryptContent(const PKCS7_ENC_CONTENT* encrypted, const ContentCipher& cipher,
                                          const std::string& key) {
    UniquePtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context || key.size() != cipher.keyLength ||
        EVP_DecryptInit_ex2(context.get(), cipher.cipher.get(), bytes(key), cipher.ivLength > 0 ? cipher.iv : nullptr,
                            nullptr) != 1) {
        setLastError(errorFromOpenSsl(NTE_BAD_DATA));
        return std::nullopt;
    }
    const std::string_view in = view(encrypted->enc_data);
    std::string out(in.size() + static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(context.get())), '\0');
    int written = 0;
    int last = 0;
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptUpdate(context.get(), target, &written, bytes(in), static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), target + written, &last) != 1) {
        setLastError(errorFromOpenSsl(NTE_BAD_DATA));
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
    return out;
}

struct Unwrapped {
    std::string content;
    CertPtr recipient;
};

// Opens an envelope with the first recipient entry that names a
// certificate of ours with a key.
//
// Whoever sees the result must learn nothing about the RSA decryption of
// the content-encryption key (Bleichenbacher's oracle). A key whose
// PKCS #1 padding is wrong, or whose length does not fit the content
// cipher, is therefore replaced by a random key of the right length, made
// before the decryption so that both paths do the same work, and the
// content is decrypted with it: the caller sees what a wrong key gives,
// noise from a stream cipher or a padding failure from a block cipher,
// never a separate "bad padding" answer. A plain envelope carries no
// integrity check; the signed-and-enveloped form is the one that has it.
//
// Entries after the first one that opens (or fails for good) are never
// looked at, and an entry naming a certificate tried before is skipped
// without another lookup, so a message with many entries that name the
// user costs one key use and one question for a pass phrase.
std::optional<Unwrapped> openEnvelope(const std::vector<const Store*>& stores, PKCS7_ENVELOPE* envelope) {
    const auto cipher = contentCipherOf(envelope->enc_data);
    if (!cipher) return std::nullopt;

    bool candidate = false;
    uint32_t firstError = 0;
    auto failed = [&](uint32_t error) {
        if (!candidate) firstError = error;
        candidate = true;
    };
    std::set<std::string> tried;
    const int count = sk_PKCS7_RECIP_INFO_num(envelope->recipientinfo);
    for (int i = 0; i < count; ++i) {
        const PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(envelope->recipientinfo, i);
        const std::string issuer = encodeDer(i2d_X509_NAME, info->issuer_and_serial->issuer);
        const std::string serial = integerContent(info->issuer_and_serial->serial);
        if (issuer.empty() || serial.empty()) continue;
        if (!tried.insert(issuer + '\0' + serial).second) continue;
        for (const Store* store : stores) {
            if (store == nullptr) continue;
            CertPtr recipient = store->findByIssuerAndSerial(issuer, serial);
            if (!recipient || !recipient->keyProvInfo()) continue;
            if (OBJ_obj2nid(info->key_enc_algor->algorithm) != NID_rsaEncryption) {
                failed(CRYPT_E_UNKNOWN_ALGO);
                continue;
            }
            auto provider = acquireCertificateKey(*recipient);
            if (!provider) {
                failed(getLastError());
                continue;
            }
            std::string substitute(cipher->keyLength, '\0');
            if (RAND_bytes_ex(libraryContext(), reinterpret_cast<unsigned char*>(substitute.data()), substitute.size(),
                              0) != 1) {
                setLastError(errorFromOpenSsl(NTE_FAIL));
                return std::nullopt;
            }
            auto key = provider->decryptKey(recipient->keyProvInfo()->keySpec, view(info->enc_key));
            if (!key) {
                const uint32_t error = getLastError();
                if (error != NTE_BAD_DATA) {
                    // The user said no, to a pass phrase or to a token's
                    // PIN: asking about the next key would be asking again.
                    if (error == ERROR_CANCELLED || error == SCARD_W_CANCELLED_BY_USER || error == NTE_NO_MEMORY) {
                        wipe(substitute);
                        return std::nullopt;
                    }
                    // The key could not be used at all (missing, damaged,
                    // three wrong pass phrases): nothing about this entry's
                    // bytes was learnt, another certificate may do.
                    wipe(substitute);
                    failed(error);
                    continue;
                }
                ERR_clear_error();
                key = std::string();
            }
            // Both branches copy a key of the same length, whichever is used.
            const bool fits = key->size() == cipher->keyLength;
            std::string contentKey = fits ? *key : substitute;
            wipe(*key);
            wipe(substitute);
            auto content = decryptContent(envelope->enc_data, *cipher, contentKey);
            wipe(contentKey);
            if (!content) return std::nullopt;
            return Unwrapped{std::move(*content), std::move(recipient)};
        }
    }
    setLastError(candidate ? firstError : CRYPT_E_NO_DECRYPT_CERT);
    return std::nullopt;
}

// The SignedData message inside a signed envelope. This side puts the
// whole message (its ContentInfo) there; others put the bare SignedData,
// as the content type signedData strictly asks. Both are read.
UniquePtr<PKCS7> innerSignedMessage(const std::string& content) {
    auto inner = decodeMessage(content);
    if (inner) return inner;
    const uint32_t error = getLastError();
    static const unsigned char signedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const std::string wrapped =
        derTlv(0x30, std::string(reinterpret_cast<const char*>(signedDataOid), sizeof signedDataOid) +
                         derTlv(0xA0, content));
    inner = decodeMessage(wrapped);
    if (!inner) setLastError(error);
    return inner;
}

}  // namespace

namespace {

// What the size pass checks before it works out a size: the content's
// length, and the signer's key reached without unlocking it.
std::optional<SigningKey> sizePassKey(const CertPtr& signer, size_t dataLength) {
    if (dataLength >= MAX_CONTENT) {
        setLastError(E_INVALIDARG);
        return std::nullopt;
    }
    auto key = signingKeyOf(signer);
    if (!key || !key->provider->hasKey(key->keySpec)) return std::nullopt;
    return key;
}

}  // namespace

bool signingPossible(const CertPtr& signer, size_t dataLength) {
    CallScope scope;
    return guarded([&] { return sizePassKey(signer, dataLength).has_value(); });
}

std::optional<size_t> signedMessageSize(const CertPtr& signer, size_t dataLength, bool detached) {
    CallScope scope;
    return guarded([&]() -> std::optional<size_t> {
        auto key = sizePassKey(signer, dataLength);
        if (!key) return std::nullopt;

        // The message without content, with a signature of the right
        // length; an attached one is the same message opened up around the
        // content, as signing makes it: no need to hold a copy of the data
        // for the size alone.
        const auto message = buildSignedData(*signer, std::string(key->signatureLength, '\0'), std::nullopt);
        const std::string withoutContent = message ? encodeDer(i2d_PKCS7, message.get()) : std::string();
        const auto parts = withoutContent.empty() || detached ? std::nullopt : aroundContent(withoutContent, dataLength);
        if (withoutContent.empty() || (!detached && !parts)) {
            setLastError(errorFromOpenSsl(CRYPT_E_OSS_ERROR));
            return std::nullopt;
        }
        if (detached) return withoutContent.size();
        return parts->before.size() + dataLength + parts->after.size();
    });
}

std::optional<SignedParts> signMessageParts(const CertPtr& signer, std::string_view data, bool detached) {
    CallScope scope;
    return guarded([&] { return signContentParts(signer, data, detached); });
}

std::optional<std::string> signMessage(const CertPtr& signer, std::string_view data, bool detached) {
    CallScope scope;
    return guarded([&] { return signContent(signer, data, detached); });
}

std::optional<Verified> verifyMessage(std::string_view der) {
    CallScope scope;
    return guarded([&]() -> std::optional<Verified> {
        const auto message = decodeMessage(der);
        if (!message) return std::nullopt;
        return verifyDecoded(message.get());
    });
}

std::optional<Verified> verifyAttachedOrDetached(std::string_view der, std::string_view content) {
    CallScope scope;
    return guarded([&]() -> std::optional<Verified> {
        const auto message = decodeMessage(der);
        if (!message) return std::nullopt;
        if (auto attached = verifyDecoded(message.get())) return attached;
        if (content.empty()) return std::nullopt;
        PKCS7_SIGNED* signedData = signedDataOf(message.get());
        if (signedData == nullptr) return std::nullopt;
        CertPtr signer = verifySigner(signedData, content);
        if (!signer) return std::nullopt;
        return Verified{std::string(), std::move(signer), true};
    });
}

CertPtr verifyDetachedMessage(std::string_view der, std::string_view content) {
    CallScope scope;
    return guarded([&]() -> CertPtr {
        const auto message = decodeMessage(der);
        if (!message) return nullptr;
        PKCS7_SIGNED* signedData = signedDataOf(message.get());
        if (signedData == nullptr) return nullptr;
        return verifySigner(signedData, content);
    });
}

std::optional<std::string> encryptMessage(const CertPtr& recipient, std::string_view content) {
    CallScope scope;
    return guarded([&] { return envelope(recipient, content, NID_pkcs7_data); });
}

std::optional<Opened> decryptMessage(const std::vector<const Store*>& stores, std::string_view der) {
    CallScope scope;
    return guarded([&]() -> std::optional<Opened> {
        const auto message = decodeMessage(der);
        if (!message) return std::nullopt;
        PKCS7_ENVELOPE* enveloped = envelopeOf(message.get());
        if (enveloped == nullptr) return std::nullopt;
        auto opened = openEnvelope(stores, enveloped);
        if (!opened) return std::nullopt;
        return Opened{std::move(opened->content), std::move(opened->recipient), nullptr};
    });
}

std::optional<std::string> signAndEncryptMessage(const CertPtr& signer, const CertPtr& recipient,
                                                 std::string_view content) {
    CallScope scope;
    return guarded([&]() -> std::optional<std::string> {
        // Refused before the signer's key is reached, so that nobody is
        // asked for a pass phrase in vain.
        if (!recipient) {
            setLastError(E_INVALIDARG);
            return std::nullopt;
        }
        const auto signedMessage = signContent(signer, content, false);
        if (!signedMessage) return std::nullopt;
        return envelope(recipient, *signedMessage, NID_pkcs7_signed);
    });
}

std::optional<Opened> decryptAndVerifyMessage(const std::vector<const Store*>& stores, std::string_view der) {
    CallScope scope;
    return guarded([&]() -> std::optional<Opened> {
        const auto message = decodeMessage(der);
        if (!message) return std::nullopt;
        PKCS7_ENVELOPE* enveloped = envelopeOf(message.get());
        if (enveloped == nullptr) return std::nullopt;
        auto opened = openEnvelope(stores, enveloped);
        if (!opened) return std::nullopt;
        const auto inner = innerSignedMessage(opened->content);
        if (!inner) return std::nullopt;
        auto verified = verifyDecoded(inner.get());
        if (!verified) return std::nullopt;
        return Opened{std::move(verified->content), std::move(opened->recipient), std::move(verified->signer)};
    });
}

std::string sha1(std::string_view data) {
    CallScope scope;
    return guarded([&]() -> std::string {
        const auto md = fetchDigest("SHA1");
        auto digest = md ? digestOf(md.get(), data) : std::nullopt;
        if (!digest) {
            setLastError(errorFromOpenSsl(CRYPT_E_UNKNOWN_ALGO));
            return {};
        }
        return std::move(*digest);
    });
}

}  // namespace crypto
