/*
 * Loads, migrates, patches and saves the settings document, and picks the Mapbox token from it.
 * Loading converts the old geotagger offset and then lays the stored members over a copy of the
 * defaults, so absent ones are filled in. Only the factory defaults are kept in memory between
 * calls. A change belongs in update_settings, since a separate load and save could overwrite what
 * another writer saved in between.
 */
#include "app/settings.h"

#include <cmath>

#include "app/paths.h"
#include "app/setting_tables.h"
#include "base/error.h"
#include "base/json_store.h"
#include "base/text.h"
#include "base/token.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// An old offset component as a whole number truncated toward zero; a
// missing or null value counts as `missing_as`.
long long offset_part(const Json& section, const char* key, long long missing_as) {
    if (!section.contains(key) || section[key].is_null()) return missing_as;
    const Json& v = section[key];
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        size_t used = 0;
        long long n = std::stoll(s, &used);  // throws on non-numeric text
        // stoll stops at the first character it cannot use, so "12" passes while "1.5" is read as
        // 1 and refused here.
        if (used != s.size()) throw Error(Msg("frame.not_integer", {{"value", s}}));
        return n;
    }
    throw Error(Msg("frame.not_integer_for", {{"key", key}}));
}

void migrate_geotagger_offset(Json& stored) {
    if (!stored.contains("geotagger") || !stored["geotagger"].is_object()) return;
    Json& g = stored["geotagger"];
    // A present offset_seconds means the section is already in the new form, and its value wins
    // over leftover old keys.
    if (g.contains("offset_seconds")) return;
    static const char* old_keys[] = {"offset_h", "offset_m", "offset_s", "offset_sign"};
    bool any = false;
    for (auto k : old_keys) any = any || g.contains(k);
    if (!any) return;
    long long sign = offset_part(g, "offset_sign", 1);
    if (sign == 0) sign = 1;
    long long h = offset_part(g, "offset_h", 0);
    long long m = offset_part(g, "offset_m", 0);
    long long s = offset_part(g, "offset_s", 0);
    // With sign -1, 1 hour and 30 minutes this gives -1 * (3600 + 1800 + 0) = -5400.
    g["offset_seconds"] = sign * (h * 3600 + m * 60 + s);
    for (auto k : old_keys) g.erase(k);
}

void drop_timeline_events(Json& doc) {
    if (doc.contains("animator") && doc["animator"].is_object()) doc["animator"].erase("timeline_events");
}

}  // namespace

const Json& DEFAULT_SETTINGS() {
    static const Json defaults = section_of(document_settings());
    return defaults;
}

void apply_settings_patch(Json& doc, const Json& patch) {
    if (!patch.is_object()) return;
    for (auto& [key, value] : patch.items()) {
        // The patch {"animator": {"fps": 30}} changes that one member and keeps the rest of the
        // section. Deeper objects and arrays are replaced whole.
        if (doc.contains(key) && doc[key].is_object() && value.is_object()) {
            for (auto& [k, v] : value.items()) doc[key][k] = v;
        } else {
            doc[key] = value;
        }
    }
    drop_timeline_events(doc);
}

Json load_settings(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return DEFAULT_SETTINGS();
    try {
        std::string text = read_file(file);
        Json stored = Json::parse(text);
        if (!stored.is_object()) return DEFAULT_SETTINGS();
        migrate_geotagger_offset(stored);
        Json doc = DEFAULT_SETTINGS();
        apply_settings_patch(doc, stored);
        return doc;
    } catch (...) {
        // Also catches a failed offset migration, so one unreadable component gives the complete
        // defaults. The file itself is not touched.
        return DEFAULT_SETTINGS();
    }
}

Json load_settings() { return load_settings(app_paths().settings_file); }

void save_settings(const Json& doc, const fs::path& file) {
    // Held until the function returns, so the write happens under the lock.
    StoreLock lock(file);
    write_store_text(file, dump_store_json(doc));
}

void save_settings(const Json& doc) { save_settings(doc, app_paths().settings_file); }

Json update_settings(const std::function<void(Json&)>& change) {
    const fs::path file = app_paths().settings_file;
    return update_json_store(file, [&] { return load_settings(file); }, change);
}

std::string active_mapbox_token() {
    Json s = load_settings();
    const Json& force = s["force_osm"];
    if ((force.is_boolean() && force.get<bool>()) || (force.is_number() && force.get<double>() != 0.0))
        return "";
    const Json& t = s["mapbox_token"];
    if (!t.is_string()) return "";
    std::string token = trim(t.get<std::string>());
    if (is_public_token(token)) return token;
    return "";
}

}  // namespace lt::app
