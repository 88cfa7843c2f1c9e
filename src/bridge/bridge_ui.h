// The user interface the bridge's processes (native host and agent) give
// the control. The browser starts them, so nobody can pass options: the
// choice comes from the environment, as `quillmark run` takes it from its
// command line.
#pragma once

#include <memory>

#include "platform/ui/ui.h"

namespace bridge {

// QUILLMARK_UI_ANSWERS=FILE answers from a file (as `run --answers`),
// QUILLMARK_UI_LOG=FILE logs every request as a JSON line (as `run --ui-log`),
// QUILLMARK_UI=console|qt|scripted chooses the back end (as `run --ui`).
// Otherwise the bridge shows windows, unless answers are scripted; when no
// window can be shown, the console gives every request its safe default
// (consent: deny). Throws host::InputError for a file or choice it cannot
// use.
std::unique_ptr<ui::UserInterface> makeBridgeUserInterface();

}  // namespace bridge
