#pragma once
// A batch manifest: one row per render, read from CSV or JSON.
//
// CSV: a header line naming the columns, then one row per line. `track`,
// `kind` and `output` are the row's own; `name`, `line_color`, `project`
// and `parts` are optional; every other column is a setting of the row's
// module (its cell read as JSON when it is JSON, else as text; an empty
// cell leaves the setting alone).
//
// JSON: {"settings": {...shared...}, "jobs": [{"track": ..., "kind": ...,
// "output": ..., "set": {...}, ...}]} or a bare list of rows; members of a
// row other than the named ones are settings too.
//
// A row that cannot run keeps its `error` and the others still run; only a
// manifest that cannot be read at all throws.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lt::batch {

LT_DECLARE_ERROR(ManifestError);

// The kinds of render a row may ask for.
inline constexpr const char* KINDS[] = {"video", "tourmap", "heightanim", "overlay"};
// A video in more parts than this is not faster, only harder to join.
inline constexpr int MAX_PARTS = 64;

struct JobRow {
    int number = 0;           // 1-based, in manifest order
    std::string track;        // absolute
    std::string kind;         // one of KINDS
    std::string output;       // relative to the output folder, with its extension
    std::string project;      // absolute path of a settings file, or empty
    int parts = 1;            // a video may be rendered in parts and joined
    Json set = Json::object();  // the row's settings (name and line_color included)
    std::string error;        // why the row cannot run ("" when it can)
};

struct Manifest {
    std::filesystem::path path;  // absolute
    Json shared = Json::object();  // settings every row starts from
    std::vector<JobRow> rows;
};

// Reads `file` (".json" or a first character "{" / "[" means JSON, else
// CSV). Relative track and project paths are taken from the manifest's
// folder. Throws ManifestError when the file cannot be read, is not CSV or
// JSON, has no `track` column or has no rows.
Manifest read_manifest(const std::filesystem::path& file);
Manifest parse_manifest_text(const std::string& text, const std::filesystem::path& file);

// The rows of a CSV text, cells unquoted ("a,""b"",c" style quotes; line
// breaks inside quotes kept). Throws ManifestError on an unclosed quote.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// The file extension a kind writes by default.
std::string default_extension(const std::string& kind);

// The module whose settings a kind takes ("animator", "tourmap", "heightanim").
std::string settings_section(const std::string& kind);

// A CSV cell as a setting: JSON when it parses as JSON, else the text.
Json cell_value(const std::string& text);

}  // namespace lt::batch
