#include "app/save_target.h"

#include "app/paths.h"
#include "base/logger.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// The folder itself or anything below it; both made absolute and free of
// "." and "..", without following links (a link into the program's folder
// is the user's own choice of place).
bool lies_in(const fs::path& path, const fs::path& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    const fs::path f = fs::absolute(folder, ec).lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

}  // namespace

bool is_program_path(const fs::path& path) {
    return lies_in(path, resources_root()) || lies_in(path, executable_dir());
}

SavedFile save_beside_or_in_support(const fs::path& wanted, const std::string& support_subdir,
                                    const std::function<void(const fs::path&)>& write) {
    SavedFile out;
    if (is_program_path(wanted)) {
        out.reason = "program";
    } else {
        try {
            write(wanted);
            out.path = wanted;
            return out;
        } catch (const std::exception& e) {
            logger::get_logger("app")->warn("{} lässt sich nicht schreiben ({}); es kommt in den Support-Ordner",
                                             wanted.string(), e.what());
            out.reason = "unwritable";
        }
    }
    out.in_support = true;
    out.path = app_paths().app_support / support_subdir / wanted.filename();
    fs::create_directories(out.path.parent_path());
    write(out.path);
    return out;
}

}  // namespace lt::app
