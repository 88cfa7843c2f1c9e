// Which Qt platform plugin can show windows here. Qt ends the process when
// its plugin cannot reach the display, so the display is tried first and a
// missing one is reported instead.
#pragma once

#include <string>

namespace ui::qt {

struct PlatformChoice {
    std::string platform;  // passed as -platform; "" leaves it to Qt (QT_QPA_PLATFORM)
    std::string problem;   // why no window can be shown; "" when one can
};

PlatformChoice choosePlatform();

}  // namespace ui::qt
