/*
 * Loads one JSON text table per language from a configurable folder, picks a language from the
 * environment and merges a chosen table over the English one. Reads go through try_load, which
 * keeps parsed files in a process-wide cache guarded by one mutex. The folder has to be set first:
 * until then lookups give empty objects and the language list is empty. Missing or broken files
 * count as absent and raise no error.
 */
#include "core/i18n/i18n.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::i18n {

namespace {

// mu guards both other members. The cache belongs to dir: its entries are keyed by language code
// alone, so they must go when the folder changes.
struct State {
    std::mutex mu;
    fs::path dir;
    std::map<std::string, Json> cache;
};

State& state() {
    static State s;
    return s;
}

// Returns a copy, so the caller can walk the folder without the lock. The mutex is not recursive:
// calling this while holding it would deadlock.
fs::path current_dir() {
    std::lock_guard lock(state().mu);
    return state().dir;
}

// The code names a file inside the language folder; a setting such as
// "../x" must not reach files elsewhere.
bool plain_code(const std::string& code) {
    return !code.empty() && code != "." && code != ".." && code.find('/') == std::string::npos &&
           code.find('\\') == std::string::npos && code.find('\0') == std::string::npos;
}

// The parsed file, or nullopt when missing, unreadable or not a JSON object.
// Successful reads are cached for the rest of the run; failures are not, so
// a file repaired later is picked up on the next request.
std::optional<Json> try_load(const std::string& code) {
    if (!plain_code(code)) return std::nullopt;
    fs::path dir;
    {
        // The lock covers just the lookup and the copy of dir, so a slow file read does not hold
        // up other threads. Two threads may then parse the same file; emplace keeps the first
        // result, and both return that one.
        std::lock_guard lock(state().mu);
        auto it = state().cache.find(code);
        if (it != state().cache.end()) return it->second;
        dir = state().dir;
    }
    if (dir.empty()) return std::nullopt;
    Json doc;
    try {
        doc = Json::parse(read_file(dir / (code + ".json")));
    } catch (...) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    std::lock_guard lock(state().mu);
    if (state().dir != dir) return doc;  // folder changed meanwhile: do not mix caches
    auto [it, inserted] = state().cache.emplace(code, std::move(doc));
    return it->second;
}

std::string meta_text(const Json& doc, const char* key) {
    auto m = doc.find("_meta");
    if (m == doc.end() || !m->is_object()) return "";
    auto v = m->find(key);
    return v != m->end() && v->is_string() ? v->get<std::string>() : "";
}

// Language part of a POSIX locale name: de_DE.UTF-8@euro -> de.
std::string language_of(const std::string& locale) {
    std::string v = trim(locale);
    size_t cut = v.find_first_of("_-.@");
    if (cut != std::string::npos) v = v.substr(0, cut);
    return to_lower(v);
}

// The process locale for messages, as the C library would pick it.
std::string process_locale_language() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = env(var);
        // A variable that is set but blank counts as unset, and the next one decides.
        if (!v || trim(*v).empty()) continue;
        std::string lang = language_of(*v);
        // "C.UTF-8" is cut to "c" and names no language. The search ends here, so a later variable
        // such as LANG is not asked once LC_ALL says C.
        if (lang == "c" || lang == "posix") return "";
        return lang;
    }
    return "";
}

}  // namespace

void set_i18n_dir(const fs::path& folder) {
    std::lock_guard lock(state().mu);
    // Setting the same folder again keeps the cache.
    if (state().dir != folder) state().cache.clear();
    state().dir = folder;
}

Json available_locales() {
    Json out = Json::array();
    fs::path dir = current_dir();
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return out;
    std::vector<std::string> codes;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".json" && it->is_regular_file(ec)) codes.push_back(p.stem().string());
    }
    // Directory order is unspecified; sorting makes the list stable, and detect_system_locale
    // relies on it when it falls back to the first entry.
    std::sort(codes.begin(), codes.end());
    for (const auto& code : codes) {
        auto doc = try_load(code);
        // A file that does not parse to an object is left out of the list, so each language
        // offered can be loaded.
        if (!doc) continue;
        std::string label_en = meta_text(*doc, "label_en");
        std::string label_native = meta_text(*doc, "label_native");
        out.push_back(Json{{"code", code},
                           {"label", label_en.empty() ? code : label_en},
                           {"native_label", !label_native.empty() ? label_native
                                            : !label_en.empty()   ? label_en
                                                                  : code}});
    }
    return out;
}

std::string detect_system_locale() {
    std::string code;
    try {
        code = process_locale_language();
    } catch (...) {
        code.clear();
    }
    if (code.empty()) code = DEFAULT_LANG;

    Json available = available_locales();
    bool has_en = false;
    for (const auto& entry : available) {
        const std::string& c = entry["code"].get_ref<const std::string&>();
        // Only the language part is compared with the file names: de_DE.UTF-8 looks for de.json.
        if (c == code) return code;
        if (c == DEFAULT_LANG) has_en = true;
    }
    if (has_en || available.empty()) return DEFAULT_LANG;
    // Reached when neither the system language nor English has a file: with de and fr present and
    // a Spanish system, the result is "de".
    return available.front()["code"].get<std::string>();
}

Json load(const std::string& code) {
    auto doc = try_load(code);
    return doc ? *doc : Json::object();
}

std::string resolve(const std::string& code) {
    if (code.empty() || code == "auto") return detect_system_locale();
    return code;
}

// The code is taken literally, so "auto" has to pass through resolve first; otherwise no file
// matches and plain English comes back.
Json get_strings(const std::string& code) {
    const Json base = load(DEFAULT_LANG);
    const Json user = code == DEFAULT_LANG ? base : load(code);
    Json out = Json::object();
    for (const auto& [key, value] : base.items()) {
        auto u = user.find(key);
        if (value.is_object()) {
            Json merged = value;
            // Sections merge one level deep: English {open, close} with a translation that has
            // only open keeps the English close. Objects nested deeper are replaced whole, and a
            // translation whose section is not an object is ignored.
            if (u != user.end() && u->is_object()) {
                for (const auto& [k, v] : u->items()) merged[k] = v;
            }
            out[key] = std::move(merged);
        } else {
            out[key] = u != user.end() ? *u : value;
        }
    }
    // Keys that English lacks are added, so a translation's own entries are not lost.
    for (const auto& [key, value] : user.items()) {
        if (!base.contains(key)) out[key] = value;
    }
    return out;
}

// The folder stays set, so the next request reads the files from disk again.
void clear_cache() {
    std::lock_guard lock(state().mu);
    state().cache.clear();
}

}  // namespace lt::i18n
