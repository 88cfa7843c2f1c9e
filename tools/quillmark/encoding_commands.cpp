// `quillmark hash` and `quillmark base64`: the control's digest and Base64
// forms from the command line. Text is read as UTF-8 and taken in the
// control's ANSI form, as QMHashAndBase64Encode and QMBase64Encode take a
// page's string; --binary takes the bytes as they are.

#include <iostream>
#include <memory>
#include <string>

#include "command_io.h"
#include "command_line.h"
#include "control/state/codes.h"
#include "encoding/base64.h"
#include "encoding/encoding_members.h"
#include "exit_status.h"
#include "host_ui.h"

namespace host {
namespace {

// Options for both commands: hash uses hex, base64 uses decode and plain, and both use the rest.
struct EncodingOptions {
    std::string input;
    std::string output;
    bool binary = false;
    bool decode = false;
    bool plain = false;
    bool hex = false;
};

void addInputOutput(CLI::App& command, EncodingOptions& options, const std::string& out) {
    // IN is a positional argument with an empty type name, so the help command's completion offers
    // file names for it. The OUT type name is one of the names it treats as a file.
    command.add_option("IN", options.input, "the input (default, or -: standard input)")->type_name("");
    command.add_option("-o,--output", options.output, out + " (default, or -: standard output)")->type_name("OUT");
    command.add_flag("--binary", options.binary, "take the bytes as they are, not UTF-8 text");
}

// Lower-case hex, two digits per byte, high nibble first; for example, byte 0xA5 gives "a5".
std::string hexOf(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += HEX[byte >> 4];
        text += HEX[byte & 0x0F];
    }
    return text;
}

int hashCommand(const EncodingOptions& options) {
    const std::string bytes = readInput(options.input);
    // Text input is converted to the ANSI form before hashing, so a text hashes as the same string
    // would from a page; --binary skips the conversion.
    const std::string data = options.binary ? bytes : ansiFromUserText(bytes, inputName(options.input));
    std::string text;
    if (const int32_t code = qm::hashBase64Digest(data, text); code != qm::OK) {
        throw Failure("the digest failed: " + std::to_string(code) + " " + resultCodeMeaning(code));
    }
    // hashBase64Digest yields Base64 text. --hex decodes it back to the raw digest bytes and
    // writes them as hex with a newline.
    if (options.hex) {
        std::string digest;
        if (encoding::decodeBase64Wrapped(text, digest) != qm::OK) throw Failure("the digest does not decode");
        text = hexOf(digest) + '\n';
    }
    writeOutput(options.output, text);
    return EXIT_OK;
}

int base64Command(const EncodingOptions& options) {
    const std::string bytes = readInput(options.input);
    if (options.decode) {
        std::string decoded;
        // Any failing decode is reported as input that ends inside a Base64 group.
        if (encoding::decodeBase64Wrapped(bytes, decoded) != qm::OK) {
            throw InputError(inputName(options.input) + " is not Base64 text: it ends inside a group");
        }
        // The decoded bytes are taken as ANSI and written as UTF-8 text unless --binary is given.
        writeOutput(options.output, options.binary ? decoded : userTextFromAnsi(decoded));
        return EXIT_OK;
    }
    const std::string data = options.binary ? bytes : ansiFromUserText(bytes, inputName(options.input));
    writeOutput(options.output,
                options.plain ? encoding::encodeBase64Plain(data) + '\n' : encoding::encodeBase64Wrapped(data));
    return EXIT_OK;
}

void defineEncodingCommands(CLI::App& root) {
    auto hash = std::make_shared<EncodingOptions>();
    CLI::App& hashCommand_ = cli::addCommand(root, "hash", "the SHA-1 digest of a text or file, in Base64",
                                             [hash] { return hashCommand(*hash); });
    addInputOutput(hashCommand_, *hash, "where the digest goes");
    hashCommand_.add_flag("--hex", hash->hex, "write the digest in hex, as sha1sum does");

    auto base64 = std::make_shared<EncodingOptions>();
    CLI::App& base64Command_ =
        cli::addCommand(root, "base64", "encode a text or file as Base64 (lines of 64), or decode Base64 text",
                        [base64] { return base64Command(*base64); });
    addInputOutput(base64Command_, *base64, "where the result goes");
    CLI::Option* decode = base64Command_.add_flag("-d,--decode", base64->decode,
                                                  "decode; the bytes are written as UTF-8 text unless --binary");
    CLI::Option* plain =
        base64Command_.add_flag("--plain", base64->plain, "encode on one line, as the first-generation members do");
    // --decode and --plain cannot be given together.
    decode->excludes(plain);
}

const cli::Registration registration(cli::ORDER_ENCODING, defineEncodingCommands);

}  // namespace
}  // namespace host
