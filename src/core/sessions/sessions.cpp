/*
 * Keeps the stored sessions as one JSON document: each track has a session under its hash, and
 * each session has projects and the id of the active one. A caller loads the document, finds or
 * creates the session by hash, edits projects in place and then calls save_sessions; until then
 * changes exist only in memory. Functions return pointers and references into that document, so
 * they must be taken again after a change that adds or removes members. Malformed parts are mostly
 * repaired or passed over rather than reported, since the file may come from elsewhere.
 */
#include "core/sessions/sessions.h"

#include <cmath>
#include <ctime>
#include <random>

#include "core/gpx/gpx.h"
#include "base/digest.h"
#include "base/json_store.h"
#include "base/number_text.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::sessions {
namespace {

// The section names of a project. New and copied projects get one object for each, so a name added
// here appears in both, but not in projects already stored.
const char* const kModules[] = {"animator", "tourmap", "geotagger", "heightanim"};

// Scales whole seconds to the microseconds the formatter takes. Two changes within one second
// therefore carry the same stamp.
std::string now_iso() {
    return gpx::format_iso_time_utc(static_cast<int64_t>(std::time(nullptr)) * 1'000'000);
}

// A string holding a number is accepted like the number itself; null, booleans, lists and objects
// are not.
std::optional<double> to_double(const Json& v) {
    if (v.is_number() && !v.is_boolean()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) return parse_double(v.get_ref<const std::string&>());
    return std::nullopt;
}

// [lon, lat] of an entry, or nullopt when it is too short or does not convert.
std::optional<std::pair<double, double>> lon_lat(const Json& entry) {
    if (!entry.is_array() || entry.size() < 2) return std::nullopt;
    auto lon = to_double(entry[0]);
    auto lat = to_double(entry[1]);
    if (!lon || !lat) return std::nullopt;
    return std::make_pair(*lon, *lat);
}

Json empty_document() { return Json{{"schema", SCHEMA_VERSION}, {"sessions", Json::object()}}; }

// "proj_" and 8 random hex digits.
std::string new_project_id() {
    // One generator per thread, so ids can be drawn in parallel without a lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    std::string id = "proj_";
    uint64_t r = rng();
    // Takes the lowest four bits first, so a draw ending in 1a2b3c4d gives "proj_d4c3b2a1".
    for (int i = 0; i < 8; ++i, r >>= 4) id += kHex[r & 0xF];
    return id;
}

// Draws again while the id is taken, because a repeated id would overwrite the project stored
// under it.
std::string unique_project_id(const Json& projects) {
    std::string id;
    do id = new_project_id();
    while (projects.contains(id));
    return id;
}

// Returns a copy, and an empty object for a missing or malformed section, so a new project's
// sections are objects whatever the source holds.
Json section_of(const Json& source, const char* name) {
    if (source.is_object()) {
        auto it = source.find(name);
        if (it != source.end() && it->is_object()) return *it;
    }
    return Json::object();
}

// Both dates come from a single reading of the clock, so an untouched project has equal
// "created_at" and "modified_at". Photos are not taken from the defaults.
Json project_from_defaults(const std::string& id, const std::string& name, const Json& defaults) {
    const std::string now = now_iso();
    Json p = Json::object();
    p["id"] = id;
    p["name"] = name;
    p["created_at"] = now;
    p["modified_at"] = now;
    for (const char* m : kModules) p[m] = section_of(defaults, m);
    p["photos"] = Json::array();
    return p;
}

// "n_points" counts all entries, including those that are no position. The distance adds up only
// neighbours that are both valid: for A, bad, B neither pair counts, so the gap is not bridged and
// the result is 3 points and 0 m.
Json stats_of(const Json& coords) {
    const size_t n = coords.is_array() ? coords.size() : 0;
    if (n < 2) return Json{{"n_points", n}, {"distance_m", 0}};
    // A position off the earth (1e308 from a damaged file or a caller) is
    // no position: its pairs are skipped like those that do not convert, so
    // the stored distance is always a real one.
    std::vector<std::optional<std::pair<double, double>>> positions(n);
    gpx::PositionCheck on_earth;
    for (size_t i = 0; i < n; ++i) {
        auto p = lon_lat(coords[i]);
        // The pairs hold longitude first, while the position check and the distance function take
        // latitude first, hence the swapped members.
        if (p && on_earth.take(p->second, p->first)) positions[i] = p;
    }
    double sum = 0.0;
    for (size_t i = 1; i < n; ++i) {
        const auto &a = positions[i - 1], &b = positions[i];
        if (!a || !b) continue;
        sum += gpx::_haversine_m(a->second, a->first, b->second, b->first);
    }
    // Round half to even, as the default rounding mode does. Real pairs stay
    // far inside the stored integer's range; a value outside it is never
    // cast (that gave -9223372036854775808).
    const double rounded = std::nearbyint(sum);
    const long long metres = std::isfinite(rounded) && rounded >= 0.0 && rounded < 9.0e18 ? static_cast<long long>(rounded) : 0;
    return Json{{"n_points", n}, {"distance_m", metres}};
}

// Copies the track's file into the snapshot folder, keeping its time; a
// failure only means the next open tries again.
void take_snapshot(const fs::path& gpx_path, const fs::path& snapshot_dir, const std::string& hash) {
    std::error_code ec;
    fs::create_directories(snapshot_dir, ec);
    const fs::path target = snapshot_dir / (hash + ".gpx");
    // The copy is made under a temporary name and renamed at the end, so a copy that fails halfway
    // leaves an earlier snapshot untouched.
    const fs::path tmp = unique_temp_path(target);
    if (!fs::is_regular_file(gpx_path, ec) || !fs::copy_file(gpx_path, tmp, fs::copy_options::overwrite_existing, ec)) {
        fs::remove(tmp, ec);
        return;
    }
    // Losing the file time is not a reason to give up: the snapshot is still put in place, just
    // with the time of the copy.
    const auto time = fs::last_write_time(gpx_path, ec);
    if (!ec) fs::last_write_time(tmp, time, ec);
    fs::rename(tmp, target, ec);
    if (ec) fs::remove(tmp, ec);
}

// Stores the bare file name without its folder, once per name and in the order first seen. A
// missing or malformed list is started anew.
void add_file_name(Json& session, const fs::path& gpx_path) {
    Json& seen = session["gpx_filenames_seen"];
    if (!seen.is_array()) seen = Json::array();
    const std::string name = gpx_path.filename().string();
    for (const auto& s : seen)
        if (s == name) return;
    seen.push_back(name);
}

// Gives nullptr unless the entry is an object, so callers may index the result directly. The
// pointer holds only until the projects or the session get or lose members.
Json* find_project(Json& session, const std::string& id) {
    auto projects = session.find("projects");
    if (projects == session.end() || !projects->is_object()) return nullptr;
    auto it = projects->find(id);
    return it == projects->end() || !it->is_object() ? nullptr : &*it;
}

Json& projects_of(Json& session) {
    Json& p = session["projects"];
    if (!p.is_object()) p = Json::object();
    return p;
}

// Makes sure the active project exists: the first stored one, or a new
// "Standard" one when there is none. (References into `session` are taken
// only after its members are in place: adding one may move the others.)
Json& ensure_active(Json& session, const Json& defaults) {
    projects_of(session);
    if (!session.contains("active_project_id")) session["active_project_id"] = "";
    const Json& active = session["active_project_id"];
    // An id that names no stored project, for instance after an edit of the file, is treated like
    // a missing one and replaced below.
    if (active.is_string()) {
        if (Json* p = find_project(session, active.get<std::string>())) return *p;
    }
    Json& projects = session["projects"];
    if (projects.empty()) {
        const std::string id = unique_project_id(projects);
        projects[id] = project_from_defaults(id, DEFAULT_PROJECT_NAME, defaults);
    }
    // Copied as a string, because the assignment below changes the session. "First" means the
    // document's own key order, not the creation date.
    const std::string first = projects.begin().key();
    session["active_project_id"] = first;
    return *find_project(session, first);
}

}  // namespace

// Builds "lon,lat;" for each usable position, rounded to 5 decimals (about 1 m), and keeps the
// first 16 hex digits of the SHA-1. 13.404954 counts as 13.40495, so tiny differences between
// exports of a track usually do not matter, and elevation or further values never do. The result
// is the key of the stored session and the name of its snapshot: changing the rounding or the
// separators would orphan both.
std::string compute_track_hash(const Json& coords) {
    std::string text;
    if (coords.is_array()) {
        for (const Json& entry : coords) {
            auto ll = lon_lat(entry);
            // Entries that do not convert leave no trace in the text, so a track with and without
            // them has the same hash.
            if (!ll) continue;
            text += repr_double(round_decimal(ll->first, 5));
            text += ',';
            text += repr_double(round_decimal(ll->second, 5));
            text += ';';
        }
    }
    return sha1_hex(text).substr(0, 16);
}

// For reading only: a missing, unreadable or malformed file gives an empty document and stays on
// disk as it is. Code that will save the result should use load_sessions_for_update, or the empty
// document would replace the damaged file.
Json load_sessions(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return empty_document();
    try {
        Json doc = Json::parse(read_file(path));
        if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_object()) return empty_document();
        if (!doc.contains("schema")) doc["schema"] = SCHEMA_VERSION;
        return doc;
    } catch (...) {
        return empty_document();
    }
}

Json load_sessions_for_update(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return empty_document();
    bool damaged = false;
    try {
        const Json doc = Json::parse(read_file(path));
        // Must stay the same test as in load_sessions; if that one were stricter, a file passed
        // here would come back empty and be overwritten by the next save.
        damaged = !doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_object();
    } catch (...) {
        damaged = true;
    }
    if (damaged) {
        char stamp[32];
        const std::time_t t = std::time(nullptr);
        // Local time to the second, giving "sessions.damaged-YYYYMMDD-HHMMSS.json" beside the
        // original.
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&t));
        fs::rename(path, path.parent_path() / ("sessions.damaged-" + std::string(stamp) + ".json"), ec);
        return empty_document();
    }
    return load_sessions(path);
}

void save_sessions(const fs::path& path, const Json& doc) { write_store_text(path, dump_store_json(doc)); }

// Returns the session and its active project, neither of them null, as pointers into `doc`.
// `coords` matters only for a new session: name and stats of a known one are not computed again.
// `defaults` fills a project only when one has to be made.
std::pair<Json*, Json*> get_or_create_session(Json& doc, const std::string& track_hash, const Json& coords,
                                              const std::optional<fs::path>& gpx_path, const fs::path& snapshot_dir,
                                              const Json& defaults) {
    if (!doc.contains("sessions") || !doc["sessions"].is_object()) doc["sessions"] = Json::object();
    Json& all = doc["sessions"];
    const std::string now = now_iso();
    if (!all.contains(track_hash)) {
        std::string name;
        if (gpx_path) name = gpx_path->stem().string();
        // Used without a file or with an empty stem; 120 coordinates give "Track (120 Punkte)".
        if (name.empty()) name = "Track (" + std::to_string(coords.is_array() ? coords.size() : 0) + " Punkte)";
        Json s = Json::object();
        s["track_hash"] = track_hash;
        s["name"] = name;
        s["created_at"] = now;
        s["last_active_at"] = now;
        s["gpx_filenames_seen"] = Json::array();
        s["gpx_snapshot_path"] = "";
        s["stats"] = stats_of(coords);
        // Needs no check for duplicates, as this is the session's first project.
        const std::string id = new_project_id();
        s["active_project_id"] = id;
        s["projects"] = Json{{id, project_from_defaults(id, DEFAULT_PROJECT_NAME, defaults)}};
        if (gpx_path) {
            take_snapshot(*gpx_path, snapshot_dir, track_hash);
            // Written whether or not the copy succeeded. The branch for known sessions therefore
            // also looks for the file on disk and takes the snapshot again if it is not there.
            s["gpx_snapshot_path"] = "sessions/" + track_hash + ".gpx";
            add_file_name(s, *gpx_path);
        }
        all[track_hash] = std::move(s);
    } else {
        Json& s = all[track_hash];
        s["last_active_at"] = now;
        if (gpx_path) {
            add_file_name(s, *gpx_path);
            const Json& snap = s["gpx_snapshot_path"];
            std::error_code ec;
            if (!snap.is_string() || snap.get<std::string>().empty() ||
                !fs::exists(snapshot_dir / (track_hash + ".gpx"), ec)) {
                take_snapshot(*gpx_path, snapshot_dir, track_hash);
                s["gpx_snapshot_path"] = "sessions/" + track_hash + ".gpx";
            }
        }
    }
    // Looked up only now, after a possible insertion into `all`. ensure_active adds members inside
    // the session, not beside it, so this reference stays valid.
    Json& session = all[track_hash];
    Json& active = ensure_active(session, defaults);
    return {&session, &active};
}

Json list_projects(const Json& session) {
    std::vector<const Json*> projects;
    auto it = session.find("projects");
    if (it != session.end() && it->is_object())
        for (const auto& [id, p] : it->items())
            if (p.is_object()) projects.push_back(&p);
    // Projects without a creation date compare as an empty string and come first. The stamps are
    // compared as text, which is time order while they share one ISO format; the stable sort keeps
    // stored order for equal stamps.
    auto created = [](const Json* p) {
        auto c = p->find("created_at");
        return c != p->end() && c->is_string() ? c->get<std::string>() : std::string();
    };
    std::stable_sort(projects.begin(), projects.end(),
                     [&](const Json* a, const Json* b) { return created(a) < created(b); });
    const Json& active = session.contains("active_project_id") ? session["active_project_id"] : Json();
    Json out = Json::array();
    for (const Json* p : projects) {
        // A project without an id reads as null and is never active; without that test it would
        // equal an active id that is missing too.
        const Json id = p->value("id", Json());
        const Json name = p->contains("name") && (*p)["name"].is_string() && !(*p)["name"].get<std::string>().empty()
                              ? (*p)["name"]
                              : Json("?");
        out.push_back(Json{{"id", id},
                           {"name", name},
                           {"created_at", p->value("created_at", Json())},
                           {"modified_at", p->value("modified_at", Json())},
                           {"is_active", !id.is_null() && id == active}});
    }
    return out;
}

Json& create_project(Json& session, const std::string& name, const Json& defaults,
                     const std::optional<std::string>& copy_from_id) {
    const std::string id = unique_project_id(projects_of(session));
    Json p;
    // An unknown id to copy from is no error: the project is then built from the defaults. This
    // pointer must not be used after the insertion below, which may move the projects.
    const Json* source = copy_from_id ? find_project(session, *copy_from_id) : nullptr;
    if (source) {
        const std::string now = now_iso();
        p = Json::object();
        p["id"] = id;
        p["name"] = name;
        p["created_at"] = now;
        p["modified_at"] = now;
        // Only the known sections and the photos are copied; other members of the source stay
        // behind, and the dates start fresh.
        for (const char* m : kModules) p[m] = section_of(*source, m);
        auto photos = source->find("photos");
        p["photos"] = photos != source->end() && photos->is_array() ? *photos : Json::array();
    } else {
        p = project_from_defaults(id, name, defaults);
    }
    session["projects"][id] = std::move(p);
    session["active_project_id"] = id;
    session["last_active_at"] = now_iso();
    // Looked up last, because setting "last_active_at" may add a member to the session and move
    // the rest.
    return *find_project(session, id);
}

// The name is stored as given, without a test for empty or duplicate names; list_projects shows an
// empty one as "?". Changes the project's date but not the session's.
bool rename_project(Json& session, const std::string& project_id, const std::string& new_name) {
    Json* p = find_project(session, project_id);
    if (!p) return false;
    (*p)["name"] = new_name;
    (*p)["modified_at"] = now_iso();
    return true;
}

// Returns the project that is active afterwards, so a session is never left without one: deleting
// the last project creates a new "Standard" from the defaults.
Json& delete_project(Json& session, const std::string& project_id, const Json& defaults) {
    if (!find_project(session, project_id)) {
        if (Json* a = active_project(session)) return *a;
        static thread_local Json none;
        // With an unknown id and no active project the caller still gets a valid reference. It is
        // emptied on each such call, and what is written to it does not reach the session.
        none = Json::object();
        return none;
    }
    // Read before anything is erased or reassigned; if another project was active, it stays so.
    const bool was_active = session.value("active_project_id", Json()) == project_id;
    session["projects"].erase(project_id);
    session["last_active_at"] = now_iso();
    Json& projects = session["projects"];
    if (projects.empty()) {
        const std::string id = unique_project_id(projects);
        projects[id] = project_from_defaults(id, DEFAULT_PROJECT_NAME, defaults);
        session["active_project_id"] = id;
        return *find_project(session, id);
    }
    if (was_active) session["active_project_id"] = projects.begin().key();
    return ensure_active(session, defaults);
}

// An unknown id changes nothing. Switching counts as activity of the session but not as a change
// to the project, so its "modified_at" stays.
bool set_active_project(Json& session, const std::string& project_id) {
    if (!find_project(session, project_id)) return false;
    session["active_project_id"] = project_id;
    session["last_active_at"] = now_iso();
    return true;
}

// With a module the patch is merged into that section, without one (or with an empty name) into
// the project itself. A patch that is no object changes only "modified_at" and still returns true.
bool update_project_settings(Json& session, const std::string& project_id, const std::optional<std::string>& module,
                             const Json& patch) {
    Json* p = find_project(session, project_id);
    if (!p) return false;
    if (module && !module->empty()) {
        Json& section = (*p)[*module];
        if (!section.is_object()) section = Json::object();
        if (patch.is_object()) {
            for (const auto& [key, value] : patch.items()) {
                auto cur = section.find(key);
                // Objects are merged one level deep: {"map": {"zoom": 5, "dark": true}} patched
                // with {"map": {"zoom": 7}} keeps "dark". Anything deeper, and any other value, is
                // replaced whole; a null is stored, it does not delete the key.
                if (cur != section.end() && cur->is_object() && value.is_object()) {
                    for (const auto& [k, v] : value.items()) (*cur)[k] = v;
                } else {
                    section[key] = value;
                }
            }
        }
    } else if (patch.is_object()) {
        for (const auto& [key, value] : patch.items()) {
            // The id must go on matching the key the project is stored under, or list_projects
            // would report an id that find_project cannot find. Unlike above, a section given here
            // replaces the stored one entirely.
            if (key == "id" || key == "created_at") continue;
            (*p)[key] = value;
        }
    }
    (*p)["modified_at"] = now_iso();
    return true;
}

// The counterpart of ensure_active that repairs nothing: a missing, malformed or dangling active
// id gives nullptr and the session stays as it is.
Json* active_project(Json& session) {
    const Json& active = session.contains("active_project_id") ? session["active_project_id"] : Json();
    if (!active.is_string()) return nullptr;
    return find_project(session, active.get<std::string>());
}

}  // namespace lt::sessions
