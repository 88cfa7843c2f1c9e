// quillmark: the host that is to the control what a browser is to a page.
// Each command lives in a file of its own and registers itself with the
// command line (command_line.h); this file only starts it.

#include <iostream>

#include "command_line_run.h"

int main(int argc, char** argv) { return host::cli::run(argc, argv, std::cout, std::cerr); }
