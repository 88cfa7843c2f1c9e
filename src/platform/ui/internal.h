// What the back ends share: the names requests are logged and shown under.
// Not part of the interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/codepage/codepage.h"
#include "platform/ui/ui.h"

namespace ui::detail {

using codepage::utf8SequenceLength;

// "ok" / "yesno", as the log writes them.
const char* buttonsName(Buttons buttons);
// "warning", "error", "question", "information"; "" for no icon.
const char* iconName(Icon icon);
// "none" / "control".
const char* ownerName(Owner owner);
// "PIN" / "pass phrase".
const char* secretName(SecretKind what);
// "low" / "final"; "" when the token does not tell.
const char* triesName(PinTries tries);

// An answer as the answers file writes it, except that a PIN never appears:
// it is written "pin ***".
std::string formatScriptedAnswer(const ScriptedAnswer& answer);

}  // namespace ui::detail
