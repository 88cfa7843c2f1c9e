// The token provider: a provider entry of the registry (provider.h) whose
// keys live on a PKCS #11 token.
//
// The token: the entry's Slot when it names one (it must hold a token, and
// the token labelled Token when that is given too); else the first token
// labelled Token; else the first initialised token of the module. No such
// token: NTE_KEYSET_NOT_DEF. A module that cannot be loaded or initialised:
// NTE_PROV_DLL_NOT_FOUND.
//
// Containers are keys on that token, named by CKA_LABEL, or by CKA_ID in
// hex ("01", "a1b2") when no object has that label. A key is found without
// logging in: by its private key object, or, where the token shows private
// keys only after a login, by the public key or certificate object of the
// same label or id. The default container (no name) is the first private
// key the token shows, else the first public key, named by its label (its
// id in hex when it has none). A key that is not there: NTE_BAD_KEYSET.
// Keys cannot be made on a token: CRYPT_NEWKEYSET answers NTE_EXISTS when
// the key is there (so "open it if it exists" works as it does for the
// software provider) and NTE_PERM otherwise. A CRYPT_VERIFYCONTEXT context
// needs the token but no key.
//
// Every use of the private key (signHash, signDigest, decryptKey) asks for
// the PIN through the user interface, in one request that carries the
// token's label and, for a hash of a token message, the warning text, so
// the user sees what is signed before the key is used. Then it logs in,
// uses the key with CKM_RSA_PKCS, and logs out again; the PIN is wiped when
// that is done. One try per use: a wrong PIN is reported at once, as the
// token counts the tries. A hash object signs once: asked again, it answers
// the same signature without a second prompt. Errors besides those above:
// SCARD_W_WRONG_CHV (wrong PIN), SCARD_W_CHV_BLOCKED (PIN locked),
// SCARD_W_CANCELLED_BY_USER (prompt cancelled), NTE_SILENT_CONTEXT (a
// CRYPT_SILENT context would need the prompt), and for other answers of
// the token the codes of pkcs11::errorFromCkRv.
//
// Key specifications: a token key is one key; AT_KEYEXCHANGE and
// AT_SIGNATURE both name it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/provider.h"

namespace crypto {

// A certificate object on a token, as the token shows it without a login.
struct TokenCertificate {
    std::string label;  // CKA_LABEL, perhaps empty
    std::string id;     // CKA_ID, perhaps empty
    std::string der;    // CKA_VALUE
};

// The token a registered provider uses, and the certificates on it (at most
// a few hundred), in the token's order. nullopt with the last error set
// (NTE_KEYSET_NOT_DEF, NTE_PROV_DLL_NOT_FOUND, ...) when it cannot be
// reached. Asks for no PIN.
struct TokenContents {
    std::string tokenLabel;
    uint32_t slot = 0;
    std::vector<TokenCertificate> certificates;
};
std::optional<TokenContents> readTokenCertificates(const RegisteredProvider& provider);

// The TokenProviderFactory every process starts with.
std::unique_ptr<ProviderContext> openTokenProvider(const RegisteredProvider& provider,
                                                   const std::optional<std::string>& container, uint32_t flags);

// The platform keeps each token it has used open and logged in for as long
// as the installed context lives, as a card's session is kept: the next
// signature asks for the PIN only where the key or the signature's warning
// demands it. This lets go of them now (logged out, closed, and a module
// nobody else uses finalised): the next use starts again from its PIN.
void releaseTokenSessions();

}  // namespace crypto
