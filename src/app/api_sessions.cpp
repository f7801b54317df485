// Sessions and projects of a track, and the user's own defaults. Every
// method is one complete load-change-save cycle on sessions.json (or
// settings.json) under the store's locks; nothing is held between calls.
#include <filesystem>
#include <functional>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/logger.h"
#include "core/sessions/sessions.h"
#include "base/json_store.h"
#include "base/leftovers.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {
namespace {

// A refusal of a project operation; nothing is saved.
LT_DECLARE_ERROR(SessionError);

// Only save_user_defaults walks this list: a section not named here is never stored as a user
// default. Its order is also the order of the `modules` list in that method's answer.
const char* const kFactorySections[] = {"window", "render", "animator", "geotagger", "tourmap", "heightanim"};

// Settings that belong to one track and never become the user's defaults.
bool excluded_default(const std::string& section, const std::string& key) {
    // Asked for each key while defaults are collected. A new setting that is tied to one track has
    // to be added here, otherwise saving defaults would carry it into every project created later.
    if (section == "animator")
        return key == "last_save_dir" || key == "timeline_events" || key == "render_start_anchor" ||
               key == "render_end_anchor" || key == "timeline_anchor_v";
    if (section == "geotagger") return key == "last_photos_dir" || key == "last_photos_paths";
    return false;
}

// The factory settings with the user's own defaults merged over them, the
// source of every new project.
Json project_defaults() {
    // Works on a copy of the factory settings. The merge is one level deep: a user value replaces
    // the factory value of its key completely, nested objects included. Sections the factory
    // doesn't know are skipped, but an unknown key inside a known section is taken over.
    Json d = DEFAULT_SETTINGS();
    const Json settings = load_settings();
    auto ud = settings.find("user_defaults");
    if (ud == settings.end() || !ud->is_object()) return d;
    for (const auto& [section, values] : ud->items()) {
        auto target = d.find(section);
        if (target == d.end() || !target->is_object() || !values.is_object()) continue;
        for (const auto& [k, v] : values.items()) (*target)[k] = v;
    }
    return d;
}

// settings.json as stored (an absent file counts as empty). A damaged file
// fails with the parser's message, so that nothing overwrites it.
Json stored_settings() {
    const fs::path file = app_paths().settings_file;
    std::error_code ec;
    if (!fs::exists(file, ec)) return Json::object();
    Json doc = Json::parse(read_file(file));
    if (!doc.is_object()) throw Error(Msg("frame.settings_not_object"));
    return doc;
}

// One change of settings.json as stored, under the settings locks. The
// factory defaults are not written into the file: a value the user never
// set keeps following the defaults of later versions.
void change_stored_settings(const std::function<void(Json&)>& change) {
    update_json_store(app_paths().settings_file, stored_settings, change);
}

// Leaves the projects out; open_for_track sends those beside it through list_projects. Members the
// session lacks become null, so the interface finds all four keys.
Json summary(const Json& session) {
    return Json{{"track_hash", session.value("track_hash", Json())},
                {"name", session.value("name", Json())},
                {"stats", session.value("stats", Json())},
                {"gpx_snapshot_path", session.value("gpx_snapshot_path", Json())}};
}

// One read-modify-write of sessions.json; `change` gets the session of the
// hash ("Session nicht gefunden" when there is none).
void change_session(const std::string& hash, const std::function<void(Json& session)>& change) {
    const fs::path file = app_paths().sessions_file;
    update_json_store(file, [&] { return sessions::load_sessions_for_update(file); },
                      [&](Json& doc) {
                          Json& all = doc["sessions"];
                          // The hash is tested with contains first because operator[] on a mutable
                          // Json would insert a null session under an unknown hash. Throwing here,
                          // or from `change`, ends the update before the changed document is
                          // saved.
                          if (hash.empty() || !all.contains(hash) || !all[hash].is_object())
                              throw SessionError(Msg("frame.session_not_found"));
                          change(all[hash]);
                      });
}

// Returns a reference into the session, so the lookup copies nothing. It holds only while the
// projects object is left unaltered; set_active looks the project up again after its change
// instead of keeping the first reference.
Json& existing_project(Json& session, const std::string& id) {
    auto projects = session.find("projects");
    if (projects == session.end() || !projects->is_object() || !projects->contains(id) || !(*projects)[id].is_object())
        throw SessionError(Msg("frame.project_not_found"));
    return (*projects)[id];
}

std::string project_name(const Json& p) { return p.is_object() ? p.value("name", std::string("?")) : "?"; }

// Runs a session method: its failures become {ok: false, error}.
Json answer(const std::function<Json()>& body) {
    // Failures are turned into an answer but not logged here, unlike in open_for_track, which has
    // its own handler. The log lines of the methods come after the store update, so they appear
    // only for changes that went through.
    try {
        return body();
    } catch (const SessionError& e) {
        return fail(e.what());
    } catch (...) {
        return fail(message_of_current());
    }
}

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

// Entry point for a track: finds or creates its session and returns the `track_hash` that the
// other session methods expect as their first argument. Arguments are the coordinates and,
// optionally, the path of the GPX file.
Json open_for_track(Api&, const Json& args) {
    try {
        const Json coords = arg(args, 0, Json::array());
        const std::string gpx_path = arg_string(args, 1);
        if (!coords.is_array() || coords.size() < 2) return fail(Msg("frame.track_too_short_for_session"));
        // The hash is computed from the coordinates alone, so the same track opened from another
        // path leads to the same session.
        const std::string hash = sessions::compute_track_hash(coords);
        // Read before the update starts, so settings are not loaded while the sessions store is
        // being changed.
        const Json defaults = project_defaults();
        const fs::path file = app_paths().sessions_file;
        // Snapshot copies of opens that were killed mid-copy.
        if (!gpx_path.empty())
            remove_leftovers(app_paths().sessions_gpx_dir, [](const std::string& name) { return unique_temp_owner(name); });
        // Filled inside the callback because `session` and `active` point into `doc`, which
        // belongs to the update. The answer is a copy that outlives it. If the update throws, the
        // catch below answers and this value is dropped.
        Json result;
        update_json_store(file, [&] { return sessions::load_sessions_for_update(file); }, [&](Json& doc) {
            auto [session, active] = sessions::get_or_create_session(
                doc, hash, coords, gpx_path.empty() ? std::nullopt : std::optional<fs::path>(gpx_path),
                app_paths().sessions_gpx_dir, defaults);
            result = ok_result({{"track_hash", hash},
                                {"session", summary(*session)},
                                {"active_project", *active},
                                {"projects", sessions::list_projects(*session)}});
        });
        log()->info("session_open_for_track: {} '{}' → Projekt '{}'", hash,
                    result["session"].value("name", std::string()), project_name(result["active_project"]));
        return result;
    } catch (...) {
        log()->error("session_open_for_track failed\n{}", trace_of_current());
        return fail(message_of_current());
    }
}

// Read only: it uses load_sessions and no store update, so asking for the list never rewrites the
// file. With nothing to undo, an unknown hash can be answered directly instead of by a throw.
Json list_projects(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0);
        Json doc = sessions::load_sessions(app_paths().sessions_file);
        Json& all = doc["sessions"];
        if (hash.empty() || !all.contains(hash) || !all[hash].is_object()) return fail(Msg("frame.session_not_found"));
        return ok_result({{"projects", sessions::list_projects(all[hash])},
                          {"active_project_id", all[hash].value("active_project_id", Json())}});
    });
}

Json set_active(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0), id = arg_string(args, 1);
        Json result;
        change_session(hash, [&](Json& s) {
            // Called for its throw: an unknown id is refused before set_active_project touches the
            // session. The second call below then reads the project as it is after the change.
            existing_project(s, id);
            sessions::set_active_project(s, id);
            result = ok_result({{"active_project", existing_project(s, id)}, {"projects", sessions::list_projects(s)}});
        });
        log()->info("session_set_active_project: {} → {} '{}'", hash, id, project_name(result["active_project"]));
        return result;
    });
}

Json create(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0);
        std::string name = arg_string(args, 1);
        if (name.empty()) name = sessions::DEFAULT_PROJECT_NAME;
        const std::string copy_from = arg_string(args, 2);
        // Loaded outside the update, as in open_for_track. An empty `copy_from` is passed as
        // nullopt, which tells create_project that no project is to be copied.
        const Json defaults = project_defaults();
        Json result;
        change_session(hash, [&](Json& s) {
            const Json created = sessions::create_project(
                s, name, defaults, copy_from.empty() ? std::nullopt : std::optional<std::string>(copy_from));
            // The new project is returned in full as the active one, so the interface can switch
            // to it without another call; the list is taken after the creation and therefore
            // includes it.
            result = ok_result({{"active_project", created}, {"projects", sessions::list_projects(s)}});
        });
        log()->info("session_create_project: {} '{}' ({}){}", hash, name,
                    result["active_project"].value("id", std::string()),
                    copy_from.empty() ? std::string() : " als Kopie von " + copy_from);
        return result;
    });
}

Json rename(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0), id = arg_string(args, 1);
        std::string name = arg_string(args, 2);
        // An empty name becomes the same "?" that project_name shows for a project without one.
        if (name.empty()) name = "?";
        Json result;
        change_session(hash, [&](Json& s) {
            // rename_project reports an unknown id by returning false. It has to become a throw
            // inside the callback, since a normal return would let the update go on to save.
            if (!sessions::rename_project(s, id, name)) throw SessionError(Msg("frame.project_not_found"));
            result = ok_result({{"projects", sessions::list_projects(s)}});
        });
        return result;
    });
}

Json remove(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0), id = arg_string(args, 1);
        const Json defaults = project_defaults();
        Json result;
        change_session(hash, [&](Json& s) {
            // The id is not checked here but left to delete_project. Its return value is the
            // project that is active after the deletion, which the interface needs when the
            // deleted one was open.
            const Json active = sessions::delete_project(s, id, defaults);
            result = ok_result({{"active_project", active}, {"projects", sessions::list_projects(s)}});
        });
        log()->info("session_delete_project: {} {} → aktiv '{}'", hash, id, project_name(result["active_project"]));
        return result;
    });
}

// A patch from the interface, within the store's limits.
Json checked_patch(const Json& patch) {
    // Callers run this before change_session, so a refused patch never starts an update. The
    // object check also matters to update_settings_method, whose erase by key throws on other JSON
    // types. A missing patch arrives as {} and passes.
    if (!patch.is_object()) throw SessionError(Msg("frame.project_patch_not_object"));
    if (auto fault = patch_limit_fault(patch)) throw SessionError(Msg("frame.project_patch_fault", {{"fault", *fault}}));
    return patch;
}

Json update_settings_method(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0), id = arg_string(args, 1), module = arg_string(args, 2);
        Json patch = checked_patch(arg(args, 3, Json::object()));
        // The geotagger's photo selection never goes into a project.
        if (module == "geotagger")
            for (const char* key : {"photos", "photo_paths", "loaded_photos"}) patch.erase(key);
        change_session(hash, [&](Json& s) {
            // An empty module becomes nullopt, which addresses the root of the project, the same
            // call that update_root makes.
            if (!sessions::update_project_settings(s, id, module.empty() ? std::nullopt : std::optional<std::string>(module),
                                                   patch))
                throw SessionError(Msg("frame.project_not_found"));
        });
        return ok_result();
    });
}

Json update_root(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0), id = arg_string(args, 1);
        const Json patch = checked_patch(arg(args, 2, Json::object()));
        change_session(hash, [&](Json& s) {
            if (!sessions::update_project_settings(s, id, std::nullopt, patch)) throw SessionError(Msg("frame.project_not_found"));
        });
        return ok_result();
    });
}

// Takes the values from the given project or, when hash or id is empty or unknown or the project
// is empty, from the current settings. The fallback is silent: the caller gets the same kind of
// answer either way.
Json save_user_defaults(Api&, const Json& args) {
    return answer([&] {
        const std::string hash = arg_string(args, 0), id = arg_string(args, 1);
        Json source = Json::object();
        if (!hash.empty() && !id.empty()) {
            Json doc = sessions::load_sessions(app_paths().sessions_file);
            // Const access with operator[] to a missing key is undefined, so each lookup is
            // preceded by contains. `projects` binds to the temporary that value() returns; the
            // const reference keeps it alive to the end of the block.
            const Json& all = doc["sessions"];
            if (all.contains(hash) && all[hash].is_object()) {
                const Json& projects = all[hash].value("projects", Json::object());
                if (projects.is_object() && projects.contains(id) && projects[id].is_object()) source = projects[id];
            }
        }
        if (source.empty()) source = load_settings();
        Json stored = Json::object();
        Json modules = Json::array();
        const Json& factory = DEFAULT_SETTINGS();
        for (const char* section : kFactorySections) {
            if (!factory.contains(section) || !factory[section].is_object()) continue;
            auto src = source.find(section);
            if (src == source.end() || !src->is_object()) continue;
            Json values = Json::object();
            // A key is stored when the factory knows it, the source has it and it isn't excluded.
            // So a project's `last_save_dir` in "animator" is left out, as are keys unknown to the
            // factory. Values equal to the factory's are stored too and from then on no longer
            // follow it.
            for (const auto& [key, def] : factory[section].items())
                if (src->contains(key) && !excluded_default(section, key)) values[key] = (*src)[key];
            // Sections without any value to keep are left out, so `modules` names just those that
            // were stored.
            if (values.empty()) continue;
            stored[section] = std::move(values);
            modules.push_back(section);
        }
        // Replaces the former defaults as a whole: a section saved earlier but not collected this
        // time is gone. If nothing was collected, an empty object is stored, which the two methods
        // below count as no defaults.
        change_stored_settings([&](Json& doc) { doc["user_defaults"] = stored; });
        log()->info("save_user_defaults: {}", modules.dump());
        return ok_result({{"modules", modules}});
    });
}

Json reset_user_defaults(Api&, const Json&) {
    return answer([&] {
        bool had = false;
        change_stored_settings([&](Json& doc) {
            auto ud = doc.find("user_defaults");
            // Must be worked out before the erase, which invalidates the iterator. Null and an
            // empty object count as no defaults: {} gives false, {"render": {...}} gives true.
            had = ud != doc.end() && !ud->empty() && !ud->is_null();
            doc.erase("user_defaults");
        });
        log()->info("reset_user_defaults: {}", had ? "eigene Standards entfernt" : "keine eigenen Standards");
        return ok_result({{"had_custom", had}});
    });
}

Json user_defaults_info(Api&, const Json&) {
    try {
        // Reads the file as stored, not load_settings, so the answer reflects what a user saved. A
        // damaged file ends in the catch, which adds `has_custom` so that the interface finds this
        // key in failures too.
        const Json stored = stored_settings();
        Json modules = Json::array();
        auto ud = stored.find("user_defaults");
        if (ud != stored.end() && ud->is_object())
            for (const auto& [section, values] : ud->items()) modules.push_back(section);
        const bool has = ud != stored.end() && !ud->is_null() && !ud->empty();
        return ok_result({{"has_custom", has}, {"modules", modules}});
    } catch (...) {
        Json out = fail(message_of_current());
        out["has_custom"] = false;
        return out;
    }
}

}  // namespace

// The keys are the names under which the bridge calls the methods; several differ from the
// function names, so renaming a function is harmless while changing a key breaks its callers.
void register_session_methods(MethodTable& t) {
    t["session_open_for_track"] = open_for_track;
    // Always answers null, since no session is kept between calls; the other session methods get
    // the track hash with each request.
    t["session_get_active"] = [](Api&, const Json&) { return ok_result({{"active", nullptr}}); };
    t["session_list_projects"] = list_projects;
    t["session_set_active_project"] = set_active;
    t["session_create_project"] = create;
    t["session_rename_project"] = rename;
    t["session_delete_project"] = remove;
    t["session_update_project_settings"] = update_settings_method;
    t["session_update_project_root"] = update_root;
    t["save_user_defaults"] = save_user_defaults;
    t["reset_user_defaults"] = reset_user_defaults;
    t["get_user_defaults_info"] = user_defaults_info;
}

}  // namespace lt::app
