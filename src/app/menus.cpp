/*
 * Puts the two menus together as plain data. An ordinary entry pairs a label from the language's
 * string table with a piece of JavaScript, made by page_call_script for functions on window or by
 * bridge_call_script for methods of the bridge object; separators and closing entries carry no
 * script. build_menus wraps these steps in small lambdas and fixes the order of the entries.
 * Nothing is run here and no state is kept, so other strings take another call.
 */
#include "app/menus.h"

#include "app/app_config.h"
#include "core/pages/page_protocol.h"

namespace lt::app {

namespace {

// Arguments spelled out for a script: JSON values are script values.
std::string argument_list(const Json& args) {
    std::string out;
    for (const Json& a : args) {
        // A dumped value has at least one character, so an empty `out` marks the first argument.
        // An empty array leaves it empty, and the finished call reads f().
        if (!out.empty()) out += ", ";
        out += a.dump(-1, ' ', true);
    }
    return out;
}

std::string label(const Json& strings, const char* key, const std::string& fallback) {
    auto it = strings.find(key);
    // A missing key, a value that is not text and an empty text all end at the fallback. is_string
    // has to be asked first, because get_ref throws on another type.
    if (it != strings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    return fallback;
}

platform::MenuItem separator() { return platform::MenuItem{}; }

platform::MenuItem item(std::string label, std::string script) {
    platform::MenuItem i;
    i.label = std::move(label);
    i.script = std::move(script);
    return i;
}

}  // namespace

std::string page_call_script(const std::string& function, const Json& args) {
    // Dumped as JSON, the name becomes a quoted and escaped string literal. With the name abc and
    // the arguments ["kml"] the script looks up window["abc"] and calls f("kml").
    const std::string name = Json(function).dump();
    return "(function () { try { var f = window[" + name + "]; if (typeof f === 'function') f(" +
           argument_list(args) + "); } catch (e) {} })();";
}

std::string bridge_call_script(const std::string& method, const Json& args) {
    const std::string object = Json(BRIDGE_OBJECT).dump();
    const std::string name = Json(method).dump();
    // The && chain stops at the first missing link, so the typeof test fails quietly while the
    // bridge is not there yet. The method is called as a plain f(...), without b.api as its
    // `this`.
    return "(function () { try { var b = window[" + object + "]; var f = b && b.api && b.api[" + name +
           "]; if (typeof f === 'function') f(" + argument_list(args) + "); } catch (e) {} })();";
}

std::vector<platform::Menu> build_menus(const Json& strings) {
    namespace studio = pages::studio;
    auto page = [&](const char* key, const char* fallback, std::string_view fn, Json args = Json::array()) {
        return item(label(strings, key, fallback), page_call_script(std::string(fn), args));
    };
    // The fallback is a std::string here because the blog entry puts its own together from the
    // domain.
    auto bridge = [&](const char* key, const std::string& fallback, const std::string& method,
                      Json args = Json::array()) {
        return item(label(strings, key, fallback), bridge_call_script(method, args));
    };
    auto with_key = [](platform::MenuItem entry, const char* accel) {
        entry.accel = accel;
        return entry;
    };
    // The closes_window flag takes the place of a script, so these entries make no call into the
    // page.
    auto closing = [&](const char* key, const char* fallback, const char* accel) {
        platform::MenuItem entry = item(label(strings, key, fallback), "");
        entry.accel = accel;
        entry.closes_window = true;
        return entry;
    };

    // KML, KMZ, TCX and GeoJSON share one page function and differ in its argument; GPX and CSV
    // have functions of their own.
    platform::Menu file{label(strings, "menu.file", "Datei"),
                        {
                            with_key(page("menu.open_track", "Track öffnen…", studio::PICK_TRACK), "<Control>o"),
                            with_key(page("menu.export_gpx", "Als GPX exportieren…", studio::EXPORT_GPX), "<Control>e"),
                            page("menu.export_kml", "Als KML exportieren…", studio::EXPORT_TRACK, Json::array({"kml"})),
                            page("menu.export_kmz", "Als KMZ exportieren…", studio::EXPORT_TRACK, Json::array({"kmz"})),
                            page("menu.export_tcx", "Als TCX exportieren…", studio::EXPORT_TRACK, Json::array({"tcx"})),
                            page("menu.export_geojson", "Als GeoJSON exportieren…", studio::EXPORT_TRACK,
                                 Json::array({"geojson"})),
                            page("menu.export_csv", "Als CSV exportieren…", studio::EXPORT_CSV),
                            separator(),
                            with_key(page("menu.render", "Rendern", studio::RENDER_CURRENT), "<Control>r"),
                            page("menu.batch", "Batch…", studio::OPEN_BATCH),
                            separator(),
                            page("menu.settings", "Settings…", studio::OPEN_SETTINGS),
                            separator(),
                            closing("menu.close_window", "Fenster schließen", "<Control>w"),
                            closing("menu.quit", "Beenden", "<Control>q"),
                        }};
    // The support and about entries open the same page function under different labels.
    platform::Menu help{
        label(strings, "menu.help", "Help"),
        {
            with_key(bridge("menu.user_guide", "User Guide", "open_user_guide"), "F1"),
            page("menu.mapbox_help", "Mapbox Token Help", studio::OPEN_MAPBOX_HELP),
            page("menu.feedback", "Feedback / Fehler melden…", studio::OPEN_BUG_REPORT,
                 Json::array({"Feedback (Menü)"})),
            bridge("menu.open_log", "Open Log File", "open_log"),
            separator(),
            page("menu.support", "Entwicklung unterstützen ☕", studio::OPEN_ABOUT),
            bridge("menu.youtube", "YouTube-Kanal", "open_url", Json::array({MAKER_YOUTUBE_URL})),
            bridge("menu.blog", std::string("Blog (") + MAKER_WEBSITE_DOMAIN + ")", "open_url",
                   Json::array({MAKER_WEBSITE_URL})),
            separator(),
            page("menu.about", "About Lumotrek Studio", studio::OPEN_ABOUT),
        }};
    return {file, help};
}

}  // namespace lt::app
