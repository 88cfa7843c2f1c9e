// What the chooser dialogs show of a certificate when the user asks for its
// details.
#pragma once

#include "platform/crypto/certificate.h"
#include "platform/ui/ui.h"

namespace qm {

// Subject and issuer as X.500 strings, the validity period and the serial
// number as the certificate information getters write them, and the SHA-1
// thumbprint; all UTF-8. A name that cannot be written is left empty.
ui::CertificateDetails certificateDetails(const crypto::Certificate& certificate);

}  // namespace qm
