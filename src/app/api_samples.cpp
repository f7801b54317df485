// The tracks that ship with the program, so a new user can try every module
// at once. They are handed out as copies in the support folder: whatever a
// module saves beside its track (a healed copy) then lands there, never in
// the program's own folder.
#include <algorithm>
#include <filesystem>

#include "app/api.h"
#include "app/paths.h"
#include "base/logger.h"

namespace fs = std::filesystem;

namespace lt::app {
namespace {

// The copy of `bundled` in the support folder, made (again) when it is
// missing or differs in size from the bundled file.
fs::path sample_copy(const fs::path& bundled) {
    const fs::path copy = app_paths().app_support / "samples" / bundled.filename();
    std::error_code ec;
    const auto size = fs::file_size(bundled, ec);
    if (!ec && fs::is_regular_file(copy, ec) && fs::file_size(copy, ec) == size) return copy;
    fs::create_directories(copy.parent_path());
    const fs::path part = copy.string() + ".part";
    fs::copy_file(bundled, part, fs::copy_options::overwrite_existing);
    fs::rename(part, copy);
    logger::get_logger("app")->info("Beispiel-Track kopiert: {} → {}", bundled.string(), copy.string());
    return copy;
}

Json list_sample_tracks(Api&, const Json&) {
    return guarded([]() -> Json {
        Json out = Json::array();
        std::error_code ec;
        const fs::path dir = resources_root() / "samples";
        std::vector<fs::path> files;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            out.push_back({{"name", f.stem().string()}, {"path", sample_copy(f).string()}});
        return ok_result({{"samples", out}});
    });
}

}  // namespace

void register_sample_methods(MethodTable& t) { t["list_sample_tracks"] = list_sample_tracks; }

}  // namespace lt::app
