/*
 * Opens the program's window and ties it to the Api. run_window() claims the single instance,
 * prepares the page, builds the options with main_window_options() and runs the window until it
 * closes. Page calls go through answer_page_call(), which admits the names from page_methods() and
 * answers failures as JSON. The geometry read at the start fills in on closing for what the window
 * doesn't report. Closing saves it, stops the workers and arms the forced exit. Handlers hold
 * references to the Api and the window, so the order of set-up and teardown matters.
 */
#include "app/main_window.h"

#include "base/message_json.h"

#include <iostream>

#include "app/file_dialogs.h"
#include "app/file_dialogs_internal.h"
#include "app/startup.h"
#include "app/startup_internal.h"
#include "app/jobs.h"
#include "app/menus.h"
#include "app/open_files.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/shutdown.h"
#include "core/i18n/i18n.h"
#include "core/pages/page_protocol.h"
#include "base/logger.h"
#include "base/json.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/window/instance.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// Time given to start_forced_exit() at the end of the closing handler, after the workers were told
// to stop and the shutdown steps have run.
constexpr std::chrono::milliseconds FORCED_EXIT_DELAY{800};

bool has_control_character(const std::string& s) {
    // Read as unsigned char because the bytes of a UTF-8 umlaut are 0x80 and above; as signed
    // values they would be negative and count as control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The shell patterns of one filter text "Name (*.a;*.b)", the extensions
// read as the bridge reads them; a text of "*.*" or "*" alone allows every
// file.
std::vector<std::string> filter_patterns(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& ext : _parse_extensions(Json::array({text})))
        if (ext.find_first_of("*?[]/") == std::string::npos) out.push_back(platform::caseless_pattern("*." + ext));
    // Reached when no usable extension was found. "Alle (*.*)" gives "*" here; a text without a
    // closed pair of parentheses gives an empty list, and the caller then drops the filter.
    if (out.empty()) {
        size_t open = text.find('(');
        size_t close = open == std::string::npos ? open : text.find(')', open);
        std::string inside = close == std::string::npos ? std::string() : trim(text.substr(open + 1, close - open - 1));
        if (inside == "*" || inside == "*.*") out.push_back("*");
    }
    return out;
}

std::string text_of(const Json& strings, const char* key, const std::string& fallback) {
    // A missing, empty or non-text entry gives the fallback, so an empty strings object still
    // yields complete German texts. The first "{app}" is then replaced, in the fallback too.
    auto it = strings.find(key);
    std::string v = it != strings.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (v.empty()) v = fallback;
    if (size_t at = v.find("{app}"); at != std::string::npos) v.replace(at, 5, app_name_current());
    return v;
}

// The strings of the language the settings choose.
Json language_strings(const Json& settings) {
    // The const operator[] must not be used for a key that isn't there, hence the contains() test.
    // The reference keeps the temporary result of the choice alive until the function ends.
    const Json& lang = settings.contains("language") ? settings["language"] : Json();
    std::string code = lang.is_string() ? lang.get<std::string>() : std::string();
    return i18n::get_strings(i18n::resolve(code.empty() ? "auto" : code));
}

}  // namespace

// --- geometry ---

StartGeometry read_start_geometry(const Json& settings) {
    StartGeometry g;
    auto it = settings.find("window");
    if (it == settings.end() || !it->is_object()) return g;
    auto value = [&](const char* key) {
        long long v = request_int(*it, key, -1);
        // -1 stands for not set. Values outside -1 to 100000 become -1 as well, which also keeps
        // the cast to int in range.
        return v < -1 || v > 100000 ? -1 : static_cast<int>(v);
    };
    g.width = value("width");
    g.height = value("height");
    g.x = value("x");
    g.y = value("y");
    return g;
}

platform::WindowGeometry opening_geometry(const StartGeometry& start, bool* maximized) {
    platform::WindowGeometry g;
    if (start.remembered()) {
        g.width = start.width;
        g.height = start.height;
        // The position counts only when both coordinates are known; otherwise g keeps its default
        // position and only the size is restored.
        if (start.x >= 0 && start.y >= 0) {
            g.x = start.x;
            g.y = start.y;
        }
        if (maximized) *maximized = false;
    } else {
        g.width = DEFAULT_WINDOW_WIDTH;
        g.height = DEFAULT_WINDOW_HEIGHT;
        if (maximized) *maximized = true;
    }
    return g;
}

std::optional<platform::WindowGeometry> geometry_to_save(const platform::WindowGeometry& reported,
                                                         const StartGeometry& start) {
    platform::WindowGeometry g;
    g.width = reported.width > 0 ? reported.width : start.width;
    g.height = reported.height > 0 ? reported.height : start.height;
    // Both coordinates come from the same source: a report of (-5, 40) is taken whole, and (-1,
    // -1) keeps the whole position from the start. The size is settled separately for width and
    // height.
    g.x = reported.x >= 0 || reported.y >= 0 ? reported.x : start.x;
    g.y = reported.x >= 0 || reported.y >= 0 ? reported.y : start.y;
    // A size this small isn't stored, and the caller then leaves the saved geometry untouched.
    if (g.width < 200 || g.height < 200) return std::nullopt;
    return g;
}

// --- bridge ---

std::set<std::string> page_methods() {
    std::set<std::string> out;
    // Names with a leading underscore and set_window stay callable inside the program but are not
    // offered to the page.
    for (const auto& [name, handler] : Api::methods())
        if (!name.empty() && name[0] != '_' && name != "set_window") out.insert(name);
    return out;
}

std::string answer_page_call(Api& api, const std::set<std::string>& allowed, const std::string& method,
                             const std::string& args_json) {
    Json result;
    try {
        // The name is checked before the arguments are parsed, so a refused call does no further
        // work.
        if (!allowed.count(method)) throw UnknownMethod(Msg("frame.unknown_method", {{"method", method}}));
        result = api.call(method, parse_json_within(args_json));
    } catch (...) {
        // The page gets each failure of the call as an ordinary answer, with the message id added
        // while the exception is still the current one.
        result = fail(message_of_current());
        add_message_id_of_current(result);
    }
    // This line is outside the try block. With the replace handler, invalid UTF-8 in a result,
    // such as a file name, doesn't throw here.
    return result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- dialogs and drops ---

platform::FileDialog file_dialog_for(const DialogRequest& request, const Json& strings) {
    platform::FileDialog d;
    switch (request.kind) {
        case DialogKind::open:
            d.kind = platform::FileDialog::Kind::open;
            d.title = request.multiple ? text_of(strings, "dialog.open_files", "Dateien öffnen")
                                       : text_of(strings, "dialog.open_file", "Datei öffnen");
            break;
        case DialogKind::folder:
            d.kind = platform::FileDialog::Kind::folder;
            d.title = text_of(strings, "dialog.choose_folder", "Ordner auswählen");
            break;
        case DialogKind::save:
            d.kind = platform::FileDialog::Kind::save;
            d.title = text_of(strings, "dialog.save_as", "Speichern unter");
            break;
    }
    d.multiple = request.multiple;
    d.current_name = request.default_name;
    d.current_folder = request.default_dir;
    for (const std::string& text : request.file_types) {
        std::vector<std::string> patterns = filter_patterns(text);
        if (patterns.empty()) continue;
        // The one filter the program names itself ("Bilder (...)" for sign
        // images) speaks the interface language; the page names its own.
        std::string shown = text;
        // "Bilder" is six bytes long, so substr(6) keeps the rest from the space on: with "Images"
        // as the translation, "Bilder (*.png)" becomes "Images (*.png)".
        if (shown.rfind("Bilder (", 0) == 0) shown = text_of(strings, "dialog.images", "Bilder") + shown.substr(6);
        d.filters.push_back(platform::FileFilter{shown, patterns});
    }
    // The plain extensions are used only when no filter text was left over from the loop above.
    if (d.filters.empty() && !request.extensions.empty()) {
        platform::FileFilter f;
        for (const std::string& ext : request.extensions) {
            if (ext.empty() || ext.find_first_of("*?[]/") != std::string::npos) continue;
            f.patterns.push_back(platform::caseless_pattern("*." + ext));
            // Builds the visible list while the patterns go in beside it: png and jpg give
            // "*.png;*.jpg", which ends up as "Dateien (*.png;*.jpg)". The name shows the plain
            // extension, the pattern matches either case.
            f.name += (f.name.empty() ? "*." : ";*.") + ext;
        }
        f.name = text_of(strings, "dialog.files", "Dateien") + " (" + f.name + ")";
        if (!f.patterns.empty()) d.filters.push_back(f);
    }
    return d;
}

std::vector<DropEntry> acceptable_drop_entries(const std::vector<platform::DroppedFile>& files) {
    std::vector<DropEntry> out;
    for (const auto& f : files) {
        // Refused entries are skipped one by one, so the other files of the same drop still come
        // through. The log line leaves out the name, which could otherwise break up the log with
        // its control characters.
        if (f.path.empty() || has_control_character(f.name) || has_control_character(f.path)) {
            logger::get_logger("app")->warn("Drop: Datei mit Steuerzeichen im Namen abgelehnt");
            continue;
        }
        out.push_back(DropEntry{f.name, f.path});
    }
    return out;
}

void install_dialogs(platform::Window& window) {
    // The dialogs speak the interface language of the start, as the menus do.
    Json strings = Json::object();
    // Failing settings or strings must not keep the dialogs from working: strings stays an empty
    // object and text_of() uses its German fallbacks.
    try {
        strings = language_strings(load_settings());
    } catch (...) {
    }
    // The runner keeps a reference to the window, so uninstall_dialogs() has to run before the
    // window is destroyed. The strings are copied into it.
    set_dialog_runner([&window, strings](const DialogRequest& request) {
        return window.run_file_dialog(file_dialog_for(request, strings));
    });
}

void uninstall_dialogs() { set_dialog_runner({}); }

// --- the window ---

platform::WindowOptions main_window_options(Api& api, const fs::path& page, const Json& settings) {
    auto log = logger::get_logger("app");
    platform::WindowOptions o;
    o.title = app_name_current();
    o.page_uri = file_url(page);
    o.bridge_object = BRIDGE_OBJECT;
    std::set<std::string> allowed = page_methods();
    o.methods.assign(allowed.begin(), allowed.end());
    // The handler checks against its own copy of the same set that was given to the window as its
    // methods. It holds api by reference, so api must outlive the window.
    o.handler = [&api, allowed](const std::string& method, const std::string& args) {
        return answer_page_call(api, allowed, method, args);
    };
    // Sets o.maximized too, through the pointer: true without a remembered geometry, false with
    // one.
    o.geometry = opening_geometry(read_start_geometry(settings), &o.maximized);
    o.min_width = 1100;
    o.min_height = 720;
    o.background = "#0e1116";
    auto debug = env("LUMOTREK_DEBUG");
    o.inspector = debug && *debug == "1";
    o.close_on_signals = true;
    // The page names the open track in its title ("mountain_loop — Lumotrek
    // Studio"); the window shows it.
    o.title_from_page = true;
    o.icon_name = DESKTOP_NAME;
    o.icon_file = (app_paths().ui_dir / "frame" / "lumotrek.svg").string();
    Json strings = Json::object();
    try {
        strings = language_strings(settings);
    } catch (...) {
        log->warn("Texte der Sprache fehlen: {}", message_of_current());
    }
    // Has its own try block, so that failing menus cost only the menus and the window still opens.
    try {
        o.menus = build_menus(strings);
    } catch (...) {
        log->warn("Menüs konnten nicht erstellt werden: {}", message_of_current());
        o.menus.clear();
    }
    // The jobs are looked at when the user closes the window, not when the options are built.
    o.close_question = [&api, strings] {
        const bool rendering = api.render_job.running() || api.tourmap_job.running() || api.height_job.running();
        return close_question(rendering, api.geotagger.write_job().running(), strings);
    };
    // exchange() returns the previous value, so a later load of the page doesn't log the line
    // again.
    o.on_loaded = [&api, log] {
        // The shell records dropped files' paths from its first page on.
        if (!api.native_drop_ready.exchange(true)) log->info("Native Drop-Erfassung aktiv");
    };
    o.on_drop = [log](const std::vector<platform::DroppedFile>& files) {
        std::vector<DropEntry> entries = acceptable_drop_entries(files);
        // Logged before the move below, which leaves entries without a dependable size.
        log->info("Drop: {} Datei(en) erfasst", entries.size());
        record_drop(std::move(entries));
    };
    return o;
}

std::optional<platform::CloseQuestion> close_question(bool rendering, bool writing, const Json& strings) {
    // No question means the window may close at once.
    if (!rendering && !writing) return std::nullopt;
    platform::CloseQuestion q;
    q.title = text_of(strings, "quit.title", "{app} beenden?");
    // The render text takes the first place; when photos are being written as well, their text
    // follows after a blank line.
    q.text = rendering ? text_of(strings, "quit.render", "Ein Render läuft noch. Beenden bricht ihn ab.")
                       : text_of(strings, "quit.write",
                                 "Es werden noch Fotos geschrieben. Beenden hält nach der aktuellen Datei an; die "
                                 "übrigen Fotos bleiben, wie sie sind.");
    if (rendering && writing) q.text += "\n\n" + text_of(strings, "quit.write", "");
    q.quit = text_of(strings, "quit.quit", "_Beenden");
    q.cancel = text_of(strings, "quit.cancel", "_Weiterarbeiten");
    return q;
}

void on_main_window_closing(Api& api, const platform::Window& window, const StartGeometry& start) {
    auto log = logger::get_logger("app");
    try {
        log->info("Window closing → stoppe Background-Worker");
        // The inner try block keeps a failed save of the geometry from skipping the stop of the
        // workers below.
        try {
            if (auto g = geometry_to_save(window.geometry(), start)) {
                update_settings([&](Json& doc) {
                    // A missing or wrongly typed "window" entry is replaced by an object first; in
                    // an existing one only these four members change.
                    if (!doc["window"].is_object()) doc["window"] = Json::object();
                    doc["window"]["width"] = g->width;
                    doc["window"]["height"] = g->height;
                    doc["window"]["x"] = g->x;
                    doc["window"]["y"] = g->y;
                });
                log->info("Fenster-Geometrie gespeichert: {}×{} @ ({},{})", g->width, g->height, g->x, g->y);
            }
        } catch (...) {
            log->warn("Fenster-Geometrie konnte nicht gespeichert werden: {}", message_of_current());
        }
        stop_background_workers(api);
        run_shutdown_steps();
    } catch (...) {
        // Logging can throw as well, and nothing may escape before the forced exit below is armed.
        try {
            log->error("_on_closing: {}", message_of_current());
        } catch (...) {
        }
    }
    start_forced_exit(FORCED_EXIT_DELAY);
}

int run_window(Api& api, const std::vector<std::string>& open_paths) {
    auto log = logger::get_logger("app");
    std::string reason;
    platform::set_program_name(DESKTOP_NAME);
    if (!platform::init_gui(&reason)) {
        log->error("Fenster kann nicht geöffnet werden: {}", reason);
        std::cerr << "lumotrek: Fenster kann nicht geöffnet werden: " << reason << "\n"
                  << "Without a display use `lumotrek call METHOD [ARG ...]` or a job command (see --help).\n";
        return 1;
    }
    // One window per session: a start while one is open hands its files to
    // it. What later starts hand over waits for the page like the files of
    // this start, and the page is told to look.
    platform::Window* shown = nullptr;
    platform::SingleInstance instance(APP_ID);
    // The handler looks at shown through a reference, because it is installed before the window
    // exists. While shown is null, the paths simply wait in the queue.
    instance.on_handover([&shown, log](const std::vector<std::string>& paths) {
        log->info("Weiterer Start: {} Datei(en) übernommen", paths.size());
        if (!paths.empty()) queue_open_paths(paths);
        if (!shown) return;
        if (!paths.empty()) shown->evaluate(page_call_script(std::string(pages::studio::OPEN_REQUESTED)));
        shown->present();
    });
    std::string detail;
    const platform::SingleInstance::Role role = instance.claim(open_paths, &detail);
    log->info("Fenster: {}", detail);
    // Here the running instance has received the paths through claim(), so this process ends
    // without queueing them or making a page.
    if (role == platform::SingleInstance::Role::handed_over) return 0;
    queue_open_paths(open_paths);

    const AppPaths& paths = app_paths();
    fs::path page;
    try {
        // The prepared page is a file of this run; it is removed again after the window has
        // closed.
        page = _prepare_html_with_cache_busting(paths.ui_dir, paths.modules_dir);
    } catch (...) {
        std::string message = message_of_current();
        log->error("Start abgebrochen: {}", message);
        std::cerr << "lumotrek: " << message << "\n";
        return 1;
    }
    Json settings = load_settings();
    StartGeometry start = read_start_geometry(settings);
    {
        platform::WindowOptions options = main_window_options(api, page, settings);
        // The window doesn't exist yet when this handler is made, so it reaches it through shown,
        // which is set before run() is called. start is copied into the handler.
        options.on_closing = [&api, &shown, start] { on_main_window_closing(api, *shown, start); };
        platform::Window window(std::move(options));
        shown = &window;
        api.window = &window;
        install_dialogs(window);
        window.run();
        // The dialog runner, api.window and shown are cleared while the window still exists, so
        // none of them points to a destroyed window once the block ends.
        uninstall_dialogs();
        api.window = nullptr;
        shown = nullptr;
        std::error_code ec;
        fs::remove(page, ec);
        // The closing handler runs these steps too, so they have to stand a second call.
        run_shutdown_steps();
        // Leaving the block waits for bridge calls still running; the
        // forced exit bounds that wait.
    }
    wait_for_forced_exit();
    return 0;
}

}  // namespace lt::app
