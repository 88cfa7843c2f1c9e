// One function per kind of request: builds the window from the request's
// view (platform/ui/view.h), runs it modally and turns what the user did
// into the answer. An application object must exist.
#pragma once

#include "platform/ui/qt/qt_user_interface.h"
#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace ui::qt {

Button showBox(const MessageBoxRequest& request, const Options& options);
// A box of the back end's own; `closed` answers Escape and the close button.
Button showBoxView(const view::Box& box, Button closed, const Options& options);
ChooserAnswer showChooser(const ChooserRequest& request, const Options& options);
FileDialogAnswer showFileDialog(const FileDialogRequest& request, const Options& options);
SecretAnswer showSecret(const SecretRequest& request, const Options& options);
Consent showConsent(const ConsentRequest& request, const Options& options);

}  // namespace ui::qt
