/*
 * Seals content for a recipient, and opens such envelopes, with or without a signature inside,
 * through four engines and four automation members. The sealing members call their engine twice:
 * first with a null output, a size pass that only reports a bound, then with an output to do the
 * work. The opening members make only the real call. Each engine acquires a provider, opens system
 * stores, finds certificates by partial-DN list or lets the user choose, calls the platform
 * message functions and wraps or unwraps the DER message as Base64. The members store certificate
 * information in the control state and put opened content in receivedPlainText.
 */
#include "messages/envelopes.h"

#include <memory>
#include <vector>

#include "certs/cert_finder.h"
#include "certs/dn_list_argument.h"
#include "control/state/member.h"
#include "encoding/base64.h"
#include "messages/error_mapping.h"
#include "messages/signing.h"
#include "messages/verification.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/messages.h"

namespace qm {

namespace {

using StoreHandles = std::vector<std::unique_ptr<crypto::Store>>;

// Opens the stores in order; the first that does not open fails the whole.
int32_t openStores(std::initializer_list<const char*> names, StoreHandles& handles, StoreSet& stores) {
    // `handles` owns each opened store and `stores` holds only raw pointers to them, so the caller
    // must keep `handles` alive as long as `stores` is used. On failure, stores opened earlier
    // stay in `handles` and close with it.
    for (const char* name : names) {
        auto store = crypto::Store::openSystem(name);
        if (!store) return ERR_STORE;
        // The pointer is taken before the move, because `store` is null afterwards. Both vectors
        // grow in the order of `names`, and signAndSeal relies on that order when it picks stores
        // by index.
        stores.push_back(store.get());
        handles.push_back(std::move(store));
    }
    return OK;
}

crypto::CertPtr findRecipient(const StoreSet& recipientStores, const std::optional<std::string>& list,
                              std::string_view separator) {
    // A present list is searched across all the given stores using the caller's separator. An
    // absent list falls back to choosing among all certificates with the encrypt prompt.
    return list ? FindCertByPartialDns(recipientStores, *list, separator)
                : ChooseAnyCert(recipientStores, PROMPT_ENCRYPT);
}

// Allocation failure while encoding becomes ERR_BASE64_ENCODE. `outputLength` is written only on
// success, so a failed call leaves it as the caller set it.
int32_t encode(const std::string& message, std::string& output, uint64_t& outputLength) {
    try {
        output = encoding::encodeBase64Wrapped(message);
    } catch (const std::bad_alloc&) {
        return ERR_BASE64_ENCODE;
    }
    outputLength = output.size();
    return OK;
}

// The decoder's own result code passes through unchanged. Only allocation failure is mapped here,
// and it becomes ERR_NO_MEMORY rather than the encoding error that encode uses.
int32_t decode(std::string_view text, std::string& der) {
    try {
        return encoding::decodeBase64Wrapped(text, der);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

int32_t seal(std::string_view content, const std::optional<std::string>& recipientList, std::string_view separator,
             std::string* output, uint64_t& outputLength, CertInfoRecord* recipientRecord) {
    // Size pass: no provider, store or certificate is touched, and the result is the same bound
    // that signing uses. For empty content the bound is 3709.
    if (!output) {
        outputLength = signOutputBound(content.size());
        return OK;
    }
    // Cleared first, and every later failure returns before encode assigns to it, so a failed call
    // always leaves the output empty.
    output->clear();
    std::unique_ptr<crypto::ProviderContext> provider;
    // The provider stays held until the function returns, which covers the whole encryption.
    if (acquireDefaultProvider(crypto::MS_DEF_PROV, provider) != OK) return ERR_PROVIDER;
    StoreHandles handles;
    StoreSet recipientStores;
    if (openStores({"CA", "ROOT", "AddressBOOK"}, handles, recipientStores) != OK) return ERR_STORE;
    // The recipient may come from "CA", "ROOT" or "AddressBOOK". Nothing is searched in "MY" for
    // encryption.
    const crypto::CertPtr recipient = findRecipient(recipientStores, recipientList, separator);
    if (!recipient) return ERR_NO_CERT;

    const std::optional<std::string> message = crypto::encryptMessage(recipient, content);
    // The platform's last error is read straight after the failed call, before any other platform
    // call can replace it.
    if (!message) return mapMessageError(MessageOperation::Encryption, crypto::getLastError());
    if (const int32_t code = encode(*message, *output, outputLength); code != OK) return code;
    // The recipient record is filled only after the text has been written, so a failure never
    // leaves a half-reported recipient.
    if (recipientRecord) FillCertInfo(*recipient, *recipientRecord);
    return OK;
}

// Decodes an envelope's text and opens it with a key of the user's "MY"
// store, the Base provider held for the call; `signedInside` says the
// content is a signed message to verify as well.
int32_t openEnvelopeText(std::string_view envelopeText, bool signedInside, crypto::Opened& opened) {
    std::string der;
    // Decoding comes before the provider and the store, so malformed text fails without touching
    // either.
    if (const int32_t code = decode(envelopeText, der); code != OK) return code;
    std::unique_ptr<crypto::ProviderContext> provider;
    if (acquireDefaultProvider(crypto::MS_DEF_PROV, provider) != OK) return ERR_PROVIDER;
    // `my` must outlive the decrypt call, since only its raw pointer is passed.
    const auto my = crypto::Store::openSystem("MY");
    if (!my) return ERR_STORE;

    std::optional<crypto::Opened> result = signedInside ? crypto::decryptAndVerifyMessage({my.get()}, der)
                                                        : crypto::decryptMessage({my.get()}, der);
    // Both the plain and the signed branches report failures as decryption errors.
    if (!result) return mapMessageError(MessageOperation::Decryption, crypto::getLastError());
    opened = std::move(*result);
    return OK;
}

int32_t openPlain(std::string_view envelopeText, std::string* output, uint64_t& outputLength,
                  CertInfoRecord* recipientRecord) {
    // The size pass answers the envelope text's own length, not signOutputBound.
    if (!output) {
        outputLength = envelopeText.size();
        return OK;
    }
    output->clear();
    crypto::Opened opened;
    if (const int32_t code = openEnvelopeText(envelopeText, false, opened); code != OK) return code;
    *output = std::move(opened.content);
    outputLength = output->size();
    // The recipient record is filled only when the opened message names a recipient. Otherwise the
    // record is left as the caller passed it.
    if (recipientRecord && opened.recipient) FillCertInfo(*opened.recipient, *recipientRecord);
    return OK;
}

int32_t signAndSeal(std::string_view content, const std::optional<std::string>& signerList,
                    const std::optional<std::string>& recipientList, std::string_view separator, std::string* output,
                    uint64_t& outputLength, CertInfoRecord* signerRecord, CertInfoRecord* recipientRecord) {
    // The same bound as plain sealing: the signer adds no extra allowance.
    if (!output) {
        outputLength = signOutputBound(content.size());
        return OK;
    }
    output->clear();
    std::unique_ptr<crypto::ProviderContext> provider;
    if (acquireDefaultProvider(crypto::MS_DEF_PROV, provider) != OK) return ERR_PROVIDER;
    StoreHandles handles;
    StoreSet all;
    // All four stores must open, or nothing is signed. This holds even when a recipient list would
    // have been found in the first three.
    if (openStores({"CA", "ROOT", "AddressBOOK", "MY"}, handles, all) != OK) return ERR_STORE;
    // Indices 0 to 2 are the recipient stores and index 3 is "MY". This depends on openStores
    // pushing in list order.
    const StoreSet recipientStores(all.begin(), all.begin() + 3);
    const StoreSet my{all[3]};

    // The signer is looked up only in "MY", never in the recipient stores.
    const crypto::CertPtr signer =
        signerList ? FindCertByPartialDns(my, *signerList, separator) : ChooseAnyCert(my, PROMPT_SIGN);
    if (!signer) return ERR_NO_CERT;
    const crypto::CertPtr recipient = findRecipient(recipientStores, recipientList, separator);
    // Both certificates are settled before any cryptography, so a missing recipient never costs a
    // signature.
    if (!recipient) return ERR_NO_CERT;

    const std::optional<std::string> message = crypto::signAndEncryptMessage(signer, recipient, content);
    if (!message) return mapMessageError(MessageOperation::Encryption, crypto::getLastError());
    if (const int32_t code = encode(*message, *output, outputLength); code != OK) return code;
    // Both records are filled only after encoding succeeds.
    if (signerRecord) FillCertInfo(*signer, *signerRecord);
    if (recipientRecord) FillCertInfo(*recipient, *recipientRecord);
    return OK;
}

int32_t openAndVerify(std::string_view envelopeText, std::string* output, uint64_t& outputLength,
                      CertInfoRecord* signerRecord, CertInfoRecord* recipientRecord) {
    if (!output) {
        outputLength = envelopeText.size();
        return OK;
    }
    output->clear();
    crypto::Opened opened;
    if (const int32_t code = openEnvelopeText(envelopeText, true, opened); code != OK) return code;
    // A message that decrypts but names no signer is refused before any content is handed out.
    if (!opened.signer) return ERR_NO_SIGNER;
    // The signer's certificate must pass every check in CheckCertificate before the content is
    // moved into the output. A failure here leaves the output empty.
    if (const int32_t code = CheckCertificate(*opened.signer, CHECK_ALL); code != OK) return code;
    *output = std::move(opened.content);
    outputLength = output->size();
    if (signerRecord) FillCertInfo(*opened.signer, *signerRecord);
    if (recipientRecord && opened.recipient) FillCertInfo(*opened.recipient, *recipientRecord);
    return OK;
}

}  // namespace

int32_t SealEnvelope(std::string_view content, const std::optional<std::string>& recipientList,
                     std::string_view separator, std::string* output, uint64_t& outputLength,
                     CertInfoRecord* recipientRecord) {
    // Each public engine only wraps its internal function in runEngine, capturing every argument
    // by reference.
    return runEngine([&] { return seal(content, recipientList, separator, output, outputLength, recipientRecord); });
}

int32_t OpenEnvelope(std::string_view envelopeText, std::string* output, uint64_t& outputLength,
                     CertInfoRecord* recipientRecord) {
    return runEngine([&] { return openPlain(envelopeText, output, outputLength, recipientRecord); });
}

int32_t SignAndSealEnvelope(std::string_view content, const std::optional<std::string>& signerList,
                            const std::optional<std::string>& recipientList, std::string_view separator,
                            std::string* output, uint64_t& outputLength, CertInfoRecord* signerRecord,
                            CertInfoRecord* recipientRecord) {
    return runEngine([&] {
        return signAndSeal(content, signerList, recipientList, separator, output, outputLength, signerRecord,
                           recipientRecord);
    });
}

int32_t OpenAndVerifyEnvelope(std::string_view envelopeText, std::string* output, uint64_t& outputLength,
                              CertInfoRecord* signerRecord, CertInfoRecord* recipientRecord) {
    return runEngine(
        [&] { return openAndVerify(envelopeText, output, outputLength, signerRecord, recipientRecord); });
}

namespace members {

namespace {

constexpr std::string_view MSG_ENCRYPT_FAILED = "加密失败";
constexpr std::string_view MSG_DECRYPT_FAILED = "解密错误";
constexpr std::string_view MSG_SIGNER_TOO_MANY = "指定签名部分DN最多为5个";
constexpr std::string_view MSG_RECIPIENT_TOO_MANY = "指定加密部分DN最多为5个";

// An argument that ansiArgument cannot supply goes to fail with ERR_NO_SOURCE.
std::string envelopeArgument(BSTR text) {
    std::optional<std::string> ansi = ansiArgument(text);
    if (!ansi) fail(ERR_NO_SOURCE, MSG_NO_SOURCE);
    return std::move(*ansi);
}

}  // namespace

HRESULT QMEncryptedEnvelop(ControlState& state, BSTR deReciptDN, BSTR* pVal) {
    // The staged plaintext is consumed by every call, sealed or not.
    const Finally release([&state] { releaseStagedPlainText(state); });
    return runMember(
        state, pVal,
        [&] {
            // The staged plaintext is taken inside the body; the Finally above releases it on
            // every path.
            const std::string content = takeStagedPlainText(state);
            const std::optional<std::string> recipients = dnListArgument(state, deReciptDN);
            // In server mode a recipient DN list is required. Outside it, an absent list lets the
            // user choose the recipient.
            if (!recipients && state.serverMode) fail(ERR_NO_SOURCE, MSG_NO_SOURCE);
            // With no dnSplitter set, the separator is empty.
            const std::string separator = state.dnSplitter.value_or(std::string());
            uint64_t length = 0;
            // Size pass: only `length` is used, and its result code is not checked.
            SealEnvelope(content, recipients, separator, nullptr, length, nullptr);
            std::string text;
            // The bound from the size pass sizes the buffer before the real call. For 3000 content
            // bytes the bound is 7772, so 7773 bytes are reserved.
            text.reserve(length + 1);
            CertInfoRecord record;
            if (const int32_t code = SealEnvelope(content, recipients, separator, &text, length, &record); code != OK) {
                fail(code, MSG_ENCRYPT_FAILED);
            }
            // The recipient's information is stored only when sealing succeeded.
            storeCertInfo(record, state.reciptCertInfo);
            return toWide(text);
        },
        [&] { clearCertInfo(state.reciptCertInfo); });
}

HRESULT QMSignedAndEncryptedEnvelop(ControlState& state, BSTR deSignerDN, BSTR deReciptDN, BSTR* pVal) {
    const Finally release([&state] { releaseStagedPlainText(state); });
    return runMember(
        state, pVal,
        [&] {
            const std::string content = takeStagedPlainText(state);
            // Each list has its own too-many message, so the page can tell which argument was over
            // its limit.
            const std::optional<std::string> signers = dnListArgument(state, deSignerDN, MSG_SIGNER_TOO_MANY);
            const std::optional<std::string> recipients = dnListArgument(state, deReciptDN, MSG_RECIPIENT_TOO_MANY);
            // Server mode needs both lists. Outside it, either missing list leads to a user choice
            // for that certificate.
            if (state.serverMode && (!recipients || !signers)) fail(ERR_NO_SOURCE, MSG_NO_SOURCE);
            const std::string separator = state.dnSplitter.value_or(std::string());
            uint64_t length = 0;
            SignAndSealEnvelope(content, signers, recipients, separator, nullptr, length, nullptr, nullptr);
            std::string text;
            text.reserve(length + 1);
            CertInfoRecord signer;
            CertInfoRecord recipient;
            if (const int32_t code =
                    SignAndSealEnvelope(content, signers, recipients, separator, &text, length, &signer, &recipient);
                code != OK) {
                fail(code, MSG_ENCRYPT_FAILED);
            }
            storeCertInfo(recipient, state.reciptCertInfo);
            storeCertInfo(signer, state.signerCertInfo);
            return toWide(text);
        },
        [&] {
            clearCertInfo(state.reciptCertInfo);
            clearCertInfo(state.signerCertInfo);
        });
}

// The envelope comes as an argument rather than from the staged plaintext. The opened content goes
// to receivedPlainText, which QMGetPlainText reads.
HRESULT QMDecryptEnvelop(ControlState& state, BSTR envelopedMsg) {
    return runMember(
        state, nullptr,
        [&] {
            const std::string text = envelopeArgument(envelopedMsg);
            std::string content;
            uint64_t length = 0;
            CertInfoRecord record;
            if (const int32_t code = OpenEnvelope(text, &content, length, &record); code != OK) {
                fail(code, MSG_DECRYPT_FAILED);
            }
            storeCertInfo(record, state.reciptCertInfo);
            // Set only after a successful open, so a failure leaves the previous received text in
            // place.
            state.receivedPlainText = std::move(content);
        },
        [&] { clearCertInfo(state.reciptCertInfo); });
}

HRESULT QMDecryptedAndVerifiedEnvelop(ControlState& state, BSTR signedAndEnvelopedMsg) {
    return runMember(
        state, nullptr,
        [&] {
            // A signed-and-enveloped message must be opened here; OpenAndVerifyEnvelope asks the
            // platform to decrypt and verify in one step.
            const std::string text = envelopeArgument(signedAndEnvelopedMsg);
            std::string content;
            uint64_t length = 0;
            CertInfoRecord signer;
            CertInfoRecord recipient;
            if (const int32_t code = OpenAndVerifyEnvelope(text, &content, length, &signer, &recipient); code != OK) {
                fail(code, MSG_DECRYPT_FAILED);
            }
            storeCertInfo(recipient, state.reciptCertInfo);
            storeCertInfo(signer, state.signerCertInfo);
            state.receivedPlainText = std::move(content);
        },
        [&] {
            clearCertInfo(state.reciptCertInfo);
            clearCertInfo(state.signerCertInfo);
        });
}

}  // namespace members

}  // namespace qm
