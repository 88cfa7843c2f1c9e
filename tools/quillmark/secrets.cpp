/*
 * Gets a command's secret from the command line, a file descriptor or a file, and wraps a user
 * interface so that the first secret prompt is answered with it. readSecret checks the sources in
 * a fixed order, and readFirstLine takes one line byte by byte, wiping what it has read before it
 * throws. The wrapper hands its secret out once, then wipes its own copy. Every later request, and
 * any retry, goes to the inner interface. wipeSecret overwrites the bytes with OPENSSL_cleanse
 * before it clears the string.
 */
#include "secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "command_line.h"
#include "host_ui.h"

namespace host {

namespace {

// A PIN or pass phrase is short; anything longer is not one.
constexpr size_t MAX_SECRET = 4096;

// Reads up to the first line end (or MAX_SECRET bytes) from `fd`.
std::string readFirstLine(int fd, const std::string& origin) {
    std::string secret;
    char byte = 0;
    for (;;) {
        // One byte per read, so the descriptor is left just past the line end and nothing after it
        // is consumed; a read interrupted by a signal is tried again.
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            wipeSecret(secret);
            throw InputError("cannot read the secret from " + origin + ": " + std::strerror(error));
        }
        // End of file ends the secret as well, so an empty file or descriptor gives an empty
        // secret, not none.
        if (n == 0 || byte == '\n') break;
        // The length is checked only for a byte that would be kept: 4096 bytes and then a line end
        // pass, while a 4097th byte of the line throws.
        if (secret.size() >= MAX_SECRET) {
            wipeSecret(secret);
            throw InputError("the secret in " + origin + " is longer than a secret can be");
        }
        secret += byte;
    }
    // One trailing carriage return is dropped, so a file with CRLF line ends gives the same secret
    // as one with LF.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return secret;
}

class SecretAnsweringUserInterface : public ui::UserInterface {
public:
    SecretAnsweringUserInterface(std::unique_ptr<ui::UserInterface> inner, std::string secret)
        : inner_(std::move(inner)), secret_(std::move(secret)) {}
    ~SecretAnsweringUserInterface() override { wipeSecret(secret_); }

    ui::Button messageBox(const ui::MessageBoxRequest& request) override { return inner_->messageBox(request); }
    ui::ChooserAnswer chooseCertificate(const ui::ChooserRequest& request) override {
        return inner_->chooseCertificate(request);
    }
    ui::FileDialogAnswer fileDialog(const ui::FileDialogRequest& request) override {
        return inner_->fileDialog(request);
    }
    ui::SecretAnswer askSecret(const ui::SecretRequest& request) override {
        // After the one answer, or when the request is a retry because the secret was refused, the
        // inner interface asks instead.
        if (used_ || request.retry) return inner_->askSecret(request);
        used_ = true;
        // The answer gets its own copy of the secret before secret_ is wiped, so only the caller
        // still holds it.
        ui::SecretAnswer answer{true, secret_};
        wipeSecret(secret_);
        return answer;
    }
    ui::Consent askConsent(const ui::ConsentRequest& request) override { return inner_->askConsent(request); }

private:
    std::unique_ptr<ui::UserInterface> inner_;
    std::string secret_;
    bool used_ = false;
};

}  // namespace

void addSecretOptions(CLI::App& command, SecretOptions& options, const std::string& what) {
    CLI::Option* file = command
                            .add_option_function<std::string>(
                                "--password-file", [&options](const std::string& value) { options.file = value; },
                                "read " + what + " from the first line of FILE")
                            ->type_name("FILE");
    CLI::Option* fd = command
                          .add_option_function<int>(
                              "--password-fd", [&options](const int& value) { options.fd = value; },
                              "read " + what + " from the first line of open file descriptor N")
                          ->type_name("N");
    CLI::Option* given = command
                             .add_option_function<std::string>(
                                 "--password", [&options](const std::string& value) { options.given = value; },
                                 what + " itself (every process of the machine can read it; prefer the others)")
                             ->type_name("TEXT");
    // CLI11 then refuses any two of the three options together, so readSecret sees at most one of
    // them.
    file->excludes(fd)->excludes(given);
    fd->excludes(given);
}

std::optional<std::string> readSecret(const SecretOptions& options, std::ostream& err) {
    // The command-line text is taken first, then the descriptor, then the file; addSecretOptions
    // lets only one of them be set.
    if (options.given) {
        cli::warnSecretOnCommandLine("--password", "--password-file or --password-fd, or let quillmark ask", err);
        return options.given;
    }
    if (options.fd) {
        // A negative number cannot be an open descriptor, so it is a usage error rather than an
        // input error.
        if (*options.fd < 0) throw UsageError("--password-fd takes an open file descriptor: " + std::to_string(*options.fd));
        return readFirstLine(*options.fd, "file descriptor " + std::to_string(*options.fd));
    }
    if (options.file) {
        const int fd = ::open(options.file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            throw InputError("cannot read the secret from " + *options.file + ": " + std::strerror(error));
        }
        // The file opened here is closed on success and on a thrown error alike; a descriptor from
        // --password-fd belongs to the caller and is left open.
        try {
            std::string secret = readFirstLine(fd, *options.file);
            ::close(fd);
            return secret;
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    return std::nullopt;
}

void wipeSecret(std::string& secret) {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler does not optimise away; clear()
    // alone would only change the size.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::unique_ptr<ui::UserInterface> makeSecretAnsweringUserInterface(std::unique_ptr<ui::UserInterface> inner,
                                                                    std::string secret) {
    return std::make_unique<SecretAnsweringUserInterface>(std::move(inner), std::move(secret));
}

}  // namespace host
