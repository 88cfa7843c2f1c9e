// The user interface as Qt 6 windows. Made through the library's C entry
// point by the loader in qm_ui; tests make it directly to set a short
// timeout.
#pragma once

#include <chrono>
#include <memory>

#include "platform/ui/ui.h"

namespace ui::qt {

struct Options {
    // A dialog nobody answers is closed after this long, which answers it
    // as closing it would: Cancel (No, Deny). A waiting page is never held
    // forever by a window hidden behind others or on another screen.
    std::chrono::milliseconds timeout = std::chrono::minutes(5);
    // Open and save go through the desktop's file chooser portal when one
    // is on the session bus.
    bool portal = true;
};

// The defaults, with the timeout from QUILLMARK_UI_TIMEOUT (whole seconds)
// where that is set.
Options optionsFromEnvironment();

// The application object is made on the first request, on the calling
// thread, unless the process has one already. Requests must then come from
// that thread; a request from another thread gets the answer a closed
// window gives, and a line on standard error.
std::unique_ptr<UserInterface> makeQtUserInterface(const Options& options = {});

}  // namespace ui::qt
