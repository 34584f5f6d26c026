#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// What the host's log shows, each level with everything of the ones before:
// the start and stop lines and errors; connections opened, closed and
// logged in; every command (passwords masked) and answer line; and the full
// exchange, which adds each literal a command carried by its size and
// shows every response the server sends, FETCH's too, with each of its
// literals by size. No level shows the bytes of a literal (an APPENDed
// message, a password sent as a literal, a fetched body).
enum class TqxHostLogLevel : uint8_t { llErrors, llConnections, llCommands, llFull };

// "errors", "connections", "commands", "full"; none for other text.
std::optional<TqxHostLogLevel> ParseHostLogLevel(std::string_view AText);

}  // namespace qx
