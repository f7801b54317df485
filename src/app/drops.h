#pragma once
// Files dropped on the window. They reach the bridge either as their real
// paths from the window shell's drop record, or as copies the interface
// uploads into a session folder below the drop folder (_drops). Uploads never
// leave their session folder.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "base/json.h"

namespace lt::app {

// A new upload session id: 10 random hexadecimal digits.
std::string new_drop_session_id();

// The session's folder below `drops_dir`. Throws lt::Error "Ungültige
// session_id" for an id that is empty, ".", ".." or holds "/" or "\".
std::filesystem::path drop_session_dir(const std::filesystem::path& drops_dir, const std::string& session_id);

// The name an upload is stored under: the last component of `name` (split at
// "/" and "\"); "unnamed_" and 8 random hex digits (plus ".txt" for text)
// when that is empty, "." or "..".
std::string drop_file_name(const std::string& name, bool text);

struct DropSaved {
    std::filesystem::path path;
    std::size_t size = 0;
};

// Writes the bytes (or the UTF-8 text) into the session folder, creating it
// and overwriting a file of the same name. `size` is bytes for a file and
// characters for a text.
DropSaved drop_save_bytes(const std::filesystem::path& drops_dir, const std::string& session_id,
                          const std::string& name, const std::string& bytes);
DropSaved drop_save_text(const std::filesystem::path& drops_dir, const std::string& session_id,
                         const std::string& name, const std::string& text);

// File name → path for the entries of a drop: the path's own file name and,
// when the entry carries a name, that name's file name. Later entries win.
Json drop_paths(const std::vector<DropEntry>& entries);

}  // namespace lt::app
