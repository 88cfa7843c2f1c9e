// Name rendering of foreign certificates: the bytes as a certificate, its
// names turned into every text the control shows or searches (X.500 and
// simple strings, in ANSI and UTF-16, the display names) and the fields of
// its certificate information.
#include <cstddef>
#include <cstdint>
#include <string>

#include "certs/cert_info.h"
#include "fuzz_home.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const crypto::CertPtr cert = crypto::Certificate::fromDer(bytes);
    if (!cert) return 0;
    for (const X509_NAME* name : {X509_get_subject_name(cert->x509()), X509_get_issuer_name(cert->x509())}) {
        const auto x500 = crypto::x500String(name);
        static_cast<void>(crypto::simpleString(name));
        const auto x500Wide = crypto::x500StringWide(name);
        static_cast<void>(crypto::simpleStringWide(name));
        static_cast<void>(crypto::simpleDisplayNameWide(name));
        fuzzing::check(x500.has_value() == x500Wide.has_value());
        for (const auto& rdn : crypto::nameAttributes(name)) {
            for (const auto& attribute : rdn) {
                static_cast<void>(crypto::decodeNameValue(attribute.type, attribute.value));
                fuzzing::check(!crypto::x500Key(attribute.oid).empty());
            }
        }
    }
    static_cast<void>(crypto::simpleDisplayName(*cert, false));
    static_cast<void>(crypto::simpleDisplayName(*cert, true));
    for (uint32_t type = 0; type <= 6; ++type) {
        std::string text;
        static_cast<void>(qm::GetCertField(cert.get(), type, text));
    }
    qm::CertInfoRecord record;
    static_cast<void>(qm::FillCertInfo(*cert, record));
    return 0;
}
