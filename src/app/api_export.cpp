// Saving the loaded track in another format through a save dialog.
#include <filesystem>

#include "app/api.h"
#include "app/api_imports.h"
#include "app/desktop.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "core/trackio/trackio.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {
namespace {

// The track last loaded, or "Kein Track geladen.".
fs::path loaded_track() {
    const Json settings = load_settings();
    // On a const Json, operator[] cannot add a key, so the settings must contain this one. A null
    // value is fine and counts as no track.
    const Json& p = settings["last_gpx_path"];
    const std::string path = p.is_string() ? p.get<std::string>() : "";
    std::error_code ec;
    // A remembered track that has since been moved or deleted is treated like none at all.
    if (path.empty() || !fs::exists(path, ec)) throw Error(Msg("track.no_track_loaded"));
    return path;
}

// The chosen target for `ext` ("gpx", ...), with the extension appended
// when the user left it off; empty when the dialog was dismissed.
std::string ask_target(const fs::path& source, const std::string& ext, const std::string& filter) {
    // The suggested name is the track's own with the new extension: "alps.fit" saved as CSV is
    // offered as "alps.csv".
    DialogRequest req;
    req.kind = DialogKind::save;
    req.extensions = {ext};
    req.file_types = {filter};
    req.default_name = source.stem().string() + "." + ext;
    req.default_dir = home_dir().string();
    const std::vector<std::string> chosen = run_dialog(req);
    if (chosen.empty() || chosen.front().empty()) return "";
    std::string path = chosen.front();
    // "alps" becomes "alps.gpx", "alps.GPX" stays, and "alps.txt" becomes "alps.txt.gpx". Only the
    // path is lower-cased for the test, so ext itself must be passed in lower case.
    if (!ends_with(to_lower(path), "." + ext)) path += "." + ext;
    return path;
}

// Has no error text, so a caller can tell a dismissed dialog from a failure. It is returned and
// not thrown, which keeps it out of the error log.
Json cancelled() { return Json{{"ok", false}, {"cancelled", true}}; }

// Runs an export body; failures are logged under `what` and answered with
// their message.
Json logged(const std::string& what, const std::function<Json()>& body) {
    try {
        return body();
    } catch (...) {
        // Reads the exception being handled, so it works only inside this catch block.
        const std::string message = message_of_current();
        logger::get_logger("app")->error("{} fehlgeschlagen: {}", what, message);
        return fail(message);
    }
}

Json export_current_gpx(Api&, const Json&) {
    return logged("export_current_gpx", [] {
        const fs::path source = loaded_track();
        // The source gives the suggested name, this file the contents. It is fetched before the
        // dialog opens, so a failure here shows before the user has picked a target.
        const fs::path gpx = _ensure_gpx(source);
        const std::string target = ask_target(source, "gpx", "GPX (*.gpx)");
        if (target.empty()) return cancelled();
        // The GPX goes out as it is, not rewritten.
        write_file_atomic(target, read_file(gpx));
        logger::get_logger("app")->info("export_current_gpx: {} → {}", gpx.string(), target);
        return ok_result({{"path", target}});
    });
}

Json export_current_csv(Api&, const Json&) {
    return logged("export_current_csv", [] {
        const fs::path source = loaded_track();
        const fs::path gpx = _ensure_gpx(source);
        const std::string target = ask_target(source, "csv", "CSV (*.csv)");
        if (target.empty()) return cancelled();
        // Parsed only once a target is chosen; a dismissed dialog costs no parsing.
        const gpx::ParsedTrack t = gpx::parse_gpx(gpx);
        write_file_atomic(target, trackio::to_csv_string(trackio::export_points(t.points)));
        logger::get_logger("app")->info("export_current_csv: {} → {}", gpx.string(), target);
        return ok_result({{"path", target}});
    });
}

Json export_current(Api&, const Json& args) {
    std::string fmt = to_lower(arg_string(args, 0, "gpx"));
    // An unknown format falls back to GPX instead of failing: "KML" is looked up as "kml", and if
    // the lookup fails the file is written as GPX. The answer's fmt tells the caller which format
    // was used.
    if (fmt.empty() || !trackio::is_supported_export(fmt)) fmt = "gpx";
    return logged("export_current[" + fmt + "]", [&] {
        const fs::path source = loaded_track();
        const fs::path gpx = _ensure_gpx(source);
        std::string upper = fmt;
        // toupper is undefined for negative values, which a plain char can hold; hence the cast to
        // unsigned char.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string target = ask_target(source, fmt, upper + " (*." + fmt + ")");
        if (target.empty()) return cancelled();
        const gpx::ParsedTrack t = gpx::parse_gpx(gpx);
        const std::string name = t.stats.name ? *t.stats.name : source.stem().string();
        // GPX goes this way too, so here it is written anew from the parsed points, whereas
        // export_current_gpx copies the file's bytes.
        const auto [bytes, mime] = trackio::export_payload(trackio::export_points(t.points), fmt, name);
        write_file_atomic(target, bytes);
        logger::get_logger("app")->info("export_current[{}]: {} → {}", fmt, gpx.string(), target);
        return ok_result({{"path", target}, {"fmt", fmt}});
    });
}

// The loaded track in `fmt` as a file in the support folder's `_exports`,
// for a studio in a browser, which has no save dialog: the page hands the
// file on as a download.
Json export_current_file(Api&, const Json& args) {
    std::string fmt = to_lower(arg_string(args, 0, "gpx"));
    if (fmt.empty() || !trackio::is_supported_export(fmt)) fmt = "gpx";
    return logged("export_current_file[" + fmt + "]", [&] {
        const fs::path source = loaded_track();
        const fs::path gpx = _ensure_gpx(source);
        // The name depends only on track and format, so exporting the same track again replaces
        // the earlier file: "alps.fit" as CSV is "alps.csv" each time.
        const fs::path target = app_paths().app_support / "_exports" / (source.stem().string() + "." + fmt);
        fs::create_directories(target.parent_path());
        // GPX is passed on byte for byte, as in export_current_gpx; the other formats are built
        // from the parsed points.
        if (fmt == "gpx") {
            write_file_atomic(target, read_file(gpx));
        } else {
            const gpx::ParsedTrack t = gpx::parse_gpx(gpx);
            const std::string name = t.stats.name ? *t.stats.name : source.stem().string();
            const auto [bytes, mime] = trackio::export_payload(trackio::export_points(t.points), fmt, name);
            write_file_atomic(target, bytes);
        }
        logger::get_logger("app")->info("export_current_file[{}]: {} → {}", fmt, gpx.string(), target.string());
        return ok_result({{"path", target.string()}, {"fmt", fmt}});
    });
}

}  // namespace

void register_export_methods(MethodTable& t) {
    t["export_current_file"] = export_current_file;
    t["export_current_gpx"] = export_current_gpx;
    t["export_current_csv"] = export_current_csv;
    t["export_current"] = export_current;
}

}  // namespace lt::app
