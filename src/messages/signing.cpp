/*
 * Signs data with a certificate from the user's "MY" store, found by partial-DN list, by serial
 * number under an issuer, or chosen by the user. One internal engine, signWith, serves four public
 * entry points, which differ only in how the signer is named and whether the text goes to a byte
 * string or an automation string. Passing no output makes it a size pass that returns only
 * signOutputBound. The six members build on these engines: each makes a size pass and then a wide
 * call, stores the signer's information, and, where it consumes the staged plaintext, releases it
 * however the call ends.
 */
#include "messages/signing.h"

#include <cstdint>
#include <initializer_list>

#include <memory>

#include "certs/cert_finder.h"
#include "certs/dn_list_argument.h"
#include "control/state/member.h"
#include "encoding/base64.h"
#include "messages/error_mapping.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/messages.h"

namespace qm {

// Worked numbers: n = 0 gives q = 666, so 2664 + 41 + 1004 = 3709; n = 3000 gives q = 1666, so
// 6664 + 104 + 1004 = 7772. Integer division truncates both steps.
uint64_t signOutputBound(uint64_t n) {
    const uint64_t q = (n + 2000) / 3;
    return 4 * q + q / 16 + 1004;
}

namespace {

// Selects both the lookup function and how a failed size check is mapped.
enum class SignerBy { PartialDns, Serial };

// What names the signer: a partial-DN list with its separator, or a serial
// list with its issuer; neither means the user chooses among all.
struct SignerName {
    SignerBy by;
    // A reference, so a SignerName must not outlive the optional it refers to. The engines build
    // it from their own arguments for the length of one call.
    const std::optional<std::string>& text;
    std::string_view qualifier;  // the separator, or the issuer DN text
};

// Where the text goes: an engine's byte string, or a member's automation
// string; neither is the size pass.
struct SignatureText {
    // In every real pass exactly one of the two pointers is set by the public engines.
    std::string* bytes = nullptr;
    com::Bstr* wide = nullptr;
};

// Flow: size pass or clear, provider, "MY" store, certificate lookup, size check, signing into
// before and after parts, then Base64 of those parts with the data between them. The signer's
// record is filled last.
int32_t signWith(std::string_view data, bool detached, const SignerName& signer, SignatureText output,
                 uint64_t& outputLength, CertInfoRecord* record) {
    if (!output.bytes && !output.wide) {
        outputLength = signOutputBound(data.size());
        return OK;
    }
    // Only the byte output is cleared. A wide output keeps its old value until an encoding
    // succeeds.
    if (output.bytes) output.bytes->clear();

    // The provider handle is asked for as the store opening always asked for
    // it; nothing here uses its keys.
    std::unique_ptr<crypto::ProviderContext> provider;
    // Signing acquires the Enhanced provider, while the envelope engines acquire the Base
    // provider.
    if (acquireDefaultProvider(crypto::MS_ENHANCED_PROV, provider) != OK) return ERR_PROVIDER;
    const std::unique_ptr<crypto::Store> my = crypto::Store::openSystem("MY");
    if (!my) return ERR_STORE;
    const StoreSet stores{my.get()};

    crypto::CertPtr cert;
    // An absent text means a user choice whatever `by` says. This is how signBySerial signs with
    // no serial numbers.
    if (!signer.text) {
        cert = ChooseAnyCert(stores, PROMPT_SIGN);
    } else if (signer.by == SignerBy::PartialDns) {
        cert = FindCertByPartialDns(stores, *signer.text, signer.qualifier);
    } else {
        cert = FindCertBySerial(stores, *signer.text, signer.qualifier);
    }
    if (!cert) return ERR_NO_CERT;

    // The size pass. Signing by partial-DN list has always passed an error
    // here that the mapping does not name on to the page as the platform's
    // own value; signing by serial number maps it like any other.
    if (!crypto::signingPossible(cert, data.size())) {
        // Read at once, before any other platform call can overwrite it.
        const uint32_t error = crypto::getLastError();
        return signer.by == SignerBy::PartialDns ? signSizePassError(error)
                                                 : mapMessageError(MessageOperation::Signing, error);
    }
    const std::optional<crypto::SignedParts> message = crypto::signMessageParts(cert, data, detached);
    if (!message) return mapMessageError(MessageOperation::Signing, crypto::getLastError());

    // An attached signature's text is the before part, then the data, then the after part. A
    // detached one encodes an empty view in the data's place.
    const std::initializer_list<std::string_view> pieces = {message->before, detached ? std::string_view() : data,
                                                             message->after};
    // Allocation failure in either encoder becomes ERR_BASE64_ENCODE, and the signer's record is
    // left untouched.
    try {
        if (output.bytes) {
            *output.bytes = encoding::encodeBase64Wrapped(pieces);
            outputLength = output.bytes->size();
        } else {
            *output.wide = encoding::encodeBase64WrappedBstr(pieces);
            outputLength = output.wide->size();
        }
    } catch (const std::bad_alloc&) {
        return ERR_BASE64_ENCODE;
    }
    // The record is filled only after the text has been written successfully.
    if (record) FillCertInfo(*cert, *record);
    return OK;
}

}  // namespace

int32_t SignMessage(std::string_view data, bool detached, const std::optional<std::string>& partialDnList,
                    std::string_view separator, std::string* output, uint64_t& outputLength, CertInfoRecord* record) {
    return runEngine([&] {
        return signWith(data, detached, {SignerBy::PartialDns, partialDnList, separator}, {output, nullptr},
                        outputLength, record);
    });
}

int32_t SignMessageBySerial(std::string_view data, bool detached, const std::optional<std::string>& serialList,
                            std::string_view issuerDn, std::string* output, uint64_t& outputLength,
                            CertInfoRecord* record) {
    return runEngine([&] {
        return signWith(data, detached, {SignerBy::Serial, serialList, issuerDn}, {output, nullptr}, outputLength,
                        record);
    });
}

int32_t SignMessageWide(std::string_view data, bool detached, const std::optional<std::string>& partialDnList,
                        std::string_view separator, com::Bstr& output, CertInfoRecord* record) {
    // The wide variants discard the length, since the Bstr carries its own size.
    uint64_t length = 0;
    return runEngine([&] {
        return signWith(data, detached, {SignerBy::PartialDns, partialDnList, separator}, {nullptr, &output}, length,
                        record);
    });
}

int32_t SignMessageBySerialWide(std::string_view data, bool detached, const std::optional<std::string>& serialList,
                                std::string_view issuerDn, com::Bstr& output, CertInfoRecord* record) {
    uint64_t length = 0;
    return runEngine([&] {
        return signWith(data, detached, {SignerBy::Serial, serialList, issuerDn}, {nullptr, &output}, length, record);
    });
}

namespace members {

namespace {

constexpr std::string_view MSG_SIGN_FAILED = "签名失败";
constexpr std::string_view MSG_NEED_DEFAULT_DN = "必须设置默认证书DN";

// An unset dnSplitter gives an empty separator.
std::string separatorOf(const ControlState& state) { return state.dnSplitter.value_or(std::string()); }

std::string dataArgument(BSTR plainText) {
    std::optional<std::string> data = ansiArgument(plainText);
    if (!data) fail(ERR_NO_SOURCE, MSG_NO_SOURCE);
    return std::move(*data);
}

// The common end of every signing member: the signature and the signer's
// information, or the engine's code with "签名失败".
com::Bstr finish(ControlState& state, int32_t code, com::Bstr text, const CertInfoRecord& record) {
    // A failure skips storing, so the signer's stored information is never replaced by a failed
    // signature.
    if (code != OK) fail(code, MSG_SIGN_FAILED);
    storeCertInfo(record, state.signerCertInfo);
    return text;
}

com::Bstr signByPartialDns(ControlState& state, std::string_view data, bool detached, BSTR deSignerDN) {
    const std::optional<std::string> list = dnListArgument(state, deSignerDN);
    // In server mode a default DN is required; otherwise an absent list means a user choice.
    if (!list && state.serverMode) fail(ERR_NO_SOURCE, MSG_NEED_DEFAULT_DN);
    const std::string separator = separatorOf(state);
    uint64_t length = 0;
    // Unlike the envelope members, the size pass's code is checked. Its length is not used,
    // because the wide call writes straight into a Bstr.
    if (const int32_t code = SignMessage(data, detached, list, separator, nullptr, length, nullptr); code != OK) {
        fail(code, MSG_SIGN_FAILED);
    }
    com::Bstr text;
    CertInfoRecord record;
    const int32_t code = SignMessageWide(data, detached, list, separator, text, &record);
    return finish(state, code, std::move(text), record);
}

com::Bstr signBySerial(ControlState& state, std::string_view data, bool detached, BSTR deSignerSN,
                       std::optional<BSTR> issuerDN) {
    const std::optional<std::string> serials = ansiArgument(deSignerSN);
    // The default issuer applies whenever no issuer argument is given or it cannot be converted.
    std::string issuer(defaultSerialIssuer);
    if (issuerDN) {
        if (std::optional<std::string> given = ansiArgument(*issuerDN)) issuer = std::move(*given);
    }
    // Server mode requires serial numbers; outside it, their absence leads to a user choice.
    if (!serials && state.serverMode) fail(ERR_NO_SOURCE, MSG_NO_SOURCE);
    uint64_t length = 0;
    // This size pass runs even without serial numbers. signWith returns the bound before it looks
    // at the list.
    if (const int32_t code = SignMessageBySerial(data, detached, serials, issuer, nullptr, length, nullptr);
        code != OK) {
        fail(code, MSG_SIGN_FAILED);
    }
    com::Bstr text;
    CertInfoRecord record;
    // Without serial numbers the user chooses among all certificates.
    const int32_t code = serials ? SignMessageBySerialWide(data, detached, serials, issuer, text, &record)
                                 : SignMessageWide(data, detached, std::nullopt, separatorOf(state), text, &record);
    // When there are no serials the real call took the partial-DN path, so a failed size check was
    // mapped by signSizePassError rather than mapMessageError.
    return finish(state, code, std::move(text), record);
}

// Every failure of a signing member, whatever its reason, clears the
// signer's information.
auto clearSigner(ControlState& state) {
    // Captures `state` by reference, so the callable must not outlive the member call.
    return [&state] { clearCertInfo(state.signerCertInfo); };
}

// The members that consume the staged plaintext release it whatever the
// outcome.
auto releaseStaged(ControlState& state) {
    // The callers keep the returned Finally in a named local so that it lasts until the member
    // returns.
    return Finally([&state] { releaseStagedPlainText(state); });
}

}  // namespace

// It signs its argument and, unlike the by-serial detached members, leaves the staged plaintext in
// place.
HRESULT QMDetachedSign(ControlState& state, BSTR plainText, BSTR deSignerDN, BSTR* pVal) {
    return runMember(
        state, pVal,
        [&] {
            const std::string data = dataArgument(plainText);
            return signByPartialDns(state, data, true, deSignerDN);
        },
        clearSigner(state));
}

// Signs the staged plaintext with the content attached, finding the signer by partial-DN list.
HRESULT QMAttachedSign(ControlState& state, BSTR deSignerDN, BSTR* pVal) {
    const auto release = releaseStaged(state);
    return runMember(
        state, pVal,
        [&] {
            const std::string data = takeStagedPlainText(state);
            return signByPartialDns(state, data, false, deSignerDN);
        },
        clearSigner(state));
}

// Uses the default issuer, because no issuer argument is passed on.
HRESULT QMAttachedSignBySN(ControlState& state, BSTR deSignerSN, BSTR* pVal) {
    const auto release = releaseStaged(state);
    return runMember(
        state, pVal,
        [&] {
            const std::string data = takeStagedPlainText(state);
            return signBySerial(state, data, false, deSignerSN, std::nullopt);
        },
        clearSigner(state));
}

// The issuer argument replaces the default only when ansiArgument can supply it.
HRESULT QMAttachedSignByIssuerSN(ControlState& state, BSTR deSignerSN, BSTR issuerDN, BSTR* pVal) {
    const auto release = releaseStaged(state);
    return runMember(
        state, pVal,
        [&] {
            const std::string data = takeStagedPlainText(state);
            return signBySerial(state, data, false, deSignerSN, issuerDN);
        },
        clearSigner(state));
}

HRESULT QMDetachedSignBySN(ControlState& state, BSTR plainText, BSTR deSignerSN, BSTR* pVal) {
    // It signs its argument, yet releases the staged plaintext all the same.
    const auto release = releaseStaged(state);
    return runMember(
        state, pVal,
        [&] {
            const std::string data = dataArgument(plainText);
            return signBySerial(state, data, true, deSignerSN, std::nullopt);
        },
        clearSigner(state));
}

// Detached by serial under a named issuer; the staged plaintext is released as in
// QMDetachedSignBySN.
HRESULT QMDetachedSignByIssuerSN(ControlState& state, BSTR plainText, BSTR deSignerSN, BSTR issuerDN, BSTR* pVal) {
    const auto release = releaseStaged(state);
    return runMember(
        state, pVal,
        [&] {
            const std::string data = dataArgument(plainText);
            return signBySerial(state, data, true, deSignerSN, issuerDN);
        },
        clearSigner(state));
}

}  // namespace members

}  // namespace qm
