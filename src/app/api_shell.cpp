// Dialogs, drops and shell actions: native file dialogs, the files dropped
// on the window, small file-system queries, and handing files and folders to
// the desktop.
#include "app/api.h"
#include "app/jobs.h"
#include "app/desktop.h"
#include "app/drops.h"
#include "app/file_dialogs.h"
#include "app/open_files.h"
#include "app/opener.h"
#include "app/paths.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// Shared answer of the two drop-saving methods, so binary and text drops report the stored path
// and size in the same form.
Json saved_result(const DropSaved& s) { return ok_result(Json{{"path", s.path.string()}, {"size", s.size}}); }

// Catches by itself instead of through guarded, because its failure answer also carries an empty
// "paths" object; a caller can read "paths" whether or not the call succeeded. "count" is the
// number of entries taken, and it is present only on success.
Json consume_drop_paths(Api&, const Json&) {
    try {
        std::vector<DropEntry> entries = take_drop_entries();
        return ok_result(Json{{"paths", drop_paths(entries)}, {"count", entries.size()}});
    } catch (...) {
        // message_of_current takes no argument, so it has to be called inside the handler, while
        // the exception is still the current one.
        std::string msg = message_of_current();
        logger::get_logger("app")->warn("consume_drop_paths fehlgeschlagen: {}", msg);
        return Json{{"ok", false}, {"error", msg}, {"paths", Json::object()}};
    }
}

// The files the window was started with or handed by later starts.
Json consume_open_paths(Api&, const Json&) {
    return guarded([] { return ok_result(open_request_json(take_open_request())); });
}

// An empty or missing path is answered with "exists": false and not as an error. In that answer
// "is_file" and "is_dir" are absent, not false.
Json path_exists(Api&, const Json& args) {
    return guarded([&] {
        std::string path = arg_string(args, 0);
        if (path.empty()) return ok_result(Json{{"exists", false}});
        std::error_code ec;
        // One status query feeds all three answers, so they describe the same moment. It follows
        // symbolic links: a link whose target is gone counts as not existing. The error_code form
        // reports trouble without throwing.
        fs::file_status st = fs::status(path, ec);
        bool exists = fs::exists(st);
        return ok_result(Json{{"exists", exists},
                              {"is_file", exists && fs::is_regular_file(st)},
                              {"is_dir", exists && fs::is_directory(st)}});
    });
}

// Takes files and folders alike, since only existence is checked. The answer repeats the path as
// it was given, while the desktop gets the absolute form.
Json open_path(Api&, const Json& args) {
    return guarded([&] {
        std::string path = arg_string(args, 0);
        std::error_code ec;
        if (path.empty() || !fs::exists(path, ec)) return fail(Msg("frame.file_not_found", {{"path", path}}));
        // Absolute, so the argument can never read as an option of the opener.
        open_with_desktop(fs::absolute(path).string());
        return ok_result(Json{{"path", path}});
    });
}

// Tries the places in order and opens the first that holds the guide; the answer names the one
// used.
Json open_user_guide(Api&, const Json&) {
    return guarded([&] {
        // The resource folder comes first, the folder beside the program second. The failure text
        // below indexes both entries, so it must change along with this list.
        const std::vector<fs::path> candidates = {app_paths().docs_dir / "USER_GUIDE.html",
                                                  executable_dir() / "docs" / "USER_GUIDE.html"};
        for (const auto& guide : candidates) {
            std::error_code ec;
            // Asks for a regular file, so a folder that happens to have this name is passed over
            // and the next place is tried.
            if (!fs::is_regular_file(guide, ec)) continue;
            open_with_desktop(fs::absolute(guide).string());
            logger::get_logger("app")->info("open_user_guide: {}", guide.string());
            return ok_result(Json{{"path", guide.string()}});
        }
        return fail("USER_GUIDE.html nicht gefunden (gesucht in " + candidates[0].parent_path().string() + " und " +
                    candidates[1].parent_path().string() +
                    "). Die Anleitung wird mit den Ressourcen ausgeliefert: resources/docs/USER_GUIDE.html "
                    "gehört beim Installieren nach resources/docs neben das Programm.");
    });
}

}  // namespace

// Fills the bridge table with this group's methods. Each entry gets its arguments as a JSON list
// by position, so the order of the indexes below is the contract with the interface.
void register_shell_methods(MethodTable& t) {
    // The two dialog methods answer plain values and let failures through.
    t["pick_file"] = [](Api&, const Json& args) -> Json {
        // Missing arguments fall back to "open", an empty list and false. The third goes through
        // truthy, so it need not be a JSON boolean.
        return pick_file(arg_string(args, 0, "open"), arg(args, 1, Json::array()), truthy(arg(args, 2, false)));
    };
    t["pick_save_path"] = [](Api&, const Json& args) -> Json {
        return pick_save_path(arg_string(args, 0), arg_string(args, 1), arg(args, 2, Json::array()));
    };
    t["consume_drop_paths"] = consume_drop_paths;
    t["consume_open_paths"] = consume_open_paths;
    t["drop_session_start"] = [](Api&, const Json&) -> Json {
        return guarded(
            [&] {
                // The folder is created before the id is handed out, so a caller that has the id
                // also has an existing folder. create_directories also makes missing parents and
                // accepts a folder that is already there.
                std::string id = new_drop_session_id();
                fs::path dir = drop_session_dir(app_paths().drops_dir, id);
                fs::create_directories(dir);
                return ok_result(Json{{"session_id", id}, {"dir", fs::absolute(dir).string()}});
            },
            true);
    };
    t["drop_save_file"] = [](Api&, const Json& args) -> Json {
        return guarded(
            [&] {
                // The bridge carries JSON, so binary content arrives as base64 text in the third
                // argument and is decoded before it is stored.
                return saved_result(drop_save_bytes(app_paths().drops_dir, arg_string(args, 0), arg_string(args, 1),
                                                    base64_decode(arg_string(args, 2))));
            },
            true);
    };
    t["drop_save_text_file"] = [](Api&, const Json& args) -> Json {
        return guarded(
            [&] {
                // Same argument order as drop_save_file, but the third argument is the text itself
                // and is not decoded.
                return saved_result(drop_save_text(app_paths().drops_dir, arg_string(args, 0), arg_string(args, 1),
                                                   arg_string(args, 2)));
            },
            true);
    };
    t["path_exists"] = path_exists;
    t["reveal_in_finder"] = [](Api&, const Json& args) -> Json {
        return guarded([&] {
            std::string path = arg_string(args, 0);
            // Only an empty path is refused here; whether it exists is not checked, unlike in
            // open_path.
            if (path.empty()) return fail(Msg("frame.no_path_given"));
            reveal_in_file_manager(path);
            return ok_result();
        });
    };
    t["open_path"] = open_path;
    t["open_user_guide"] = open_user_guide;
}

}  // namespace lt::app
