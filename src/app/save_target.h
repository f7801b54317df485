#pragma once
// Where a file made from one of the user's files goes (a healed track, a
// copy of a sample): beside it as a rule, but never into the program's own
// folders, and into the support folder when the folder beside cannot be
// written. The caller says in which sub-folder of the support folder.
#include <filesystem>
#include <functional>
#include <string>

namespace lt::app {

// True when `path` lies in a folder the program ships with (its resources,
// the folder of the executable): those are never written.
bool is_program_path(const std::filesystem::path& path);

struct SavedFile {
    std::filesystem::path path;
    // Written in the support folder instead of beside the source, and why:
    // "program" (the source is one of the program's files) or "unwritable"
    // (writing beside it failed).
    bool in_support = false;
    std::string reason;
};

// Writes through `write(target)` to `wanted` (a path beside the source);
// when `wanted` is a program path, or writing there throws, to
// <support>/<support_subdir>/<file name of wanted> instead. A failure there
// too reaches the caller.
SavedFile save_beside_or_in_support(const std::filesystem::path& wanted, const std::string& support_subdir,
                                    const std::function<void(const std::filesystem::path&)>& write);

}  // namespace lt::app
