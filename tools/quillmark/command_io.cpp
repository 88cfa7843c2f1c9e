/*
 * Moves command inputs and outputs between files or the standard streams and the forms the control
 * works in. Text is converted between UTF-8 and the ANSI code page with a round-trip check in each
 * direction, so a lossy conversion is refused instead of passed on. Messages arrive as DER, PEM or
 * Base64 and are brought to wrapped Base64 by messageAsBase64, while formatMessage turns the
 * control's Base64 back into the form the user asked for. Bad input is thrown as InputError and
 * work that cannot be done as Failure.
 */
#include "command_io.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "command_line.h"
#include "control/state/codes.h"
#include "encoding/base64.h"
#include "host_ui.h"
#include "platform/codepage/codepage.h"
#include "platform/files/files.h"

namespace host {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";

// An empty path and "-" both mean the standard stream, so readInput, writeOutput and inputName
// agree on when stdin or stdout is meant.
bool isStandardStream(const std::string& path) { return path.empty() || path == "-"; }

// Accepts the Base64 alphabet, padding and whitespace, so wrapped text with line breaks passes;
// any other byte in the input rules out the Base64 reading.
bool isBase64Byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// The DER of a PEM block whose type is one of `types`; none when the text
// holds no such block.
std::optional<std::string> pemBlock(std::string_view text, std::initializer_list<std::string_view> types) {
    // Types are tried in the order given, and the first type whose BEGIN line is found decides the
    // result: with only "-----BEGIN CMS-----" present, PKCS7 is skipped and the CMS block is
    // decoded.
    for (const std::string_view type : types) {
        const std::string begin = std::string(PEM_BEGIN) + std::string(type) + "-----";
        const std::string end = "-----END " + std::string(type) + "-----";
        const size_t start = text.find(begin);
        if (start == std::string_view::npos) continue;
        const size_t body = start + begin.size();
        const size_t stop = text.find(end, body);
        // A BEGIN with no matching END, or a body that does not decode or decodes to nothing,
        // gives none at once; the remaining types are not tried.
        if (stop == std::string_view::npos) return std::nullopt;
        std::string der;
        if (encoding::decodeBase64Wrapped(text.substr(body, stop - body), der) != 0 || der.empty()) {
            return std::nullopt;
        }
        return der;
    }
    return std::nullopt;
}

}  // namespace

std::string readInput(const std::string& path) {
    if (isStandardStream(path)) {
        std::ostringstream text;
        // Reads standard input to its end in one go; only a bad stream counts as failure, so empty
        // input yields an empty string.
        text << std::cin.rdbuf();
        if (std::cin.bad()) throw InputError("cannot read standard input");
        return text.str();
    }
    std::string contents;
    switch (files::readWholeFile(path, contents)) {
        case files::ReadResult::Ok: return contents;
        // Every read result other than Ok is reported the same way, naming the path.
        default: throw InputError("cannot read " + path);
    }
}

std::string inputName(const std::string& path) { return isStandardStream(path) ? "standard input" : path; }

void writeOutput(const std::string& path, std::string_view bytes) {
    if (isStandardStream(path)) {
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushes before checking the stream so a write error still held in the buffer is caught
        // here and reported.
        std::cout.flush();
        if (!std::cout) throw Failure("cannot write to standard output");
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Each step runs only while the stream is good, and close() is part of the chain so an error
    // that appears on close also reaches the check below.
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
        // errno is saved at once, before building the message can change it; when it is zero the
        // message carries no reason.
        const int error = errno;
        throw Failure("cannot write " + path + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
}

std::string ansiFromUserText(std::string_view utf8, const std::string& name) {
    // Converting to UTF-16 and back must give the input byte for byte; any difference means the
    // input was not valid UTF-8 and would have been altered.
    const std::u16string wide = codepage::wideFromUtf8(utf8);
    if (codepage::utf8FromWide(wide) != utf8) {
        throw InputError(name + " is not UTF-8 text; --binary takes its bytes as they are");
    }
    // The same round trip through the ANSI code page finds characters it cannot represent, which
    // the conversion would otherwise replace.
    std::string ansi = codepage::ansiFromWide(wide);
    if (codepage::wideFromAnsi(ansi) != wide) {
        throw InputError(name + " holds characters that code page " + std::to_string(codepage::ansiCodePage()) +
                         " cannot hold; --binary takes its bytes as they are");
    }
    return ansi;
}

std::string userTextFromAnsi(std::string_view ansi) { return codepage::utf8FromAnsi(ansi); }

void addMessageFormOptions(CLI::App& command, MessageFormOptions& options, const std::string& what) {
    CLI::Option* der = command.add_flag("--der", options.der, "write " + what + " as DER");
    CLI::Option* pem = command.add_flag("--pem", options.pem, "write " + what + " as PEM (PKCS7)");
    // CLI11 then rejects a line giving both flags, so MessageFormOptions::form never sees both
    // set.
    der->excludes(pem);
}

std::string formatMessage(std::string_view base64Text, MessageForm form) {
    // Base64 is handed back untouched; only PEM and DER need the text decoded.
    if (form == MessageForm::Base64) return std::string(base64Text);
    std::string der;
    if (encoding::decodeBase64Wrapped(base64Text, der) != 0) throw Failure("the control's message does not decode");
    if (form == MessageForm::Der) return der;
    return "-----BEGIN PKCS7-----\n" + encoding::encodeBase64Wrapped(der) + "-----END PKCS7-----\n";
}

// The forms are tried in a fixed order: DER, then any PEM BEGIN line, then Base64 text whose
// decoded bytes must also start like DER. Every branch re-encodes, so all inputs come back wrapped
// the same way.
std::string messageAsBase64(std::string_view bytes, const std::string& name) {
    // DER: a SEQUENCE.
    if (!bytes.empty() && static_cast<unsigned char>(bytes.front()) == 0x30) {
        return encoding::encodeBase64Wrapped(bytes);
    }
    // Once a PEM BEGIN line appears the input is treated as PEM only; a PEM that fails is not
    // retried as Base64.
    if (bytes.find(PEM_BEGIN) != std::string_view::npos) {
        if (const auto der = pemBlock(bytes, {"PKCS7", "CMS", "PKCS #7 SIGNED DATA"})) {
            return encoding::encodeBase64Wrapped(*der);
        }
        throw InputError(name + " holds no PKCS7 or CMS PEM block that decodes");
    }
    // Empty input fails here, since neither earlier check accepts it either.
    const bool text = !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), isBase64Byte);
    std::string der;
    // The decoded bytes must also start like DER, so plain words that happen to be valid Base64
    // are still refused.
    if (!text || encoding::decodeBase64Wrapped(bytes, der) != 0 || der.empty() ||
        static_cast<unsigned char>(der.front()) != 0x30) {
        throw InputError(name + " is not a message: neither DER, PEM nor Base64 text");
    }
    return encoding::encodeBase64Wrapped(der);
}

std::string resultCodeMeaning(int32_t code) {
    switch (code) {
        case qm::OK: return "success";
        case qm::ERR_NO_MEMORY: return "no memory";
        case qm::ERR_NO_SOURCE: return "a required input is missing or empty";
        case qm::ERR_BASE64_DECODE: return "the Base64 text could not be decoded";
        case qm::ERR_BASE64_ENCODE: return "Base64 encoding failed";
        case qm::ERR_NO_FILE: return "no file was chosen, or the file was not found";
        case qm::ERR_NO_CERT: return "no certificate was found or chosen";
        case qm::ERR_ASN1: return "ASN.1 encoding or decoding error";
        case qm::ERR_NO_SIGNER: return "no signer certificate came back";
        case qm::ERR_BAD_SIGNATURE: return "bad signature";
        case qm::ERR_CERT_EXPIRED: return "the signer certificate is outside its validity period";
        case qm::ERR_CERT_REVOKED: return "the signer certificate is revoked";
        case qm::ERR_CERT_CHAIN: return "the certificate chain fails";
        case qm::ERR_NO_ISSUER: return "the issuer certificate is in neither \"CA\" nor \"Root\"";
        case qm::ERR_NO_PRIVATE_KEY: return "no private key, or no certificate with a key";
        case qm::ERR_CERT_TEXT: return "a certificate name or time could not be turned into text";
        case qm::ERR_CERT_SIGNATURE: return "the issuer's signature on the signer certificate does not verify";
        case qm::ERR_STORE: return "a certificate store could not be opened";
        case qm::ERR_PROVIDER: return "no cryptographic provider handle could be obtained";
        case qm::ERR_SIGN: return "signing failed";
        case qm::ERR_VERIFY: return "verification failed";
        case qm::ERR_ENCRYPT: return "encryption failed";
        case qm::ERR_DECRYPT: return "decryption or digest failed";
        // Unlisted codes between -10100 and 0, both excluded, read as a plain "failed"; any other
        // unlisted code, positive ones included, is shown with its number.
        default: return code < 0 && code > -10000 - 100 ? "failed" : "the platform's error " + std::to_string(code);
    }
}

}  // namespace host
