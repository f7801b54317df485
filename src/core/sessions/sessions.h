#pragma once
// Sessions and projects: every track is keyed by a hash of its coordinates
// (its session) and keeps one or more named projects, each a complete set of
// module settings. A plain library over an in-memory document; the bridge
// loads it, applies one operation and saves it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace lt::sessions {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr const char* DEFAULT_PROJECT_NAME = "Standard";

// 16 hex digits of the SHA-1 over "lon,lat;" of every [lon, lat] entry, each
// rounded to 5 decimals and written in its shortest form. Entries that are
// too short or do not convert are skipped.
std::string compute_track_hash(const Json& coords);

// The document; {schema: 1, sessions: {}} for a missing or damaged file.
Json load_sessions(const std::filesystem::path& path);
// Like load_sessions, but a damaged file is first moved aside
// ("sessions.damaged-<time>.json") so the next save does not destroy it.
Json load_sessions_for_update(const std::filesystem::path& path);
// Writes the document (two-space indent, UTF-8 unescaped) to a temporary
// name beside `path` and renames it over. Callers that may run at the same
// time as others hold the store lock (update_json_store).
void save_sessions(const std::filesystem::path& path, const Json& doc);

// The session of `track_hash`, created when missing, and its active
// project (both references into `doc`). `gpx_path` empty: no file.
std::pair<Json*, Json*> get_or_create_session(Json& doc, const std::string& track_hash, const Json& coords,
                                              const std::optional<std::filesystem::path>& gpx_path,
                                              const std::filesystem::path& snapshot_dir, const Json& defaults);

// [{id, name, created_at, modified_at, is_active}] sorted by created_at.
Json list_projects(const Json& session);

// A new project (a copy of `copy_from_id` when that exists, else from the
// defaults) that becomes active; returns it.
Json& create_project(Json& session, const std::string& name, const Json& defaults,
                     const std::optional<std::string>& copy_from_id = std::nullopt);
bool rename_project(Json& session, const std::string& project_id, const std::string& new_name);
// Returns the project active afterwards (a fresh "Standard" one when the
// last was deleted); an unknown id changes nothing.
Json& delete_project(Json& session, const std::string& project_id, const Json& defaults);
bool set_active_project(Json& session, const std::string& project_id);
// Patches a module section (merged one level deep) or, without a module,
// the project itself (id and created_at stay).
bool update_project_settings(Json& session, const std::string& project_id, const std::optional<std::string>& module,
                             const Json& patch);

// The active project of a session (nullptr when there is none).
Json* active_project(Json& session);

}  // namespace lt::sessions
