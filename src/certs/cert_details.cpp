#include "certs/cert_details.h"

#include "certs/cert_info.h"
#include "platform/codepage/codepage.h"
#include "platform/crypto/messages.h"
#include "platform/crypto/names.h"

namespace qm {

namespace {

// Straight from UTF-16, not through the ANSI code page: the user should see
// the names as the certificate holds them, even where the entry's text had
// to replace a character with '?'.
std::string nameText(const X509_NAME* name) {
    const std::optional<std::u16string> text = crypto::x500StringWide(name);
    return text ? codepage::utf8FromWide(*text) : std::string();
}

}  // namespace

ui::CertificateDetails certificateDetails(const crypto::Certificate& certificate) {
    ui::CertificateDetails details;
    details.subject = nameText(X509_get_subject_name(certificate.x509()));
    details.issuer = nameText(X509_get_issuer_name(certificate.x509()));
    details.notBefore = formatCertTimeUtf8(certificate.notBefore());
    details.notAfter = formatCertTimeUtf8(certificate.notAfter());
    details.serial = formatSerial(certificate.serialNumber());
    details.sha1 = formatSerial(crypto::sha1(certificate.der()));
    return details;
}

}  // namespace qm
