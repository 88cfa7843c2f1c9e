// What the message and encoding commands read and write: files or the
// standard streams, text in the control's ANSI form, and signed or
// enveloped messages as Base64 (the control's form), PEM or DER.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace host {

// A whole input: a file, or standard input for "-" (or none given). Throws
// InputError when it cannot be read.
std::string readInput(const std::string& path);
// "standard input" or the path, for messages.
std::string inputName(const std::string& path);

// Writes a whole output: a file (replaced), or standard output for "-" (or
// none given). Throws Failure when it cannot be written.
void writeOutput(const std::string& path, std::string_view bytes);

// Text as a page hands it over: UTF-8 in, the control's ANSI bytes out. Text
// that is not UTF-8, or holds a character the ANSI code page cannot hold, is
// refused with an InputError naming `name` rather than changed: what is
// signed must be what the user wrote.
std::string ansiFromUserText(std::string_view utf8, const std::string& name);
// ANSI bytes back to UTF-8 for the user.
std::string userTextFromAnsi(std::string_view ansi);

enum class MessageForm { Base64, Pem, Der };

// --der and --pem, at most one; neither: Base64.
struct MessageFormOptions {
    bool der = false;
    bool pem = false;
    MessageForm form() const { return der ? MessageForm::Der : pem ? MessageForm::Pem : MessageForm::Base64; }
};
void addMessageFormOptions(CLI::App& command, MessageFormOptions& options, const std::string& what);

// A PKCS #7 message from the control's wrapped Base64 text, in the form
// asked for: the text as it is, PEM ("PKCS7", as openssl writes it) or DER.
std::string formatMessage(std::string_view base64Text, MessageForm form);

// Any message a user may hand over (DER, PEM of type PKCS7 or CMS, or Base64
// text with or without line breaks) as the control's wrapped Base64 text.
// Throws InputError naming `name` when it is none of them.
std::string messageAsBase64(std::string_view bytes, const std::string& name);

// What a result code of the control means, in a few words.
std::string resultCodeMeaning(int32_t code);

}  // namespace host
