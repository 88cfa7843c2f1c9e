// The one entry into the command line, for main(): small on purpose, so that
// the executable's own file does not compile the whole parser again.
#pragma once

#include <iosfwd>

namespace host::cli {

// Parses the command line and runs the chosen command; answers the exit status.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace host::cli
