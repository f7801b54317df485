/*
 * Reads a batch manifest, JSON or CSV, into numbered rows and checks them before anything is
 * rendered. parse_manifest_text picks the format, both readers build their rows through row_from,
 * and check_rows then completes the output names and tests each row. A fault in the manifest as a
 * whole throws ManifestError, while a fault in one row is stored in that row's error, so the
 * others can still run. Once a row has an error, the later checks skip it.
 */
#include "core/batch/manifest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "base/messages.h"

namespace lt::batch {

namespace fs = std::filesystem;

namespace {

// Members of a row that are the row's own, not settings.
const char* const ROW_MEMBERS[] = {"track", "kind", "output", "project", "parts", "set"};

bool row_member(const std::string& key) {
    return std::find(std::begin(ROW_MEMBERS), std::end(ROW_MEMBERS), key) != std::end(ROW_MEMBERS);
}

// Relative paths count from the manifest's folder, not the working directory: ../t/a.gpx in
// /data/m/batch.csv becomes /data/t/a.gpx. The ".." is resolved on the text alone, without asking
// the file system.
fs::path beside(const fs::path& manifest, const std::string& p) {
    fs::path path(p);
    if (path.is_relative()) path = manifest.parent_path() / path;
    return path.lexically_normal();
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// A row's own members and its settings.
JobRow row_from(const Json& obj, const fs::path& manifest, int number) {
    JobRow row;
    row.number = number;
    if (!obj.is_object()) {
        row.error = Msg("batch.row_not_object").de();
        return row;
    }
    if (auto it = obj.find("track"); it != obj.end() && !text_of(*it).empty())
        row.track = beside(manifest, text_of(*it)).string();
    row.kind = to_lower(trim(obj.contains("kind") ? text_of(obj["kind"]) : ""));
    if (row.kind.empty()) row.kind = "video";
    row.output = trim(obj.contains("output") ? text_of(obj["output"]) : "");
    if (auto it = obj.find("project"); it != obj.end() && !text_of(*it).empty())
        row.project = beside(manifest, text_of(*it)).string();
    // An absent, null or empty value keeps the row's initial count. A JSON string such as "3" is
    // converted first, while 2.5 is refused.
    if (auto it = obj.find("parts"); it != obj.end() && !it->is_null() && text_of(*it) != "") {
        const Json p = it->is_string() ? cell_value(it->get<std::string>()) : *it;
        // The range is tested on the wide type before narrowing, otherwise 4294967297 would be cut
        // down to 1 and pass.
        if (p.is_number_integer() && p.get<long long>() >= 1 && p.get<long long>() <= MAX_PARTS)
            row.parts = p.get<int>();
        else
            row.error = Msg("batch.bad_parts", {{"max", std::to_string(MAX_PARTS)}}).de();
    }
    // Null members are dropped, so they do not override a shared or project value. Members of
    // "set" are copied afterwards and win over a plain member of the same name.
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!row_member(it.key()) && !it.value().is_null()) row.set[it.key()] = it.value();
    if (auto it = obj.find("set"); it != obj.end() && it->is_object())
        for (auto s = it->begin(); s != it->end(); ++s) row.set[s.key()] = s.value();
    return row;
}

bool is_kind(const std::string& kind) {
    return std::any_of(std::begin(KINDS), std::end(KINDS), [&](const char* k) { return kind == k; });
}

// The checks that need no renderer: the track is there and readable, the
// kind is known, the output stays in the output folder and no two rows
// write the same file.
void check_rows(std::vector<JobRow>& rows) {
    // Maps each normalised output name to the row that claimed it first. A row claims its name
    // before its track is checked, so a row with a missing track still blocks that name for later
    // rows.
    std::map<std::string, int> outputs;
    for (auto& row : rows) {
        if (!row.error.empty()) continue;
        if (!is_kind(row.kind)) {
            row.error = Msg("batch.unknown_kind", {{"kind", row.kind}}).de();
            continue;
        }
        if (row.parts > 1 && row.kind != "video") {
            row.error = Msg("batch.parts_video_only").de();
            continue;
        }
        // Tries the row's own "name", then the track's file name, then "job" and the row number.
        // The shared settings are not merged yet, so a shared "name" has no effect here.
        if (row.output.empty()) {
            if (row.set.contains("name") && row.set["name"].is_string() && !row.set["name"].get<std::string>().empty()) {
                row.output = row.set["name"].get<std::string>();
            } else {
                const std::string stem =
                    row.track.empty() ? "job" + std::to_string(row.number) : fs::path(row.track).stem().string();
                // The kind keeps rows on one track apart: alps.gpx gives alps.mp4 as a video and
                // alps_heightanim.mp4 as a heightanim, which would otherwise claim the same file.
                row.output = stem + (row.kind == "video" ? "" : "_" + row.kind);
            }
        }
        if (fs::path(row.output).extension().empty()) row.output += default_extension(row.kind);
        const fs::path out(row.output);
        // Names starting with a dot are refused too. This also catches "dir/", which the line
        // above has turned into "dir/.mp4".
        bool escapes = out.is_absolute() || out.filename().empty() || out.filename().string()[0] == '.';
        // Compares whole path components, so "a..b.mp4" passes while "a/../b.mp4" is refused
        // although it would stay inside the folder.
        for (const auto& part : out)
            if (part == "..") escapes = true;
        if (escapes) {
            row.error = Msg("batch.bad_output", {{"name", row.output}}).de();
            continue;
        }
        // Normalising makes "a/./b.mp4" and "a/b.mp4" the same claim.
        const std::string key = out.lexically_normal().string();
        if (auto seen = outputs.find(key); seen != outputs.end()) {
            row.error = Msg("batch.duplicate_output", {{"name", row.output}, {"row", std::to_string(seen->second)}}).de();
            continue;
        }
        outputs[key] = row.number;
        if (row.track.empty()) {
            row.error = Msg("batch.track_missing").de();
            continue;
        }
        std::error_code ec;
        // The error_code overload makes a path that cannot be examined count as not found instead
        // of throwing and ending the check of all rows.
        if (!fs::is_regular_file(row.track, ec)) {
            row.error = Msg("batch.track_not_found", {{"path", row.track}}).de();
            continue;
        }
        if (::access(row.track.c_str(), R_OK) != 0) row.error = Msg("batch.track_unreadable", {{"path", row.track}}).de();
    }
}

// Accepts a bare array of rows, or an object with "jobs" and optional shared "settings". An object
// without "jobs" counts as empty and throws. Rows are numbered from 1.
Manifest from_json(const std::string& text, const fs::path& file) {
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) throw ManifestError(Msg("batch.manifest_bad_json", {{"path", file.string()}}));
    Manifest m;
    m.path = file;
    Json jobs = doc;
    if (doc.is_object()) {
        if (doc.contains("settings") && doc["settings"].is_object()) m.shared = doc["settings"];
        jobs = doc.contains("jobs") ? doc["jobs"] : Json::array();
    }
    if (!jobs.is_array() || jobs.empty()) throw ManifestError(Msg("batch.manifest_empty"));
    int n = 0;
    for (const auto& j : jobs) m.rows.push_back(row_from(j, file, ++n));
    return m;
}

// Blank lines go first, so the header may follow some and they take no row number: a header, a
// blank line and two tracks give rows 1 and 2. Row numbers in messages are therefore not line
// numbers of the file.
Manifest from_csv(const std::string& text, const fs::path& file) {
    auto table = parse_csv(text);
    // Blank lines are no rows.
    std::erase_if(table, [](const std::vector<std::string>& r) {
        return std::all_of(r.begin(), r.end(), [](const std::string& c) { return trim(c).empty(); });
    });
    if (table.empty()) throw ManifestError(Msg("batch.manifest_empty"));
    std::vector<std::string> header;
    for (const auto& h : table[0]) header.push_back(trim(h));
    if (std::find(header.begin(), header.end(), "track") == header.end())
        throw ManifestError(Msg("batch.manifest_no_track_column"));
    if (table.size() < 2) throw ManifestError(Msg("batch.manifest_empty"));
    Manifest m;
    m.path = file;
    for (size_t r = 1; r < table.size(); ++r) {
        Json obj = Json::object();
        for (size_t c = 0; c < header.size() && c < table[r].size(); ++c) {
            const std::string cell = trim(table[r][c]);
            // An empty cell leaves its key out altogether, so the shared or project value stays in
            // force for that row.
            if (cell.empty() || header[c].empty()) continue;
            const std::string& key = header[c];
            // The row's own cells and texts that only look like numbers
            // ("name" 2024) stay text.
            const bool text_column = key == "track" || key == "kind" || key == "output" || key == "project" ||
                                     key == "name" || key == "line_color";
            obj[key] = text_column ? Json(cell) : cell_value(cell);
        }
        m.rows.push_back(row_from(obj, file, static_cast<int>(r)));
    }
    return m;
}

}  // namespace

// Walks the text once, with "quoted" telling whether separators and line breaks belong to the
// cell. A doubled quote inside quotes stands for one, so "x ""y""" gives x "y". A blank line comes
// out as a row with one empty cell, which from_csv removes.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    // "any" tells whether the current line has begun, so a last line without a line break is kept
    // and a final line break adds no extra row.
    bool quoted = false, any = false;
    int line = 1, quote_line = 0;
    size_t i = 0;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) i = 3;  // a spreadsheet's byte-order mark
    // A manifest saved by a spreadsheet in a German locale uses ";".
    const size_t first_end = text.find('\n');
    const std::string first = text.substr(i, first_end == std::string::npos ? std::string::npos : first_end - i);
    // The semicolon is chosen only when the first line has one and no comma: "track;kind" splits
    // at ";", but "track,a;b" at ",".
    const char sep = first.find(',') == std::string::npos && first.find(';') != std::string::npos ? ';' : ',';
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++line;
                cell += c;
            }
            continue;
        }
        any = true;
        if (c == '"') {
            quoted = true;
            quote_line = line;
        } else if (c == sep) {
            row.push_back(std::move(cell));
            // A moved-from string has no specified content, so it is cleared before the next cell
            // is built.
            cell.clear();
        } else if (c == '\n' || c == '\r') {
            // Steps over the second half of a CRLF pair, which would otherwise count as another
            // line and add an empty row.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++line;
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
            any = false;
        } else {
            cell += c;
        }
    }
    if (quoted) throw ManifestError(Msg("batch.csv_unclosed_quote", {{"line", std::to_string(quote_line)}}));
    if (any) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Reads the cell as JSON and falls back to text: 30 becomes a number and true a boolean, while
// #ff0000 and 007 are not valid JSON and stay text. A cell holding null becomes a null, which
// row_from drops.
Json cell_value(const std::string& text) {
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return Json(text);
    return v;
}

std::string default_extension(const std::string& kind) {
    if (kind == "tourmap") return ".png";
    if (kind == "overlay") return ".mov";
    return ".mp4";
}

// Video and overlay share the "animator" settings, and any other unlisted kind falls there too.
std::string settings_section(const std::string& kind) {
    if (kind == "tourmap") return "tourmap";
    if (kind == "heightanim") return "heightanim";
    return "animator";
}

Manifest parse_manifest_text(const std::string& text, const fs::path& file) {
    const fs::path abs = fs::absolute(file).lexically_normal();
    // A byte-order mark is skipped for this test only; the readers get the whole text and deal
    // with the mark themselves.
    const std::string head = trim(text.substr(0, 64).rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3, 64) : text.substr(0, 64));
    const bool json = to_lower(abs.extension().string()) == ".json" || (!head.empty() && (head[0] == '{' || head[0] == '['));
    Manifest m = json ? from_json(text, abs) : from_csv(text, abs);
    check_rows(m.rows);
    return m;
}

Manifest read_manifest(const fs::path& file) {
    std::string text;
    try {
        text = read_file(file);
    } catch (const std::exception&) {
        throw ManifestError(Msg("batch.manifest_unreadable", {{"path", file.string()}}));
    }
    return parse_manifest_text(text, file);
}

}  // namespace lt::batch
