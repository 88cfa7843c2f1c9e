#include "platform/crypto/messages.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/crypto/errors.h"
#include "platform/crypto/library.h"
#include "platform/crypto/provider.h"
#include "platform/crypto/store.h"
#include "support/test_pki.h"

using namespace crypto;
using namespace std::string_literals;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::TestPki;
using testing_support::writeFile;

namespace {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 0x0F];
    }
    return out;
}

std::string_view view(const ASN1_STRING* string) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)), static_cast<size_t>(ASN1_STRING_length(string))};
}

// Bytes of every value, line ends of both kinds and UTF-8 text: what
// -binary must carry unchanged.
std::string binaryContent() {
    std::string out;
    for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
    return out + "\r\nline two\nline three\r\n\xE4\xB8\xAD\xE6\x96\x87 end";
}

// Deterministic noise of any length.
std::string noise(size_t length, uint32_t seed = 12345) {
    std::string out(length, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

UniquePtr<PKCS7> decode(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return UniquePtr<PKCS7>(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// The message after `change`, encoded again.
std::string edited(std::string_view der, const std::function<void(PKCS7*)>& change) {
    auto message = decode(der);
    if (!message) return {};
    change(message.get());
    return encodeDer(i2d_PKCS7, message.get());
}

std::string algorithmDer(const X509_ALGOR* algorithm) { return encodeDer(i2d_X509_ALGOR, const_cast<X509_ALGOR*>(algorithm)); }

// One RSA operation through EVP: `init` sets the context up, `run` is
// EVP_PKEY_sign, _decrypt or _encrypt (asked the size, then done).
using RsaRun = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
std::string rsaOperation(EVP_PKEY* key, const std::function<bool(EVP_PKEY_CTX*)>& init, RsaRun run,
                         std::string_view input) {
    UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, nullptr));
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    if (!context || !init(context.get()) || run(context.get(), nullptr, &length, in, input.size()) != 1) return {};
    std::string out(length, '\0');
    if (run(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, input.size()) != 1) return {};
    out.resize(length);
    return out;
}

std::string pkcs1Sign(EVP_PKEY* key, const EVP_MD* md, std::string_view digest) {
    return rsaOperation(
        key,
        [md](EVP_PKEY_CTX* context) {
            return EVP_PKEY_sign_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(context, md) == 1;
        },
        EVP_PKEY_sign, digest);
}

std::string pkcs1Decrypt(EVP_PKEY* key, std::string_view encrypted) {
    return rsaOperation(
        key,
        [](EVP_PKEY_CTX* context) {
            return EVP_PKEY_decrypt_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
        },
        EVP_PKEY_decrypt, encrypted);
}

std::string rc4(std::string_view key, std::string_view data) {
    UniquePtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(libraryContext(), "RC4", nullptr));
    UniquePtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    std::string out(data.size(), '\0');
    int written = 0;
    if (!cipher || !context || EVP_DecryptInit_ex2(context.get(), cipher.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1 ||
        EVP_DecryptInit_ex2(context.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                            nullptr) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) {
        return {};
    }
    return out;
}

// Installs a token provider factory for one test and puts the previous one
// back.
class FactoryScope {
public:
    explicit FactoryScope(TokenProviderFactory factory) : previous_(setTokenProviderFactory(std::move(factory))) {}
    ~FactoryScope() { setTokenProviderFactory(std::move(previous_)); }

private:
    TokenProviderFactory previous_;
};

// A provider that is nothing but a key, as a token provider is to the
// message functions.
class KeyOnlyProvider : public ProviderContext {
public:
    KeyOnlyProvider(std::shared_ptr<EVP_PKEY> key, int& uses) : key_(std::move(key)), uses_(uses) {}
    std::string providerName() const override { return "Fake Token CSP"; }
    std::string containerName() const override { return "token key"; }
    std::unique_ptr<HashObject> createHash(std::string_view) override { return nullptr; }
    bool hasKey(uint32_t keySpec) override { return keySpec == AT_SIGNATURE; }
    std::optional<std::string> signDigest(uint32_t keySpec, int digestNid, std::string_view digest) override {
        ++uses_;
        UniquePtr<EVP_MD> md(EVP_MD_fetch(libraryContext(), OBJ_nid2sn(digestNid), nullptr));
        if (keySpec != AT_SIGNATURE || !md) return std::nullopt;
        return pkcs1Sign(key_.get(), md.get(), digest);
    }
    std::optional<std::string> decryptKey(uint32_t keySpec, std::string_view encryptedKey) override {
        ++uses_;
        if (keySpec != AT_SIGNATURE) return std::nullopt;
        return pkcs1Decrypt(key_.get(), encryptedKey);
    }

private:
    std::shared_ptr<EVP_PKEY> key_;
    int& uses_;
};

class MessagesTest : public testing_support::HomeTest {
protected:
    TestPki pki{home};
    PkiCert user = pki.user("Test User").install();

    std::unique_ptr<Store> open(std::string_view name) {
        auto store = Store::openSystem(name);
        EXPECT_NE(store, nullptr);
        return store;
    }
};

// --- Signing and verifying -------------------------------------------------

TEST_F(MessagesTest, SignedDataHasThePlatformsLayout) {
    const std::string content = "content to sign";
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const auto der = signMessage(user.cert, content, detached);
        ASSERT_TRUE(der) << std::hex << getLastError();
        const auto message = decode(*der);
        ASSERT_NE(message, nullptr);
        ASSERT_TRUE(PKCS7_type_is_signed(message.get()));
        const PKCS7_SIGNED* sd = message->d.sign;
        EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);

        ASSERT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
        EXPECT_EQ(hex(algorithmDer(sk_X509_ALGOR_value(sd->md_algs, 0))), "300906052B0E03021A0500");

        ASSERT_TRUE(PKCS7_type_is_data(sd->contents));
        if (detached) {
            EXPECT_EQ(sd->contents->d.data, nullptr);
        } else {
            ASSERT_NE(sd->contents->d.data, nullptr);
            EXPECT_EQ(view(sd->contents->d.data), content);
        }

        ASSERT_EQ(sk_X509_num(sd->cert), 1);
        EXPECT_EQ(encodeDer(i2d_X509, sk_X509_value(sd->cert, 0)), user.der());
        EXPECT_EQ(sd->crl, nullptr);

        ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(sd->signer_info), 1);
        const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
        EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
        EXPECT_EQ(encodeDer(i2d_X509_NAME, si->issuer_and_serial->issuer), user.cert->issuerDer());
        EXPECT_EQ(integerContent(si->issuer_and_serial->serial), user.cert->serialNumber());
        EXPECT_EQ(hex(algorithmDer(si->digest_alg)), "300906052B0E03021A0500");
        EXPECT_EQ(hex(algorithmDer(si->digest_enc_alg)), "300D06092A864886F70D0101010500");
        EXPECT_EQ(si->auth_attr, nullptr);
        EXPECT_EQ(si->unauth_attr, nullptr);
        // PKCS #1 v1.5 is deterministic: the signature must be exactly the
        // one the key makes over SHA-1 of the content.
        UniquePtr<EVP_MD> md(EVP_MD_fetch(libraryContext(), "SHA1", nullptr));
        EXPECT_EQ(hex(view(si->enc_digest)), hex(pkcs1Sign(user.key.get(), md.get(), sha1(content))));
    }
}

TEST_F(MessagesTest, SizePassIsTheSizeOfTheMessageAndItsDerIsOpenssls) {
    const auto detachedSize = signedMessageSize(user.cert, 12345, true);
    ASSERT_TRUE(detachedSize) << std::hex << getLastError();
    EXPECT_EQ(*detachedSize, signMessage(user.cert, "anything at all", true)->size());

    // Lengths where some enclosing DER length grows by a byte: the content's
    // own (at 128, 256, 65536) and the whole message's (about the detached
    // size earlier).
    std::vector<size_t> lengths = {0, 1, 1000, 3 * 1024 * 1024 + 7};
    for (const size_t boundary : {size_t{0x80}, size_t{0x100}, size_t{0x10000}}) {
        for (const size_t base : {boundary, boundary > *detachedSize ? boundary - *detachedSize : 0}) {
            for (size_t length = base > 24 ? base - 24 : 0; length <= base + 24; ++length) lengths.push_back(length);
        }
    }
    for (const size_t length : lengths) {
        SCOPED_TRACE(length);
        const auto size = signedMessageSize(user.cert, length, false);
        const auto message = signMessage(user.cert, std::string(length, 'x'), false);
        ASSERT_TRUE(size && message) << std::hex << getLastError();
        ASSERT_EQ(*size, message->size());
        // The content is put in place around a message made without it;
        // every length around it must come out as OpenSSL writes them.
        ASSERT_EQ(edited(*message, [](PKCS7*) {}), *message);
    }
}

TEST_F(MessagesTest, SignedMessagesRoundTrip) {
    for (const std::string& content : {std::string(), binaryContent(), noise(3 * 1024 * 1024 + 11)}) {
        SCOPED_TRACE(content.size());
        const auto attached = signMessage(user.cert, content, false);
        ASSERT_TRUE(attached) << std::hex << getLastError();
        const auto verified = verifyMessage(*attached);
        ASSERT_TRUE(verified) << std::hex << getLastError();
        EXPECT_TRUE(verified->content == content);
        ASSERT_NE(verified->signer, nullptr);
        EXPECT_EQ(verified->signer->der(), user.der());

        const auto detached = signMessage(user.cert, content, true);
        ASSERT_TRUE(detached) << std::hex << getLastError();
        EXPECT_LT(detached->size(), 2000u);
        const auto signer = verifyDetachedMessage(*detached, content);
        ASSERT_NE(signer, nullptr) << std::hex << getLastError();
        EXPECT_EQ(signer->der(), user.der());
    }
}

TEST_F(MessagesTest, VerificationFailures) {
    const std::string content = "The quick brown fox pays 100.00 to the lazy dog";
    const std::string attached = *signMessage(user.cert, content, false);
    const std::string detached = *signMessage(user.cert, content, true);
    const auto other = pki.user("Other").install();
    const auto impostor = pki.user("Impostor").serial("1001").withoutKey().inNoStore().install();

    std::string changedContent = attached;
    changedContent[changedContent.find(content) + 4] ^= 0x01;
    std::string changedSignature = attached;
    changedSignature[changedSignature.size() - 10] ^= 0x01;  // the signature ends the message

    struct Case {
        const char* name;
        std::string der;
        uint32_t error;
    };
    const Case cases[] = {
        // Bytes that do not decode.
        {"empty", "", CRYPT_E_OSS_ERROR},
        {"garbage", "not a message at all", CRYPT_E_OSS_ERROR},
        {"truncated", attached.substr(0, attached.size() / 2), CRYPT_E_OSS_ERROR},
        // A signedData ContentInfo that leaves its content out.
        {"no SignedData", std::string("\x30\x0B\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 13), CRYPT_E_OSS_ERROR},
        // The signature must cover the content as carried.
        {"content changed", changedContent, NTE_BAD_SIGNATURE},
        {"signature changed", changedSignature, NTE_BAD_SIGNATURE},
        // The certificate named by the SignerInfo carries another key.
        {"impostor certificate", edited(attached, [&](PKCS7* p7) {
             UniquePtr<STACK_OF(X509)> gone(p7->d.sign->cert);
             p7->d.sign->cert = nullptr;
             PKCS7_add_certificate(p7, impostor.x509());
         }), NTE_BAD_SIGNATURE},
        // Signer index 0 needs a SignerInfo and its certificate.
        {"no certificates", edited(attached, [](PKCS7* p7) {
             UniquePtr<STACK_OF(X509)> gone(p7->d.sign->cert);
             p7->d.sign->cert = nullptr;
         }), CRYPT_E_NOT_FOUND},
        {"someone else's certificate", edited(attached, [&](PKCS7* p7) {
             UniquePtr<STACK_OF(X509)> gone(p7->d.sign->cert);
             p7->d.sign->cert = nullptr;
             PKCS7_add_certificate(p7, other.x509());
         }), CRYPT_E_NOT_FOUND},
        {"no signer", edited(attached, [](PKCS7* p7) {
             while (sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info) > 0) {
                 UniquePtr<PKCS7_SIGNER_INFO> gone(sk_PKCS7_SIGNER_INFO_pop(p7->d.sign->signer_info));
             }
         }), CRYPT_E_NO_SIGNER},
        // An unknown digest algorithm.
        {"unknown digest", edited(attached, [](PKCS7* p7) {
             X509_ALGOR_set0(sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0)->digest_alg,
                             OBJ_txt2obj("1.2.3.4", 1), V_ASN1_NULL, nullptr);
         }), CRYPT_E_UNKNOWN_ALGO},
        // Not a SignedData.
        {"envelope", *encryptMessage(user.cert, content), CRYPT_E_UNEXPECTED_MSG_TYPE},
        // verifyMessage needs the content inside.
        {"detached", detached, CRYPT_E_MSG_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.der.empty() && std::string_view(c.name) != "empty");
        setLastError(0);
        EXPECT_EQ(verifyMessage(c.der), std::nullopt);
        EXPECT_EQ(getLastError(), c.error) << std::hex << getLastError();
    }

    EXPECT_EQ(verifyDetachedMessage(detached, content + "!"), nullptr);
    EXPECT_EQ(getLastError(), NTE_BAD_SIGNATURE);
    EXPECT_EQ(verifyDetachedMessage(detached, ""), nullptr);
    EXPECT_EQ(getLastError(), NTE_BAD_SIGNATURE);
    EXPECT_EQ(verifyDetachedMessage("garbage", content), nullptr);
    EXPECT_EQ(getLastError(), CRYPT_E_OSS_ERROR);
    // An attached message is checked against the content given.
    EXPECT_NE(verifyDetachedMessage(attached, content), nullptr);
    EXPECT_EQ(verifyDetachedMessage(attached, "other"), nullptr);
    EXPECT_EQ(getLastError(), NTE_BAD_SIGNATURE);
}

TEST_F(MessagesTest, SigningFailures) {
    const auto locked = pki.user("Locked").keyPassphrase("secret").install();
    struct Case {
        const char* name;
        std::function<CertPtr()> signer;
        uint32_t sizeError;  // 0: the size pass works (it does not unlock the key)
        uint32_t signError;
    };
    const Case cases[] = {
        {"no signer", [] { return CertPtr(); }, E_INVALIDARG, E_INVALIDARG},
        {"no key property", [&] { return pki.user("No Key").withoutKey().install().cert; }, CRYPT_E_NO_KEY_PROPERTY,
         CRYPT_E_NO_KEY_PROPERTY},
        {"container gone", [&] {
             const auto c = pki.user("Gone").install();
             std::filesystem::remove_all(c.keyFile.parent_path());
             return c.cert;
         }, NTE_BAD_KEYSET, NTE_BAD_KEYSET},
        {"key file gone", [&] {
             const auto c = pki.user("No File").install();
             std::filesystem::remove(c.keyFile);
             return c.cert;
         }, NTE_BAD_KEYSET, NTE_BAD_KEYSET},
        {"key file damaged", [&] {
             const auto c = pki.user("Damaged").install();
             writeFile(c.keyFile, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
             return c.cert;
         }, 0, NTE_KEYSET_ENTRY_BAD},
        // The container holds a key, but not the certificate's.
        {"another key", [&] {
             const auto c = pki.user("Swapped").install();
             writeFile(c.keyFile, user.keyPem());
             return c.cert;
         }, 0, NTE_BAD_KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CertPtr signer = c.signer();
        setLastError(0);
        const auto size = signedMessageSize(signer, 10, false);
        EXPECT_EQ(size.has_value(), c.sizeError == 0);
        if (c.sizeError != 0) {
            EXPECT_EQ(getLastError(), c.sizeError) << std::hex << getLastError();
        }
        setLastError(0);
        EXPECT_EQ(signMessage(signer, "0123456789", false), std::nullopt);
        EXPECT_EQ(getLastError(), c.signError) << std::hex << getLastError();
    }

    // A locked key: the size pass never asks, the signing pass asks once.
    ASSERT_TRUE(signedMessageSize(locked.cert, 10, true));
    EXPECT_TRUE(home.ui().requests().empty());
    home.answer("cancel");
    EXPECT_EQ(signMessage(locked.cert, "0123456789", true), std::nullopt);
    EXPECT_EQ(getLastError(), ERROR_CANCELLED);
    home.answer("pin secret");
    const auto signedMessage = signMessage(locked.cert, "0123456789", true);
    ASSERT_TRUE(signedMessage);
    EXPECT_EQ(home.ui().requests().size(), 2u);
    EXPECT_NE(verifyDetachedMessage(*signedMessage, "0123456789"), nullptr);
}

TEST_F(MessagesTest, AnyProviderCanSignAndOpen) {
    registry::Key key;
    ASSERT_EQ(home.context().registry().createKey(registry::Root::LocalMachine,
                                                  "SOFTWARE\\Quillmark\\Providers\\Fake Token CSP",
                                                  registry::KEY_ALL_ACCESS, key),
              registry::ERROR_SUCCESS);
    key.setString("Module", "/nowhere/p11.so");
    const auto tokenUser = pki.user("Token User").withoutKey().inNoStore().install();
    const CertPtr cert = open("my")->add(tokenUser.der(), KeyProvInfo{"Fake Token CSP", PROV_RSA_FULL, "token key",
                                                                       AT_SIGNATURE});
    ASSERT_NE(cert, nullptr);

    // Registered but unreachable: its module is not there.
    EXPECT_EQ(signedMessageSize(cert, 4, false), std::nullopt);
    EXPECT_EQ(getLastError(), NTE_PROV_DLL_NOT_FOUND);

    int uses = 0;
    FactoryScope scope([&](const RegisteredProvider& provider, const std::optional<std::string>& container,
                           uint32_t) -> std::unique_ptr<ProviderContext> {
        EXPECT_EQ(provider.module, "/nowhere/p11.so");
        EXPECT_EQ(container, "token key");
        return std::make_unique<KeyOnlyProvider>(tokenUser.key, uses);
    });
    const auto size = signedMessageSize(cert, 4, false);
    const auto message = signMessage(cert, "data", false);
    ASSERT_TRUE(size && message) << std::hex << getLastError();
    EXPECT_EQ(*size, message->size());
    EXPECT_EQ(uses, 1);
    const auto verified = verifyMessage(*message);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->signer->der(), tokenUser.der());

    const auto envelope = encryptMessage(cert, "for the token");
    ASSERT_TRUE(envelope);
    const auto my = open("my");
    const auto opened = decryptMessage({my.get()}, *envelope);
    ASSERT_TRUE(opened) << std::hex << getLastError();
    EXPECT_EQ(opened->content, "for the token");
    EXPECT_EQ(uses, 2);
}

// --- Envelopes ---------------------------------------------------------------

TEST_F(MessagesTest, EnvelopeHasThePlatformsLayout) {
    const std::string content = binaryContent();
    const auto der = encryptMessage(user.cert, content);
    ASSERT_TRUE(der) << std::hex << getLastError();
    const auto message = decode(*der);
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(PKCS7_type_is_enveloped(message.get()));
    const PKCS7_ENVELOPE* envelope = message->d.enveloped;
    EXPECT_EQ(ASN1_INTEGER_get(envelope->version), 0);

    ASSERT_EQ(sk_PKCS7_RECIP_INFO_num(envelope->recipientinfo), 1);
    const PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(envelope->recipientinfo, 0);
    EXPECT_EQ(ASN1_INTEGER_get(ri->version), 0);
    EXPECT_EQ(encodeDer(i2d_X509_NAME, ri->issuer_and_serial->issuer), user.cert->issuerDer());
    EXPECT_EQ(integerContent(ri->issuer_and_serial->serial), user.cert->serialNumber());
    EXPECT_EQ(hex(algorithmDer(ri->key_enc_algor)), "300D06092A864886F70D0101010500");

    EXPECT_EQ(OBJ_obj2nid(envelope->enc_data->content_type), NID_pkcs7_data);
    // RC4 with its parameters absent: no NULL, no empty IV.
    EXPECT_EQ(hex(algorithmDer(envelope->enc_data->algorithm)), "300A06082A864886F70D0304");

    // A 128-bit key, and the content is RC4 under it.
    const std::string key = pkcs1Decrypt(user.key.get(), view(ri->enc_key));
    EXPECT_EQ(key.size(), 16u);
    EXPECT_TRUE(rc4(key, view(envelope->enc_data->enc_data)) == content);

    // A fresh key every time.
    const auto again = encryptMessage(user.cert, content);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *der);
}

TEST_F(MessagesTest, EnvelopesRoundTrip) {
    const auto my = open("my");
    const auto addressBook = open("addressbook");
    // The recipient's certificate is in the address book too, without a
    // key; the copy in "my" is the one that opens.
    ASSERT_NE(addressBook->add(user.der()), nullptr);
    for (const std::string& content : {std::string(), binaryContent(), noise(3 * 1024 * 1024 + 5)}) {
        SCOPED_TRACE(content.size());
        const auto der = encryptMessage(user.cert, content);
        ASSERT_TRUE(der) << std::hex << getLastError();
        const auto opened = decryptMessage({addressBook.get(), my.get()}, *der);
        ASSERT_TRUE(opened) << std::hex << getLastError();
        EXPECT_TRUE(opened->content == content);
        ASSERT_NE(opened->recipient, nullptr);
        EXPECT_EQ(opened->recipient->der(), user.der());
        EXPECT_EQ(opened->recipient->storeName(), "my");
        EXPECT_EQ(opened->signer, nullptr);
    }
}

TEST_F(MessagesTest, EnvelopeFailures) {
    const auto bob = pki.user("Bob").withoutKey().inStore("addressbook").install();
    const auto keyless = pki.user("Keyless").withoutKey().install();
    const auto gone = pki.user("Gone").install();
    std::filesystem::remove_all(gone.keyFile.parent_path());
    const auto locked = pki.user("Locked").keyPassphrase("secret").install();
    const auto my = open("my");
    const auto addressBook = open("addressbook");

    struct Case {
        const char* name;
        std::string der;
        std::vector<const Store*> stores;
        uint32_t error;
    };
    const Case cases[] = {
        // No recipient certificate with a key in the stores given.
        {"recipient without key", *encryptMessage(bob.cert, "x"), {my.get(), addressBook.get()}, CRYPT_E_NO_DECRYPT_CERT},
        {"key property missing", *encryptMessage(keyless.cert, "x"), {my.get()}, CRYPT_E_NO_DECRYPT_CERT},
        {"store not given", *encryptMessage(user.cert, "x"), {addressBook.get()}, CRYPT_E_NO_DECRYPT_CERT},
        {"no stores", *encryptMessage(user.cert, "x"), {}, CRYPT_E_NO_DECRYPT_CERT},
        {"null store", *encryptMessage(user.cert, "x"), {nullptr}, CRYPT_E_NO_DECRYPT_CERT},
        // A candidate whose key fails reports why.
        {"container gone", *encryptMessage(gone.cert, "x"), {my.get()}, NTE_BAD_KEYSET},
        // Bytes that are not an envelope.
        {"garbage", "garbage", {my.get()}, CRYPT_E_OSS_ERROR},
        {"truncated", encryptMessage(user.cert, "x")->substr(0, 100), {my.get()}, CRYPT_E_OSS_ERROR},
        {"signed message", *signMessage(user.cert, "x", false), {my.get()}, CRYPT_E_UNEXPECTED_MSG_TYPE},
        // The encrypted content left out.
        {"no content", edited(*encryptMessage(user.cert, "x"), [](PKCS7* p7) {
             UniquePtr<ASN1_STRING> removed(p7->d.enveloped->enc_data->enc_data);
             p7->d.enveloped->enc_data->enc_data = nullptr;
         }), {my.get()}, CRYPT_E_MSG_ERROR},
        // A cipher nobody knows.
        {"unknown cipher", edited(*encryptMessage(user.cert, "x"), [](PKCS7* p7) {
             X509_ALGOR_set0(p7->d.enveloped->enc_data->algorithm, OBJ_txt2obj("1.2.3.4", 1), V_ASN1_UNDEF, nullptr);
         }), {my.get()}, CRYPT_E_UNKNOWN_ALGO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setLastError(0);
        EXPECT_EQ(decryptMessage(c.stores, c.der), std::nullopt);
        EXPECT_EQ(getLastError(), c.error) << std::hex << getLastError();
        EXPECT_EQ(decryptAndVerifyMessage(c.stores, c.der), std::nullopt);
        EXPECT_EQ(getLastError(), c.error) << std::hex << getLastError();
    }

    EXPECT_EQ(encryptMessage(nullptr, "x"), std::nullopt);
    EXPECT_EQ(getLastError(), E_INVALIDARG);

    home.answer("cancel");
    EXPECT_EQ(decryptMessage({my.get()}, *encryptMessage(locked.cert, "x")), std::nullopt);
    EXPECT_EQ(getLastError(), ERROR_CANCELLED);
    home.answer("pin secret");
    const auto opened = decryptMessage({my.get()}, *encryptMessage(locked.cert, "locked"));
    ASSERT_TRUE(opened) << std::hex << getLastError();
    EXPECT_EQ(opened->content, "locked");
}

// RSA without padding: `block` is the whole padded block, as an attacker
// who sends chosen ciphertexts would build it.
std::string rsaRaw(EVP_PKEY* key, std::string_view block) {
    return rsaOperation(
        key,
        [](EVP_PKEY_CTX* context) {
            return EVP_PKEY_encrypt_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1;
        },
        EVP_PKEY_encrypt, block);
}

// A PKCS #1 v1.5 encryption block (type 2) around `key`, for a 2048-bit key.
std::string type2Block(std::string_view key) {
    std::string block = "\x00\x02"s + std::string(256 - 3 - key.size(), '\x5A') + '\0' + std::string(key);
    return block;
}

// The envelope with every recipient entry's encrypted key replaced, and the
// entry repeated `copies` times.
std::string withEncryptedKey(std::string_view der, std::string_view encryptedKey, int copies = 1) {
    return edited(der, [&](PKCS7* p7) {
        auto* entries = p7->d.enveloped->recipientinfo;
        PKCS7_RECIP_INFO* first = sk_PKCS7_RECIP_INFO_value(entries, 0);
        ASN1_STRING_set(first->enc_key, encryptedKey.data(), static_cast<int>(encryptedKey.size()));
        for (int i = 1; i < copies; ++i) {
            auto* copy = static_cast<PKCS7_RECIP_INFO*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_RECIP_INFO), first));
            sk_PKCS7_RECIP_INFO_push(entries, copy);
        }
    });
}

TEST_F(MessagesTest, AKeyThatDoesNotFitIsAnsweredLikeAWrongOne) {
    const auto my = open("my");
    const std::string content = "the text a padding oracle would reveal";
    const std::string plain = *encryptMessage(user.cert, content);
    const std::string signedInside = *signAndEncryptMessage(user.cert, user.cert, content);
    EVP_PKEY* publicKey = X509_get0_pubkey(user.cert->x509());

    struct Case {
        const char* name;
        std::string encryptedKey;
        bool substituted;  // a random key stands in for the one sent
    };
    const Case cases[] = {
        // Valid padding around the wrong key: the answer all others must
        // look like (noise, the same each time: it is a key after all).
        {"wrong key", rsaRaw(publicKey, type2Block(std::string(16, '\x11'))), false},
        // Padding that is not PKCS #1 type 2.
        {"block type 1", rsaRaw(publicKey, "\x00\x01"s + type2Block(std::string(16, '\x11')).substr(2)), true},
        {"no leading zero", rsaRaw(publicKey, "\x01\x02"s + type2Block(std::string(16, '\x11')).substr(2)), true},
        {"no separator", rsaRaw(publicKey, "\x00\x02"s + std::string(254, '\x5A')), true},
        {"short padding", rsaRaw(publicKey, "\x00\x02\x5A\x00"s + std::string(252, '\x11')), true},
        // Valid padding, but no RC4 key of 128 bits.
        {"40-bit key", rsaRaw(publicKey, type2Block(std::string(5, '\x11'))), true},
        {"256-bit key", rsaRaw(publicKey, type2Block(std::string(32, '\x11'))), true},
        {"empty key", rsaRaw(publicKey, type2Block("")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.encryptedKey.size(), 256u);
        const std::string der = withEncryptedKey(plain, c.encryptedKey);
        // The same answer as a wrong key: success with noise; where the
        // key was substituted, a fresh noise each time (the key is random,
        // nothing derived from the bytes sent).
        const auto first = decryptMessage({my.get()}, der);
        const auto second = decryptMessage({my.get()}, der);
        ASSERT_TRUE(first && second) << std::hex << getLastError();
        EXPECT_EQ(first->content.size(), content.size());
        EXPECT_NE(first->content, content);
        EXPECT_EQ(first->content != second->content, c.substituted);
        // Inside a signed envelope the noise is no signed message.
        setLastError(0);
        EXPECT_EQ(decryptAndVerifyMessage({my.get()}, withEncryptedKey(signedInside, c.encryptedKey)), std::nullopt);
        EXPECT_EQ(getLastError(), CRYPT_E_OSS_ERROR) << std::hex << getLastError();
    }
    // The bytes of a valid envelope open as before.
    const auto valid = decryptMessage({my.get()}, plain);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->content, content);
}

TEST_F(MessagesTest, ManyEntriesNamingTheUserCostOneKeyUse) {
    const auto locked = pki.user("Locked").keyPassphrase("secret").install();
    const auto my = open("my");
    const std::string content = "for the locked key";
    const std::string der = *encryptMessage(locked.cert, content);
    const std::string validKey(view(sk_PKCS7_RECIP_INFO_value(decode(der)->d.enveloped->recipientinfo, 0)->enc_key));

    // Copies of the valid entry, and copies of one whose key does not
    // decrypt: either way one pass phrase question and one decryption.
    const std::string badKey = rsaRaw(X509_get0_pubkey(locked.cert->x509()), std::string(256, '\0'));
    for (const auto& [name, encryptedKey, opens] : {std::tuple{"valid entries", validKey, true},
                                                    std::tuple{"undecryptable entries", badKey, false}}) {
        SCOPED_TRACE(name);
        home.ui().clearRequests();
        home.answer("pin secret");  // a second question finds no answer and fails the test
        const auto opened = decryptMessage({my.get()}, withEncryptedKey(der, encryptedKey, 10000));
        ASSERT_TRUE(opened) << std::hex << getLastError();
        EXPECT_EQ(opened->content == content, opens);
        EXPECT_EQ(home.ui().requests().size(), 1u);
    }
}

TEST_F(MessagesTest, SignedEnvelopesRoundTripAndFail) {
    const auto alice = pki.user("Alice").install();
    const auto bob = pki.user("Bob").install();
    const auto my = open("my");
    const std::string content = binaryContent();

    const auto der = signAndEncryptMessage(alice.cert, bob.cert, content);
    ASSERT_TRUE(der) << std::hex << getLastError();
    const auto message = decode(*der);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(OBJ_obj2nid(message->d.enveloped->enc_data->content_type), NID_pkcs7_signed);
    EXPECT_EQ(hex(algorithmDer(message->d.enveloped->enc_data->algorithm)), "300A06082A864886F70D0304");

    const auto opened = decryptAndVerifyMessage({my.get()}, *der);
    ASSERT_TRUE(opened) << std::hex << getLastError();
    EXPECT_EQ(opened->content, content);
    EXPECT_EQ(opened->recipient->der(), bob.der());
    EXPECT_EQ(opened->signer->der(), alice.der());
    // Opening alone gives the signed message itself.
    const auto inner = decryptMessage({my.get()}, *der);
    ASSERT_TRUE(inner);
    const auto verified = verifyMessage(inner->content);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->content, content);

    const std::string signedMessage = *signMessage(alice.cert, content, false);
    const auto decoded = decode(signedMessage);
    const std::string bareSignedData = encodeDer(i2d_PKCS7_SIGNED, decoded->d.sign);
    std::string brokenSignature = signedMessage;
    brokenSignature[brokenSignature.size() - 1] ^= 0x01;

    // Others put the bare SignedData inside, marked as data.
    const auto bare = decryptAndVerifyMessage({my.get()}, *encryptMessage(bob.cert, bareSignedData));
    ASSERT_TRUE(bare) << std::hex << getLastError();
    EXPECT_EQ(bare->content, content);
    EXPECT_EQ(bare->signer->der(), alice.der());

    struct Case {
        const char* name;
        std::string inner;
        uint32_t error;
    };
    const Case cases[] = {
        // The envelope must hold a signed message.
        {"plain text inside", "just text", CRYPT_E_OSS_ERROR},
        {"envelope inside", *encryptMessage(alice.cert, "x"), CRYPT_E_UNEXPECTED_MSG_TYPE},
        {"detached inside", *signMessage(alice.cert, content, true), CRYPT_E_MSG_ERROR},
        // And the signature must hold.
        {"bad signature inside", brokenSignature, NTE_BAD_SIGNATURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setLastError(0);
        EXPECT_EQ(decryptAndVerifyMessage({my.get()}, *encryptMessage(bob.cert, c.inner)), std::nullopt);
        EXPECT_EQ(getLastError(), c.error) << std::hex << getLastError();
    }

    // Nobody is asked for a key when the recipient is missing.
    const auto locked = pki.user("Locked").keyPassphrase("secret").install();
    EXPECT_EQ(signAndEncryptMessage(locked.cert, nullptr, content), std::nullopt);
    EXPECT_EQ(getLastError(), E_INVALIDARG);
    EXPECT_TRUE(home.ui().requests().empty());
    EXPECT_EQ(signAndEncryptMessage(pki.user("No Key").withoutKey().install().cert, bob.cert, content), std::nullopt);
    EXPECT_EQ(getLastError(), CRYPT_E_NO_KEY_PROPERTY);

    const std::string large = noise(3 * 1024 * 1024);
    const auto largeOpened = decryptAndVerifyMessage({my.get()}, *signAndEncryptMessage(alice.cert, bob.cert, large));
    ASSERT_TRUE(largeOpened) << std::hex << getLastError();
    EXPECT_TRUE(largeOpened->content == large);
}

TEST(MessageDigest, IsTheBareSha1) {
    EXPECT_EQ(hex(sha1("")), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(hex(sha1("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(hex(sha1(std::string(1000000, 'a'))), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

// --- Interoperability with the openssl command ----------------------------------

std::optional<std::filesystem::path> opensslCommand() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const auto candidate = std::filesystem::path(folder) / "openssl";
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

class OpensslInteropTest : public MessagesTest {
protected:
    void SetUp() override {
        const auto command = opensslCommand();
        if (!command) FAIL() << "no openssl command on PATH (scripts/setup installs it)";
        openssl_ = *command;
        folder_ = home.path() / "interop";
        std::filesystem::create_directories(folder_);
        // Both CA certificates as trusted: `cms -verify` builds the chain
        // from the message's certificates and the trusted ones only.
        writeFile(file("trusted.pem"), pki.root().pem() + pki.intermediate().pem());
        exported_ = pki.exportFiles(user);
        writeFile(file("content.bin"), content_);
    }

    std::filesystem::path file(std::string_view name) const { return folder_ / name; }

    // Runs the openssl command with these arguments; on failure the test
    // fails with what it printed.
    bool openssl(const std::string& arguments) {
        const auto log = file("openssl.log");
        const std::string command = quoted(openssl_) + " " + arguments + " >" + quoted(log) + " 2>&1";
        const int status = std::system(command.c_str());
        if (status != 0) {
            ADD_FAILURE() << command << "\nexit status " << status << "\n" << readFile(log);
            return false;
        }
        return true;
    }

    std::string verifyArguments(const std::filesystem::path& message) const {
        return "cms -verify -binary -inform DER -in " + quoted(message) + " -CAfile " + quoted(file("trusted.pem")) +
               " -out " + quoted(file("verified.bin"));
    }

    std::string decryptArguments(const std::filesystem::path& message, const testing_support::ExportedFiles& key) const {
        return "smime -decrypt -binary -provider legacy -provider default -inform DER -in " + quoted(message) +
               " -recip " + quoted(key.certPem) + " -inkey " + quoted(key.keyPem) + " -out " + quoted(file("decrypted.bin"));
    }

    std::string encryptArguments(const std::filesystem::path& input, const std::filesystem::path& output,
                                 const std::vector<std::filesystem::path>& recipients) const {
        std::string arguments = "smime -encrypt -rc4 -binary -provider legacy -provider default -in " + quoted(input) +
                                " -outform DER -out " + quoted(output);
        for (const auto& recipient : recipients) arguments += " " + quoted(recipient);
        return arguments;
    }

    std::string signArguments(const std::filesystem::path& output, bool detached, bool attributes = false) const {
        return std::string("cms -sign -md sha1 -binary") + (attributes ? "" : " -noattr") + (detached ? "" : " -nodetach") +
               " -signer " + quoted(exported_.certPem) + " -inkey " + quoted(exported_.keyPem) + " -in " +
               quoted(file("content.bin")) + " -outform DER -out " + quoted(output);
    }

    std::filesystem::path openssl_;
    std::filesystem::path folder_;
    testing_support::ExportedFiles exported_;
    std::string content_ = binaryContent() + noise(100000);
};

TEST_F(OpensslInteropTest, OurSignaturesVerifyWithOpenssl) {
    const auto attached = signMessage(user.cert, content_, false);
    ASSERT_TRUE(attached);
    writeFile(file("attached.der"), *attached);
    ASSERT_TRUE(openssl(verifyArguments(file("attached.der"))));
    EXPECT_TRUE(readFile(file("verified.bin")) == content_);

    const auto detached = signMessage(user.cert, content_, true);
    ASSERT_TRUE(detached);
    writeFile(file("detached.der"), *detached);
    std::filesystem::remove(file("verified.bin"));
    ASSERT_TRUE(openssl(verifyArguments(file("detached.der")) + " -content " + quoted(file("content.bin"))));
    EXPECT_TRUE(readFile(file("verified.bin")) == content_);
}

TEST_F(OpensslInteropTest, TheirSignaturesVerifyHere) {
    struct Case {
        const char* name;
        bool detached;
        bool attributes;
    };
    const Case cases[] = {
        {"attached", false, false},
        {"detached", true, false},
        // Beyond what the control makes: signed attributes.
        {"attached with attributes", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openssl(signArguments(file("theirs.der"), c.detached, c.attributes)));
        const std::string der = readFile(file("theirs.der"));
        if (c.detached) {
            const auto signer = verifyDetachedMessage(der, content_);
            ASSERT_NE(signer, nullptr) << std::hex << getLastError();
            EXPECT_EQ(signer->der(), user.der());
            EXPECT_EQ(verifyMessage(der), std::nullopt);
        } else {
            const auto verified = verifyMessage(der);
            ASSERT_TRUE(verified) << std::hex << getLastError();
            EXPECT_TRUE(verified->content == content_);
            EXPECT_EQ(verified->signer->der(), user.der());
            std::string changed = der;
            changed[changed.find(content_.substr(300, 40)) + 7] ^= 0x20;
            EXPECT_EQ(verifyMessage(changed), std::nullopt);
            EXPECT_EQ(getLastError(), c.attributes ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
        }
    }
}

TEST_F(OpensslInteropTest, EnvelopesBothWays) {
    const auto ours = encryptMessage(user.cert, content_);
    ASSERT_TRUE(ours);
    writeFile(file("ours.der"), *ours);
    ASSERT_TRUE(openssl(decryptArguments(file("ours.der"), exported_)));
    EXPECT_TRUE(readFile(file("decrypted.bin")) == content_);

    ASSERT_TRUE(openssl(encryptArguments(file("content.bin"), file("theirs.der"), {exported_.certPem})));
    const auto opened = decryptMessage({open("my").get()}, readFile(file("theirs.der")));
    ASSERT_TRUE(opened) << std::hex << getLastError();
    EXPECT_TRUE(opened->content == content_);
    EXPECT_EQ(opened->recipient->der(), user.der());

    // Several recipients: each RecipientInfo in turn. A stranger is in no
    // store; a certificate whose key is damaged is passed over for the next.
    const auto stranger = pki.user("Stranger").withoutKey().inNoStore().install();
    const auto damaged = pki.user("Damaged").install();
    writeFile(damaged.keyFile, "damaged");
    const auto strangerFiles = pki.exportFiles(stranger);
    const auto damagedFiles = pki.exportFiles(damaged);
    const auto my = open("my");
    ASSERT_TRUE(openssl(encryptArguments(file("content.bin"), file("many.der"),
                                         {strangerFiles.certPem, damagedFiles.certPem, exported_.certPem})));
    const auto fromMany = decryptMessage({my.get()}, readFile(file("many.der")));
    ASSERT_TRUE(fromMany) << std::hex << getLastError();
    EXPECT_TRUE(fromMany->content == content_);
    EXPECT_EQ(fromMany->recipient->der(), user.der());

    ASSERT_TRUE(openssl(encryptArguments(file("content.bin"), file("damaged.der"),
                                         {strangerFiles.certPem, damagedFiles.certPem})));
    EXPECT_EQ(decryptMessage({my.get()}, readFile(file("damaged.der"))), std::nullopt);
    EXPECT_EQ(getLastError(), NTE_KEYSET_ENTRY_BAD);
}

TEST_F(OpensslInteropTest, SignedEnvelopesBothWays) {
    const auto bob = pki.user("Bob").install();
    const auto bobFiles = pki.exportFiles(bob);
    const auto my = open("my");

    // Ours: openssl opens it, and what it finds inside verifies.
    const auto ours = signAndEncryptMessage(user.cert, bob.cert, content_);
    ASSERT_TRUE(ours);
    writeFile(file("ours.der"), *ours);
    ASSERT_TRUE(openssl(decryptArguments(file("ours.der"), bobFiles)));
    ASSERT_TRUE(openssl(verifyArguments(file("decrypted.bin"))));
    EXPECT_TRUE(readFile(file("verified.bin")) == content_);

    // Theirs: a signed message, then enveloped.
    ASSERT_TRUE(openssl(signArguments(file("signed.der"), false)));
    ASSERT_TRUE(openssl(encryptArguments(file("signed.der"), file("theirs.der"), {bobFiles.certPem})));
    const auto opened = decryptAndVerifyMessage({my.get()}, readFile(file("theirs.der")));
    ASSERT_TRUE(opened) << std::hex << getLastError();
    EXPECT_TRUE(opened->content == content_);
    EXPECT_EQ(opened->signer->der(), user.der());
    EXPECT_EQ(opened->recipient->der(), bob.der());
}

}  // namespace
