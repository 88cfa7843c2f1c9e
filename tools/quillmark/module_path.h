// Where the control module that ships with this host is.
#pragma once

#include <filesystem>

namespace host {

// Beside the host in a build tree; in the private library folder
// (lib/quillmark beside bin/) when installed. When neither holds it, the
// path beside the host, for the error to name.
std::filesystem::path defaultModulePath();

// This executable's own path; empty when the system does not say.
std::filesystem::path selfExecutable();

}  // namespace host
