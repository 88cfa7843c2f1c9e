/*
 * Sets up a SoftHSM2 token store inside a test home and puts keys and certificates on its tokens.
 * The constructor requires the module file, writes a configuration that keeps tokens under the
 * home, and sets SOFTHSM2_CONF for this process; the destructor puts back the earlier value or
 * removes the variable. util runs softhsm2-util, which initToken and importKey use, while
 * importCertificate writes the certificate through the PKCS#11 module itself.
 * registerTokenProvider writes a provider's registry entry in the home's context, and
 * installTokenCertificate adds a certificate to the system store "my" tied to a provider and key
 * label.
 */
#include "support/softhsm.h"

#include <openssl/x509.h>

#include "platform/crypto/openssl_ptr.h"
#include "platform/crypto/pkcs11.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "platform/context/context.h"
#include "platform/crypto/store.h"
#include "platform/registry/registry.h"
#include "support/process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr char CONFIG_VARIABLE[] = "SOFTHSM2_CONF";

// The PATH entries are tried in order and an empty entry means the current folder, so "a::b"
// checks a, then ".", then b; a fixed list is used when PATH is unset, and the function throws
// when no entry holds an executable match.
fs::path findOnPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t end = rest.find(':');
        const std::string_view folder = rest.substr(0, end);
        const fs::path candidate = fs::path(folder.empty() ? "." : std::string(folder)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    throw std::runtime_error(std::string(program) + " is not on PATH; scripts/setup installs softhsm2");
}

}  // namespace

SoftHsm::SoftHsm(TestHome& home)
    : home_(home), folder_(home.path() / "softhsm"), config_(folder_ / "softhsm2.conf"), tokens_(folder_ / "tokens") {
    if (::access(SOFTHSM_MODULE, R_OK) != 0) {
        throw std::runtime_error(std::string(SOFTHSM_MODULE) + " is missing; scripts/setup installs softhsm2");
    }
    fs::create_directories(tokens_);
    writeFile(config_, "directories.tokendir = " + tokens_.string() +
                           "\n"
                           "objectstore.backend = file\n"
                           "log.level = ERROR\n"
                           "slots.removable = false\n");
    // The earlier value is kept only if the variable was set, so the destructor knows whether to
    // restore it or remove it.
    if (const char* previous = std::getenv(CONFIG_VARIABLE)) previous_ = previous;
    ::setenv(CONFIG_VARIABLE, config_.c_str(), 1);
}

SoftHsm::~SoftHsm() {
    if (previous_) {
        ::setenv(CONFIG_VARIABLE, previous_->c_str(), 1);
    } else {
        ::unsetenv(CONFIG_VARIABLE);
    }
}

// This gives the configuration as a NAME=value entry that can be added to a child host's
// environment.
std::string SoftHsm::environment() const { return std::string(CONFIG_VARIABLE) + "=" + config_.string(); }

std::string SoftHsm::util(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{findOnPath("softhsm2-util").string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // process.out and process.err go under folder_/run; a non-zero exit throws with the full
    // command line and both outputs.
    const ProcessRun run = runProcess(words, folder_ / "run");
    if (run.exitCode != 0) {
        std::string command;
        for (const auto& word : words) command += " " + word;
        throw std::runtime_error("softhsm2-util failed (" + std::to_string(run.exitCode) + "):" + command + "\n" +
                                 run.out + run.err);
    }
    return run.out;
}

unsigned long SoftHsm::initToken(const std::string& label, const std::string& pin) {
    const std::string out =
        util({"--init-token", "--free", "--label", label, "--so-pin", TOKEN_SO_PIN, "--pin", pin});
    // The slot number is read from the digits that follow this phrase in the tool's output, for
    // example "reassigned to slot 42" gives 42; stoul stops at the first non-digit, and the
    // function throws when no digit follows the phrase.
    constexpr std::string_view said = "reassigned to slot ";
    const size_t at = out.find(said);
    const size_t digits = at == std::string::npos ? std::string::npos : at + said.size();
    if (digits == std::string::npos || digits >= out.size() || out[digits] < '0' || out[digits] > '9') {
        throw std::runtime_error("softhsm2-util --init-token did not say the slot: " + out);
    }
    return std::stoul(out.substr(digits));
}

void SoftHsm::importCertificate(const std::string& token, const PkiCert& cert, const std::string& label,
                                const std::string& idHex, const std::string& pin) {
    using crypto::pkcs11::check;
    const auto module = crypto::pkcs11::Module::open(SOFTHSM_MODULE);
    std::optional<CK_SLOT_ID> slot;
    // If several tokens carry the label, the last matching slot wins; the label is compared as
    // fieldText returns it.
    for (const CK_SLOT_ID candidate : module->slotsWithToken()) {
        const auto info = module->tokenInfo(candidate);
        if (info && crypto::pkcs11::fieldText(info->label, sizeof info->label) == token) slot = candidate;
    }
    if (!slot) throw std::runtime_error("no SoftHSM2 token " + token);
    std::string id;
    // Each pair of hex digits becomes one byte, so "0a1b" gives 0x0a then 0x1b; a lone last digit
    // is ignored, and stoi throws on text that is not hex.
    for (size_t i = 0; i + 1 < idHex.size(); i += 2) id += static_cast<char>(std::stoi(idHex.substr(i, 2), nullptr, 16));
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    check(module->call(&CK_FUNCTION_LIST::C_OpenSession, *slot, CK_FLAGS{CKF_SERIAL_SESSION | CKF_RW_SESSION},
                       nullptr, nullptr, &session));
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string der = cert.der();
    // The label and PIN are copied into local strings because CK_ATTRIBUTE and C_Login take
    // non-const pointers.
    std::string labelText = label;
    std::string subject = crypto::encodeDer(i2d_X509_NAME, X509_get_subject_name(cert.x509()));
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, labelText.data(), labelText.size()},
        {CKA_ID, id.data(), id.size()},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_VALUE, der.data(), der.size()},
    };
    std::string pinText = pin;
    CK_RV rv = module->call(&CK_FUNCTION_LIST::C_Login, session, CK_USER_TYPE{CKU_USER},
                            reinterpret_cast<CK_UTF8CHAR*>(pinText.data()), static_cast<CK_ULONG>(pinText.size()));
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    // The object is created, and the user logged out, only after a successful login; the session
    // is closed in every case, and rv holds whichever call failed.
    if (rv == CKR_OK) {
        rv = module->call(&CK_FUNCTION_LIST::C_CreateObject, session, attributes,
                          static_cast<CK_ULONG>(std::size(attributes)), &object);
        module->call(&CK_FUNCTION_LIST::C_Logout, session);
    }
    module->call(&CK_FUNCTION_LIST::C_CloseSession, session);
    if (rv != CKR_OK) throw std::runtime_error("cannot put the certificate on token " + token);
}

void SoftHsm::importKey(const std::string& token, const PkiCert& cert, const std::string& label,
                        const std::string& idHex, bool withPublicKey, const std::string& pin) {
    // The counter gives each key file its own name. The file is readable only by its owner and is
    // removed after the import, whether it succeeded or failed.
    const fs::path file = folder_ / ("import-" + std::to_string(++imports_) + ".pem");
    writeFile(file, cert.keyPem());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> arguments{"--import", file.string(), "--token", token, "--label",
                                       label,      "--id",        idHex,         "--pin",   pin};
    if (!withPublicKey) arguments.push_back("--no-public-key");
    try {
        util(arguments);
    } catch (...) {
        fs::remove(file);
        throw;
    }
    fs::remove(file);
}

void SoftHsm::registerProvider(const std::string& name, const TokenProviderEntry& entry) {
    registerTokenProvider(home_, name, entry);
}

void registerTokenProvider(TestHome& home, const std::string& name, const TokenProviderEntry& entry) {
    registry::Key key;
    // Each registry step that fails throws with the provider name, the step and its status code.
    auto check = [&](registry::LSTATUS status, const char* what) {
        if (status != registry::ERROR_SUCCESS) {
            throw std::runtime_error("cannot register provider " + name + ": " + what + " (" +
                                     std::to_string(status) + ")");
        }
    };
    check(home.context().registry().createKey(registry::Root::LocalMachine,
                                               "SOFTWARE\\Quillmark\\Providers\\" + name, registry::KEY_ALL_ACCESS,
                                               key),
          "key");
    check(key.setString("Module", entry.module), "Module");
    // Token and Slot are written only when the entry sets them.
    if (entry.token) check(key.setString("Token", *entry.token), "Token");
    if (entry.slot) check(key.setDword("Slot", *entry.slot), "Slot");
}

crypto::CertPtr installTokenCertificate(const PkiCert& cert, const std::string& provider, const std::string& keyLabel,
                                        uint32_t keySpec) {
    const auto my = crypto::Store::openSystem("my");
    if (!my) throw std::runtime_error("cannot open store my");
    // The certificate is stored with key information of type PROV_RSA_FULL, naming the provider,
    // the key label and keySpec; the stored handle is returned, or the function throws when the
    // add fails.
    crypto::CertPtr stored = my->add(cert.der(), crypto::KeyProvInfo{provider, crypto::PROV_RSA_FULL, keyLabel, keySpec});
    if (!stored) throw std::runtime_error("cannot add " + cert.label + " to store my");
    return stored;
}

}  // namespace testing_support
