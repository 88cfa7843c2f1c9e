// `quillmark bridge`: the native-messaging host the browser starts, the
// loopback agent of compatibility mode, and the commands that set the bridge
// up and manage the origins it serves.
#pragma once

#include <span>
#include <string>

namespace host {

int bridgeCommand(std::span<const std::string> words);

}  // namespace host
