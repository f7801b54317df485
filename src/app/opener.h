#pragma once
// Hands files, folders and web links to the desktop's default programs
// (xdg-open), always as one argument of an argument vector, never through a
// shell. Tests name a recording stand-in instead of xdg-open.
#include <filesystem>
#include <optional>
#include <string>

namespace lt::app {

// Replaces the opener program ("" restores xdg-open).
void set_opener_program(const std::string& program);

// Starts the opener with `target` as its only argument and waits a little
// for it (xdg-open returns at once). Its exit status is not judged, and an
// opener that keeps running is left alone. Throws when it cannot be started.
void open_with_desktop(const std::string& target);

// Shows `path` in the file manager: its folder is opened (xdg-open has no
// way to select the file itself). Relative paths count from the working folder.
void reveal_in_file_manager(const std::filesystem::path& path);

// Why a link may not be handed on: "Leere URL" for an empty one,
// "Ungültige URL" for anything but http://, https:// and mailto: (and for
// control characters inside); nullopt when it may.
std::optional<std::string> url_refusal(const std::string& url);

// Hands a web or mail link to the default browser or mail program; answers
// the refusal (see url_refusal) instead when it may not be handed on.
// Throws when the opener cannot be started.
std::optional<std::string> open_link(const std::string& url);

}  // namespace lt::app
