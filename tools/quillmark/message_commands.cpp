// `quillmark sign`, `verify`, `encrypt` and `decrypt`: the control's own
// engines run from the command line, in the home of QUILLMARK_HOME, so that
// the bytes are the control's. Text is read as UTF-8 and handed to the
// engines in the control's ANSI form, as a page's strings are; --binary
// takes the bytes as they are.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "certs/cert_info.h"
#include "certs/partial_dn.h"
#include "command_io.h"
#include "command_line.h"
#include "control/state/codes.h"
#include "exit_status.h"
#include "host_ui.h"
#include "messages/envelopes.h"
#include "messages/signing.h"
#include "messages/verification.h"
#include "platform/context/context.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/provider.h"
#include "platform/ui/ui.h"
#include "secrets.h"

namespace host {
namespace {

// The separator of partial-DN lists, the control's default.
constexpr std::string_view DN_SEPARATOR = "|";

// The input, output and --binary shared by all four commands; input and output start empty, and
// the help text has empty or - mean standard input and output.
struct DataOptions {
    std::string input;
    std::string output;
    bool binary = false;
};

// `in` and `out` are the per-command descriptions; the empty type_name keeps a type placeholder
// out of the help for IN.
void addDataOptions(CLI::App& command, DataOptions& options, const std::string& in, const std::string& out) {
    command.add_option("IN", options.input, in + " (default, or -: standard input)")->type_name("");
    command.add_option("-o,--output", options.output, out + " (default, or -: standard output)")->type_name("OUT");
    command.add_flag("--binary", options.binary, "take and give the bytes as they are, not UTF-8 text");
}

// The data an engine works on: the ANSI form of UTF-8 text, or the bytes.
std::string engineData(const DataOptions& options) {
    // The second argument names the source for a conversion error, as dnList passes the option's
    // name.
    const std::string bytes = readInput(options.input);
    return options.binary ? bytes : ansiFromUserText(bytes, inputName(options.input));
}

// What an engine gave back, for the user: UTF-8 text, or the bytes.
std::string userData(const DataOptions& options, const std::string& bytes) {
    // The reverse of engineData: with --binary the engine's bytes go out untouched.
    return options.binary ? bytes : userTextFromAnsi(bytes);
}

// A partial-DN list from the command line, as the engines take it.
std::optional<std::string> dnList(const std::optional<std::string>& given, const std::string& option) {
    // An absent or empty list both give nullopt; for sign this leaves the choice from store my
    // that the footer describes.
    if (!given || given->empty()) return std::nullopt;
    // Converted first, so the parts are counted in the form the engine gets.
    std::string list = ansiFromUserText(*given, option);
    // Only a list with too many parts is refused here; every other result of the check goes on to
    // the engine.
    if (qm::checkPartialDnList(list, std::string(DN_SEPARATOR)) == qm::DN_LIST_TOO_MANY_PARTS) {
        throw UsageError(option + " names more than " + std::to_string(qm::MAX_PARTIAL_DNS) +
                         " partial DNs (joined by " + std::string(DN_SEPARATOR) + ")");
    }
    return list;
}

// The console, answering the first PIN or pass phrase request from the
// secret options when they name one.
std::unique_ptr<ui::UserInterface> userInterface(const SecretOptions& secrets) {
    auto console = ui::makeConsoleUserInterface();
    // readSecret gets standard error for anything it has to say; the console itself is already
    // made.
    std::optional<std::string> secret = readSecret(secrets, std::cerr);
    // No secret named: the plain console asks for any PIN as usual.
    if (!secret) return console;
    auto answering = makeSecretAnsweringUserInterface(std::move(console), std::move(*secret));
    wipeSecret(*secret);
    return answering;
}

// What the platform said last, where it says more than the control's code:
// the token's PIN.
std::string platformReason() {
    // The platform's last error is read right after the engine failed; a code not listed here
    // gives an empty reason and the message keeps only the control's code and meaning.
    switch (crypto::getLastError()) {
        case crypto::SCARD_W_WRONG_CHV: return "the PIN was wrong";
        case crypto::SCARD_W_CHV_BLOCKED: return "the token's PIN is locked (too many wrong PINs) or must be changed";
        case crypto::SCARD_W_CANCELLED_BY_USER: return "no PIN was given";
        case crypto::NTE_KEYSET_NOT_DEF: return "the token is absent";
        default: return {};
    }
}

// An engine's failure: its code and what it means.
[[noreturn]] void engineFailed(const std::string& what, int32_t code) {
    // For example a wrong PIN gives "signing failed: CODE MEANING: the PIN was wrong".
    std::string message = what + " failed: " + std::to_string(code) + " " + resultCodeMeaning(code);
    if (const std::string reason = platformReason(); !reason.empty()) message += ": " + reason;
    // Never returns, so the code after each `if (code != qm::OK)` check runs only on success.
    throw Failure(message);
}

void printCertificate(std::ostream& out, const std::string& role, const qm::CertInfoRecord& record) {
    // A record the engine did not fill prints nothing at all.
    if (!record.filled()) return;
    // The fields count from 1 and texts from 0; a missing text prints as an empty line.
    const auto text = [&](qm::CertField field) { return userTextFromAnsi(record.texts[field - 1].value_or("")); };
    // Pads the role to column 13 to line up with "issuer       ": "signer" (6) gets 7 spaces; a
    // role of 12 characters or more gets exactly one.
    out << role << std::string(13 - std::min<size_t>(role.size(), 12), ' ') << text(qm::CERT_FIELD_SUBJECT) << '\n'
        << "issuer       " << text(qm::CERT_FIELD_ISSUER) << '\n'
        << "serial       " << text(qm::CERT_FIELD_SERIAL) << '\n'
        << "valid from   " << text(qm::CERT_FIELD_NOT_BEFORE) << '\n'
        << "valid to     " << text(qm::CERT_FIELD_NOT_AFTER) << '\n';
}

// --- sign ----------------------------------------------------------------

struct SignOptions {
    // dn and serial exclude each other and issuer needs serial, as defineMessageCommands sets them
    // up.
    DataOptions data;
    MessageFormOptions form;
    SecretOptions secret;
    bool detached = false;
    std::optional<std::string> dn;
    std::optional<std::string> serial;
    std::optional<std::string> issuer;
};

// Every option and the input are converted and checked before the context is made, so a bad option
// or empty input fails before any PIN is asked for.
int signCommand(const SignOptions& options) {
    const std::optional<std::string> list = dnList(options.dn, "--dn");
    std::optional<std::string> serial;
    if (options.serial) serial = ansiFromUserText(*options.serial, "--serial");
    // The default issuer applies only when --serial is given, since --issuer needs it.
    const std::string issuer =
        options.issuer ? ansiFromUserText(*options.issuer, "--issuer") : std::string(qm::defaultSerialIssuer);
    const std::string data = engineData(options.data);
    // Checked after conversion: an empty input has nothing to sign, in either form.
    if (data.empty()) throw InputError(inputName(options.data.input) + " is empty: there is nothing to sign");

    // The context and its scope live until the command returns, covering the engine call and the
    // output.
    platform::Context context(platform::defaultHome(), userInterface(options.secret));
    platform::ScopedContext scope(context);
    std::string text;
    uint64_t length = 0;
    qm::CertInfoRecord record;
    // --serial picks the certificate by serial and issuer; otherwise the DN list, or none,
    // decides.
    const int32_t code =
        serial ? qm::SignMessageBySerial(data, options.detached, serial, issuer, &text, length, &record)
               : qm::SignMessage(data, options.detached, list, DN_SEPARATOR, &text, length, &record);
    if (code != qm::OK) engineFailed("signing", code);
    // Base64 unless --der or --pem, as the footer says.
    writeOutput(options.data.output, formatMessage(text, options.form.form()));
    return EXIT_OK;
}

// --- verify ----------------------------------------------------------------

struct VerifyOptions {
    // The output is where the signed content goes; left empty, it is not written.
    DataOptions data;  // the message; the output takes its content
    std::optional<std::string> content;
};

// No secret options: verifying asks for no PIN, so the plain console is enough.
int verifyCommand(const VerifyOptions& options) {
    // The message may come as DER, PEM or Base64; the engine gets Base64 either way.
    const std::string message = messageAsBase64(readInput(options.data.input), inputName(options.data.input));
    std::string detachedContent;
    if (options.content) {
        const std::string bytes = readInput(*options.content);
        // Converted as sign converts its data: a text signed without --binary reached the engine
        // in ANSI form, so its detached content gets the same conversion here.
        detachedContent = options.data.binary ? bytes : ansiFromUserText(bytes, inputName(*options.content));
    }

    platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
    platform::ScopedContext scope(context);
    std::string content;
    qm::CertInfoRecord record;
    // A failing code does not throw: the report is printed first, with the signer where the record
    // was filled.
    const int32_t code = qm::VerifyMessage(message, detachedContent, &content, &record);

    // The report goes where the content does not.
    const bool contentToStdout = options.data.output == "-";
    std::ostream& report = contentToStdout ? std::cerr : std::cout;
    printCertificate(report, "signer", record);
    report << "result       " << code << ' ' << resultCodeMeaning(code) << '\n';
    report.flush();
    // Failure ends in EXIT_FAILED without a Failure, since the report already said why.
    if (code != qm::OK) return EXIT_FAILED;
    if (!options.data.output.empty()) writeOutput(options.data.output, userData(options.data, content));
    return EXIT_OK;
}

// --- encrypt and decrypt ---------------------------------------------------

struct EncryptOptions {
    DataOptions data;
    MessageFormOptions form;
    SecretOptions secret;
    std::optional<std::string> to;
    bool sign = false;
    std::optional<std::string> dn;
};

// Both lists are checked before the --dn/--sign rule, so a list with too many parts is reported
// first.
int encryptCommand(const EncryptOptions& options) {
    const std::optional<std::string> recipients = dnList(options.to, "--to");
    const std::optional<std::string> signers = dnList(options.dn, "--dn");
    // Any --dn counts, even an empty one, since only its presence is tested.
    if (options.dn && !options.sign) throw UsageError("--dn names the signer: it needs --sign");
    const std::string data = engineData(options.data);
    if (data.empty()) throw InputError(inputName(options.data.input) + " is empty: there is nothing to encrypt");

    platform::Context context(platform::defaultHome(), userInterface(options.secret));
    platform::ScopedContext scope(context);
    std::string text;
    uint64_t length = 0;
    qm::CertInfoRecord signer;
    qm::CertInfoRecord recipient;
    // Without --sign the signer record and the signer list are not passed to the engine at all.
    const int32_t code =
        options.sign
            ? qm::SignAndSealEnvelope(data, signers, recipients, DN_SEPARATOR, &text, length, &signer, &recipient)
            : qm::SealEnvelope(data, recipients, DN_SEPARATOR, &text, length, &recipient);
    if (code != qm::OK) engineFailed("encryption", code);
    writeOutput(options.data.output, formatMessage(text, options.form.form()));
    return EXIT_OK;
}

struct DecryptOptions {
    DataOptions data;
    SecretOptions secret;
    bool verify = false;
};

int decryptCommand(const DecryptOptions& options) {
    // The envelope may come as DER, PEM or Base64 and reaches the engine as Base64.
    const std::string envelope = messageAsBase64(readInput(options.data.input), inputName(options.data.input));

    platform::Context context(platform::defaultHome(), userInterface(options.secret));
    platform::ScopedContext scope(context);
    std::string content;
    uint64_t length = 0;
    qm::CertInfoRecord signer;
    qm::CertInfoRecord recipient;  // filled, and not shown: the key that opened it is the user's own
    const int32_t code = options.verify
                             ? qm::OpenAndVerifyEnvelope(envelope, &content, length, &signer, &recipient)
                             : qm::OpenEnvelope(envelope, &content, length, &recipient);
    // The report comes before the failure check, so a failed verification still names the signer
    // and the code.
    if (options.verify) {
        // What verify reports, on standard error: the content has standard output.
        printCertificate(std::cerr, "signer", signer);
        std::cerr << "result       " << code << ' ' << resultCodeMeaning(code) << '\n';
    }
    // The message says which of the two engines failed.
    if (code != qm::OK) engineFailed(options.verify ? "decryption and verification" : "decryption", code);
    writeOutput(options.data.output, userData(options.data, content));
    return EXIT_OK;
}

// --- the command line --------------------------------------------------------

void defineMessageCommands(CLI::App& root) {
    // Each options object is held by a shared_ptr the callback captures, so it outlives this
    // function and the parser fills it when the command is given.
    auto sign = std::make_shared<SignOptions>();
    // The trailing underscore keeps the reference apart from the signCommand function the callback
    // calls.
    CLI::App& signCommand_ = cli::addCommand(root, "sign", "sign a text or file as PKCS #7 with a certificate of store my",
                                             [sign] { return signCommand(*sign); });
    addDataOptions(signCommand_, sign->data, "what to sign", "where the signed message goes");
    signCommand_.add_flag("--detached", sign->detached, "leave the content out of the message");
    CLI::Option* dn = cli::addOptional(signCommand_, "--dn", sign->dn,
                                       "the signer: a partial DN of its subject, up to five joined by |", "PARTIAL_DN");
    CLI::Option* serial = cli::addOptional(signCommand_, "--serial", sign->serial,
                                           "the signer: its serial number in hex", "SN");
    CLI::Option* issuer =
        cli::addOptional(signCommand_, "--issuer", sign->issuer, "the issuer DN the serial number is looked for under",
                         "DN");
    // --dn and --serial both name the signer, so only one may be given, and --issuer means nothing
    // without --serial.
    dn->excludes(serial);
    issuer->needs(serial);
    addMessageFormOptions(signCommand_, sign->form, "the message");
    addSecretOptions(signCommand_, sign->secret, "the PIN or pass phrase of the signer's key");
    signCommand_.footer(
        "Without --dn or --serial the certificates of store my are offered to choose from. The message is the\n"
        "control's: SHA-1 with RSA, the signer's certificate inside, in Base64 unless --der or --pem.");

    auto verify = std::make_shared<VerifyOptions>();
    CLI::App& verifyCommand_ = cli::addCommand(
        root, "verify", "verify a signed message and the signer's certificate; print the signer and the result",
        [verify] { return verifyCommand(*verify); });
    addDataOptions(verifyCommand_, verify->data, "the signed message (DER, PEM or Base64)",
                   "where the signed content goes (attached messages)");
    cli::addOptional(verifyCommand_, "--content", verify->content, "the content of a detached signature", "FILE");
    verifyCommand_.footer(
        "The result is the control's code: 0, or a negative code with its meaning; the exit status is 1\n"
        "when it is not 0. The report goes to standard output, or to standard error with -o -.");

    auto encrypt = std::make_shared<EncryptOptions>();
    CLI::App& encryptCommand_ =
        cli::addCommand(root, "encrypt", "encrypt a text or file for a certificate of store ca, root or addressbook",
                        [encrypt] { return encryptCommand(*encrypt); });
    addDataOptions(encryptCommand_, encrypt->data, "what to encrypt", "where the envelope goes");
    cli::addOptional(encryptCommand_, "--to", encrypt->to,
                     "the recipient: a partial DN of its subject, up to five joined by |", "PARTIAL_DN");
    encryptCommand_.add_flag("--sign", encrypt->sign, "sign first, with a certificate of store my");
    cli::addOptional(encryptCommand_, "--dn", encrypt->dn, "the signer, with --sign: a partial DN of its subject",
                     "PARTIAL_DN");
    addMessageFormOptions(encryptCommand_, encrypt->form, "the envelope");
    addSecretOptions(encryptCommand_, encrypt->secret, "the PIN or pass phrase of the signer's key");

    auto decrypt = std::make_shared<DecryptOptions>();
    CLI::App& decryptCommand_ = cli::addCommand(root, "decrypt", "open an envelope with a key of store my",
                                                [decrypt] { return decryptCommand(*decrypt); });
    addDataOptions(decryptCommand_, decrypt->data, "the envelope (DER, PEM or Base64)", "where the content goes");
    decryptCommand_.add_flag("--verify", decrypt->verify,
                             "the envelope holds a signed message: verify it and the signer's certificate too");
    addSecretOptions(decryptCommand_, decrypt->secret, "the PIN or pass phrase of the recipient's key");
}

// A static Registration hands defineMessageCommands to the command line under ORDER_MESSAGES.
const cli::Registration registration(cli::ORDER_MESSAGES, defineMessageCommands);

}  // namespace
}  // namespace host
