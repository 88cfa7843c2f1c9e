// First-generation verification on any bytes (Base64 text of them, as a
// page sends it, compressed or not), with filled stores. Its failures show
// message boxes; a user without a terminal answers them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/state/control_state.h"
#include "encoding/base64.h"
#include "encoding/compression.h"
#include "fuzz_home.h"
#include "legacy/legacy_verification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::home(fuzzing::Prompts::Defaults);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // Every other input travels in the compressed form, so that what the
    // fuzzer finds in messages also reaches the member that way.
    if (size % 2 == 1) qm::compressMessage(bytes, 1);
    const com::Bstr text = fuzzing::pageText(encoding::encodeBase64Wrapped(bytes));
    qm::ControlState state;
    static_cast<void>(qm::members::verifyAttachedSign(state, text.get(), 0));
    return 0;
}
