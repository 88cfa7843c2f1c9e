// Envelopes on any bytes, through the two opening members as a page calls
// them (Base64 text of the bytes), with a recipient key in "my": the
// envelope is decoded, its recipient entries walked, the content key
// recovered and the content decrypted, and for the signed form the inner
// message verified and its signer checked against "root" and its CRL.
// Nothing on this path may ask the user: the key has no pass phrase.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/state/control_state.h"
#include "encoding/base64.h"
#include "fuzz_home.h"
#include "messages/envelopes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::home(fuzzing::Prompts::Forbidden);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const com::Bstr text = fuzzing::pageText(encoding::encodeBase64Wrapped(bytes));
    for (const bool verified : {false, true}) {
        qm::ControlState state;
        const HRESULT hr = verified ? qm::members::QMDecryptedAndVerifiedEnvelop(state, text.get())
                                    : qm::members::QMDecryptEnvelop(state, text.get());
        fuzzing::check(hr == S_OK || hr == S_FALSE);
        fuzzing::check((hr == S_OK) == (state.errorNum == 0));
    }
    return 0;
}
