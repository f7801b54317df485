/*
 * Turns checked manifest rows into numbered tasks, merges the settings each row renders with, and
 * keeps the records that tell whether an output is up to date. resolve_settings has to run before
 * plan_tasks, because it can still give a row an error and such rows get no tasks, and before
 * job_hash, which hashes the merged settings. Each task leaves its result as a JSON file under the
 * work directory, and write_report turns a list of results into the JSON and CSV reports.
 */
#include "core/batch/jobs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/digest.h"
#include "base/json_store.h"
#include "base/text.h"
#include "base/messages.h"

namespace lt::batch {

namespace fs = std::filesystem;

namespace {

const char* const SECTIONS[] = {"animator", "tourmap", "heightanim"};

bool is_section(const std::string& key) {
    return std::any_of(std::begin(SECTIONS), std::end(SECTIONS), [&](const char* s) { return key == s; });
}

// Members that are no module setting but the renderers read them
// (the name of the track, its colour).
bool always_known(const std::string& key) { return key == "name" || key == "line_color"; }

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_cell(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The index is the list's length before the push, so indices run from 0 without gaps even when
// rows are skipped. With row 1 whole, row 2 in error and row 3 in three parts, task 0 is row 1 and
// tasks 1 to 3 are parts 0 to 2 of row 3.
std::vector<Task> plan_tasks(const Manifest& m) {
    std::vector<Task> tasks;
    for (const auto& row : m.rows) {
        if (!row.error.empty()) continue;
        for (int p = 0; p < row.parts; ++p)
            tasks.push_back({static_cast<int>(tasks.size()), row.number, p, row.parts});
    }
    return tasks;
}

Json project_settings(const fs::path& file, const std::string& section) {
    Json doc;
    try {
        doc = Json::parse(read_file(file), nullptr, false);
    } catch (const std::exception&) {
        // A failed read takes the same path as bad JSON, which the parser reports as a discarded
        // value instead of throwing, so one check below covers both.
        doc = Json::value_t::discarded;
    }
    if (doc.is_discarded() || !doc.is_object())
        throw ManifestError(Msg("batch.project_unreadable", {{"path", file.string()}}));
    if (doc.contains("settings") && doc["settings"].is_object()) doc = doc["settings"];
    bool names_module = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) names_module = names_module || is_section(it.key());
    if (!names_module) return doc;
    // Once any module is named, loose members beside it are ignored, and a module the document
    // does not hold gives an empty object rather than an error.
    return doc.contains(section) && doc[section].is_object() ? doc[section] : Json::object();
}

// Builds each row's settings in a fresh object where later layers overwrite earlier ones: a key
// set to 1 by the preset, 2 by the shared settings and 3 by the row ends as 3. Unknown keys are
// dropped from the preset, the project and the shared module objects; only a plain shared key or
// the row's own key is an error.
void resolve_settings(Manifest& m, const Json& preset_doc, const KnownKey& known) {
    // A shared setting that no module knows is a typo for every row.
    for (auto it = m.shared.begin(); it != m.shared.end(); ++it) {
        if (is_section(it.key()) && it.value().is_object()) continue;
        if (always_known(it.key())) continue;
        bool any = false;
        for (const char* s : SECTIONS) any = any || known(s, it.key());
        // Thrown before any row is touched, so the manifest is unchanged when this fails.
        if (!any) throw ManifestError(Msg("batch.unknown_key", {{"key", it.key()}, {"kind", "manifest"}}));
    }
    for (auto& row : m.rows) {
        if (!row.error.empty()) continue;
        const std::string section = settings_section(row.kind);
        Json s = Json::object();
        auto take_known = [&](const Json& from) {
            if (!from.is_object()) return;
            for (auto it = from.begin(); it != from.end(); ++it)
                if (known(section, it.key()) || always_known(it.key())) s[it.key()] = it.value();
        };
        // What the interface saved may hold members this version no longer
        // has: those are left out quietly.
        if (preset_doc.is_object() && !preset_doc.empty()) {
            Json p = preset_doc;
            if (p.contains("settings") && p["settings"].is_object()) p = p["settings"];
            bool names_module = false;
            for (auto it = p.begin(); it != p.end(); ++it) names_module = names_module || is_section(it.key());
            take_known(names_module ? (p.contains(section) ? p[section] : Json::object()) : p);
        }
        for (auto it = m.shared.begin(); it != m.shared.end(); ++it) {
            if (is_section(it.key()) && it.value().is_object()) continue;
            if (known(section, it.key()) || always_known(it.key())) s[it.key()] = it.value();
        }
        // Applied after the plain shared members, so a value under the module's name wins over a
        // plain one with the same key.
        if (m.shared.contains(section)) take_known(m.shared[section]);
        if (!row.project.empty()) {
            try {
                take_known(project_settings(row.project, section));
            } catch (const ManifestError& e) {
                // Only this row fails; its own settings stay unmerged and the loop goes on with
                // the next row.
                row.error = e.what();
                continue;
            }
        }
        for (auto it = row.set.begin(); it != row.set.end(); ++it) {
            if (!known(section, it.key()) && !always_known(it.key())) {
                row.error = Msg("batch.unknown_key", {{"key", it.key()}, {"kind", row.kind}}).de();
                break;
            }
            s[it.key()] = it.value();
        }
        // Replaced only now because the loop above still reads the row's own settings; a row in
        // error keeps them as they were.
        if (row.error.empty()) row.set = std::move(s);
    }
}

// Of the output name only the extension counts, so renaming an output leaves the hash as it was,
// while going from .mp4 to .mov changes it.
std::string job_hash(const JobRow& row, const std::string& version) {
    // Sorted members, so that the order of the manifest's columns does not
    // count.
    const nlohmann::json settings = nlohmann::json::parse(row.set.dump());
    std::string track;
    try {
        track = sha1_hex(read_file(row.track));
    } catch (const std::exception&) {
        // A fixed word stands in for the digest, so an unreadable track still gives a hash instead
        // of an exception.
        track = "unreadable";
    }
    const nlohmann::json doc = {{"kind", row.kind}, {"parts", row.parts}, {"settings", settings},
                                {"track", track},   {"version", version}, {"output_ext", fs::path(row.output).extension().string()}};
    return sha1_hex(doc.dump());
}

fs::path work_dir(const fs::path& out_dir) { return out_dir / ".lumotrek-batch"; }

// For out/a.mp4 this is out/.a.mp4.job. The manifest check refuses output names that start with a
// dot, so a row's output cannot overwrite a record.
fs::path hash_record_path(const fs::path& output) {
    return output.parent_path() / ("." + output.filename().string() + ".job");
}

// An empty output never matches, and a missing or unreadable record counts as no match. The trim
// removes the newline that record_hash appends.
bool output_matches(const fs::path& output, const std::string& hash) {
    std::error_code ec;
    if (!fs::is_regular_file(output, ec) || fs::file_size(output, ec) == 0) return false;
    try {
        return trim(read_file(hash_record_path(output))) == hash;
    } catch (const std::exception&) {
        return false;
    }
}

void record_hash(const fs::path& output, const std::string& hash) { write_file_atomic(hash_record_path(output), hash + "\n"); }

fs::path part_path(const fs::path& out_dir, const JobRow& row, int part) {
    const fs::path out(row.output);
    return work_dir(out_dir) / "parts" /
           fmt::format("row{}-part{}{}", row.number, part, out.extension().string());
}

Json result_to_json(const Result& r) {
    Json j = {{"row", r.row}, {"job", r.job}, {"status", r.status}, {"output", r.output},
              {"seconds", std::round(r.seconds * 10.0) / 10.0}, {"error", r.error}};
    // Left out for a whole row; result_from_json then falls back to -1, so the value survives the
    // round trip.
    if (r.part >= 0) j["part"] = r.part;
    return j;
}

// Missing members take defaults, but one of the wrong type throws, except "seconds", which becomes
// 0. read_task_result relies on the throw to treat a damaged file as no result.
Result result_from_json(const Json& j) {
    Result r;
    r.row = j.value("row", 0);
    r.part = j.value("part", -1);
    r.job = j.value("job", std::string());
    r.status = j.value("status", std::string());
    r.output = j.value("output", std::string());
    r.seconds = j.contains("seconds") && j["seconds"].is_number() ? j["seconds"].get<double>() : 0.0;
    r.error = j.value("error", std::string());
    return r;
}

fs::path task_result_path(const fs::path& out_dir, int task) {
    return work_dir(out_dir) / "tasks" / fmt::format("task-{}.json", task);
}

void write_task_result(const fs::path& out_dir, int task, const Result& r) {
    const fs::path file = task_result_path(out_dir, task);
    fs::create_directories(file.parent_path());
    write_file_atomic(file, dump_store_json(result_to_json(r)));
}

std::optional<Result> read_task_result(const fs::path& out_dir, int task) {
    try {
        Json j = Json::parse(read_file(task_result_path(out_dir, task)), nullptr, false);
        if (!j.is_object()) return std::nullopt;
        return result_from_json(j);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string report_csv(const std::vector<Result>& rows) {
    std::string out = "job,status,output,seconds,error\n";
    for (const auto& r : rows)
        out += fmt::format("{},{},{},{:.1f},{}\n", csv_cell(r.job), r.status, csv_cell(r.output), r.seconds,
                           csv_cell(r.error));
    return out;
}

// Any status other than "done" or "skipped", even an empty one, counts as failed, so the three
// counts add up to the number of rows.
void write_report(const fs::path& out_dir, const std::vector<Result>& rows) {
    Json jobs = Json::array();
    Tally t;
    for (const auto& r : rows) {
        jobs.push_back(result_to_json(r));
        if (r.status == "done") ++t.done;
        else if (r.status == "skipped") ++t.skipped;
        else ++t.failed;
    }
    Json doc = {{"done", t.done}, {"skipped", t.skipped}, {"failed", t.failed}, {"jobs", jobs}};
    write_file_atomic(out_dir / "batch-report.json", dump_store_json(doc));
    write_file_atomic(out_dir / "batch-report.csv", report_csv(rows));
}

}  // namespace lt::batch
