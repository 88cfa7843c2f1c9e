// The certificate store folder reader on any folder content. The input is a
// list of files: a kind byte ('c' a .cer, 'p' a .crt, 'l' a .crl, 'k' the
// .keyprov of the file before it, anything else a file the store ignores),
// a 2-byte big-endian length, the bytes. The folder is read as a store and
// everything a caller can ask of it is asked.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <string>

#include "fuzz_home.h"
#include "platform/crypto/names.h"
#include "platform/crypto/store.h"
#include "platform/crypto/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Context& context = fuzzing::home(fuzzing::Prompts::Forbidden);
    const std::filesystem::path folder = context.home() / "stores" / "fuzz";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    std::string stem = "0000-none";
    for (size_t at = 0, number = 1; at + 3 <= size; ++number) {
        const char kind = static_cast<char>(data[at]);
        const size_t length = std::min<size_t>(size - at - 3, size_t{data[at + 1]} << 8 | data[at + 2]);
        const std::string bytes(reinterpret_cast<const char*>(data) + at + 3, length);
        at += 3 + length;
        const std::string name = std::to_string(1000 + number) + "-entry";
        switch (kind) {
            case 'c': stem = name; fuzzing::writeData(folder / (name + ".cer"), bytes); break;
            case 'p': stem = name; fuzzing::writeData(folder / (name + ".crt"), bytes); break;
            case 'l': fuzzing::writeData(folder / (name + ".crl"), bytes); break;
            case 'k':
                fuzzing::writeData(folder / (stem + ".keyprov"), bytes);
                if (const auto info = crypto::parseKeyProvInfo(bytes); info && crypto::isWritableKeyProvInfo(*info)) {
                    fuzzing::check(crypto::parseKeyProvInfo(crypto::formatKeyProvInfo(*info)) == info);
                }
                break;
            default: fuzzing::writeData(folder / (name + ".txt"), bytes); break;
        }
    }

    const auto store = crypto::Store::openSystem("fuzz");
    fuzzing::check(store != nullptr);
    const auto root = crypto::Store::openSystem("root");
    for (const crypto::CertPtr& cert : store->certificates()) {
        static_cast<void>(crypto::x500String(X509_get_subject_name(cert->x509())));
        static_cast<void>(crypto::simpleDisplayName(*cert, true));
        fuzzing::check(store->findBySubjectName(cert->subjectDer()) != nullptr);
        fuzzing::check(store->findByIssuerAndSerial(cert->issuerDer(), cert->serialNumber()) != nullptr);
        static_cast<void>(store->findIssuerOf(*cert));
        static_cast<void>(store->findBySubjectString(u"fuzz", cert.get()));
        if (const crypto::CertPtr issuer = root->findIssuerOf(*cert)) {
            uint32_t flags = crypto::CERT_STORE_SIGNATURE_FLAG | crypto::CERT_STORE_TIME_VALIDITY_FLAG |
                             crypto::CERT_STORE_REVOCATION_FLAG;
            static_cast<void>(crypto::verifySubjectCertificate(*cert, *issuer, flags));
        }
    }
    for (const crypto::CrlPtr& crl : store->crls()) {
        static_cast<void>(crl->thisUpdateTime());
        static_cast<void>(crl->nextUpdateTime());
    }
    return 0;
}
