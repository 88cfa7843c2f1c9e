// The desktop's file chooser portal (org.freedesktop.portal.FileChooser on
// the session bus): the desktop's own open and save dialogs, which also
// reach files outside a sandbox.
#pragma once

#include <QString>
#include <chrono>

#include "platform/ui/view.h"

namespace ui::qt {

struct PortalAnswer {
    enum class Kind {
        Chosen,
        Cancelled,
        Unavailable,  // no portal answered the call: use Qt's own dialog
    } kind = Kind::Unavailable;
    QString path;  // a local path, when chosen
};

// Whether a portal is on the session bus, running or ready to be started.
bool portalAvailable();

// Asks the portal and waits for the user's answer, at most `timeout`, after
// which the portal's dialog is closed and the answer is Cancelled.
PortalAnswer portalFileDialog(const view::File& file, std::chrono::milliseconds timeout);

}  // namespace ui::qt
