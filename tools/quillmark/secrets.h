// Secrets for the host's commands: a PIN or pass phrase from a file, from a
// file descriptor the caller opened, or (with a warning) from the command
// line; without one the user interface asks, without echo, on a terminal.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/ui/ui.h"

namespace host {

struct SecretOptions {
    std::optional<std::string> file;
    std::optional<int> fd;
    std::optional<std::string> given;  // on the command line
};

// Adds --password-file FILE, --password-fd N and --password TEXT, at most
// one of them; `what` says what the secret opens.
void addSecretOptions(CLI::App& command, SecretOptions& options, const std::string& what);

// The secret the options name, read once; none when no option was given.
// A secret is its first line, without the line end. The secret on the
// command line warns on `err`. Throws InputError for a file or descriptor
// that cannot be read.
std::optional<std::string> readSecret(const SecretOptions& options, std::ostream& err);

// Wipes a secret's bytes before it goes.
void wipeSecret(std::string& secret);

// Answers the first secret request with the given secret and passes every
// other request, a retry after a wrong secret included, to `inner`: a wrong
// secret from a file is never tried again.
std::unique_ptr<ui::UserInterface> makeSecretAnsweringUserInterface(std::unique_ptr<ui::UserInterface> inner,
                                                                    std::string secret);

}  // namespace host
