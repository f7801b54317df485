/*
 * Stores uploaded content under a per-session folder and maps dropped files to their paths. Both
 * save functions run through one writer, which checks the session id, creates the folder, picks a
 * safe file name and then writes. The text flag changes only the fallback name and the unit of the
 * reported size.
 */
#include "app/drops.h"

#include <fstream>

#include "base/error.h"
#include "base/random.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

std::string last_component(const std::string& name) {
    // Both separators count on every platform, so "C:\pics\a.jpg" gives "a.jpg" on Linux too; a
    // name ending in a separator gives "".
    size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

DropSaved write_upload(const fs::path& drops_dir, const std::string& session_id, const std::string& name,
                       const std::string& bytes, bool text) {
    fs::path dir = drop_session_dir(drops_dir, session_id);
    fs::create_directories(dir);
    fs::path target = dir / drop_file_name(name, text);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw Error(Msg("frame.cannot_write", {{"path", target.string()}}));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only here; the second check must
    // therefore come after it.
    out.close();
    if (!out) throw Error(Msg("frame.cannot_write", {{"path", target.string()}}));
    return DropSaved{target, text ? utf8_length(bytes) : bytes.size()};
}

}  // namespace

std::string new_drop_session_id() { return random_hex(10); }

fs::path drop_session_dir(const fs::path& drops_dir, const std::string& session_id) {
    // The id becomes a single path component, so separators and dot names are refused before any
    // folder is created.
    if (session_id.empty() || session_id == "." || session_id == ".." ||
        session_id.find_first_of("/\\") != std::string::npos || session_id.find('\0') != std::string::npos)
        throw Error(Msg("frame.invalid_session_id"));
    return drops_dir / session_id;
}

std::string drop_file_name(const std::string& name, bool text) {
    std::string base = last_component(name);
    // "." and ".." would name the session folder or the drop folder itself.
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos)
        return "unnamed_" + random_hex(8) + (text ? ".txt" : "");
    return base;
}

DropSaved drop_save_bytes(const fs::path& drops_dir, const std::string& session_id, const std::string& name,
                          const std::string& bytes) {
    return write_upload(drops_dir, session_id, name, bytes, false);
}

DropSaved drop_save_text(const fs::path& drops_dir, const std::string& session_id, const std::string& name,
                         const std::string& text) {
    return write_upload(drops_dir, session_id, name, text, true);
}

Json drop_paths(const std::vector<DropEntry>& entries) {
    Json paths = Json::object();
    for (const auto& e : entries) {
        if (e.path.empty()) continue;
        // Path "/p/IMG_1.jpg" with name "b.jpg" gives two keys, "IMG_1.jpg" and "b.jpg", both
        // leading to "/p/IMG_1.jpg".
        paths[fs::path(e.path).filename().string()] = e.path;
        if (!e.name.empty()) paths[fs::path(e.name).filename().string()] = e.path;
    }
    return paths;
}

}  // namespace lt::app
