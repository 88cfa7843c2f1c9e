// A user's first use of the host: a home with no registry yet gets the
// control registered, so that pages can create it straight away, as after
// installing a browser plug-in. A home that has a registry is left as it
// is: the user may have unregistered the control on purpose.
#pragma once

#include <filesystem>
#include <ostream>

namespace host {

class Activator;

bool isFirstUse(const std::filesystem::path& home);

// Registers the module that ships with this host in the installed
// context's home; says so on `err`, or why it could not.
void registerOnFirstUse(Activator& activator, std::ostream& err);

}  // namespace host
