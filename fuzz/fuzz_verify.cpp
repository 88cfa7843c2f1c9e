// Verification on any bytes with filled stores: the bytes as a signed
// message (Base64 text, as a page sends it), attached and detached, its
// signer checked against the root in "root" (issuer signature, validity,
// revocation by the root's CRL, the chain).
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/state/control_state.h"
#include "encoding/base64.h"
#include "fuzz_home.h"
#include "messages/verification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::home(fuzzing::Prompts::Forbidden);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const com::Bstr text = fuzzing::pageText(encoding::encodeBase64Wrapped(bytes));
    const com::Bstr plain = fuzzing::pageText("text of the statement\n");
    qm::ControlState state;
    HRESULT hr = qm::members::QMAttachedVerify(state, text.get());
    fuzzing::check((hr == S_OK) == (state.errorNum == 0));
    hr = qm::members::QMDetachedVerify(state, text.get(), plain.get());
    fuzzing::check((hr == S_OK) == (state.errorNum == 0));
    return 0;
}
