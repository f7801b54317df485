// `lumotrek geotag TRACK PATH...`: the geotagger workflow through the same
// bridge methods the interface uses: register, background pass, match,
// write job with backup.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "base/number_text.h"
#include "cli/help.h"
#include "cli/job_options.h"

namespace lt::cli {
namespace fs = std::filesystem;

namespace {

// Drives one geotagging run from the command line: load the track, register the photos, settle the
// camera zone, match, then write the positions. The track, the photos and the write job are held
// behind the Api, so the calls must come in this order, and background work is followed by
// polling. Tables and JSON go to standard output, while progress, warnings and errors go to
// standard error. Exit codes are 2 for wrong usage, 1 for a failure or no photo in range, and 130
// after an interrupt.
struct GeotagOptions {
    std::string track;
    std::vector<std::string> paths;
    double offset = 0.0;
    std::optional<double> tz_minutes;  // none: auto
    double max_gap = 600.0;
    bool recursive = false, no_backup = false, overwrite = false, set_time = false, dry_run = false, json = false;
    bool interpolate = false, raw_sidecar = false;
    bool help = false;
};

// Sorts arguments into options and positionals in one pass, and checks the positionals only after
// the loop. The first positional is the track, the others are photos or folders. Bad input is
// thrown as UsageError, which cmd_geotag turns into exit code 2.
GeotagOptions parse(const Args& args) {
    GeotagOptions o;
    std::vector<std::string> positional;
    bool only_positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // Empty arguments are kept as positionals so that the checks below can reject them with a
        // fitting message. A negative number after an option, as in "--offset -30", does not reach
        // this test, because value() has already consumed it.
        if (only_positional || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // "--max-gap=300" is split into the name "--max-gap" and the value "300", so the
        // comparisons below need only the bare name. Short options are not split.
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        // Must be called at most once per option: without an inline value each call moves i on by
        // one argument.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", a}}));
            return args[++i];
        };
        if (a == "-h" || a == "--help") o.help = true;
        else if (a == "--offset") o.offset = number_option(a, value());
        else if (a == "--tz") {
            const std::string v = value();
            // Resetting lets a later "--tz auto" undo an earlier explicit zone; the last one given
            // counts.
            if (v == "auto") o.tz_minutes.reset();
            else o.tz_minutes = tz_option(v);
        }
        else if (a == "--max-gap") {
            const std::string v = value();
            o.max_gap = number_option(a, v);
            if (o.max_gap < 0) throw UsageError(Msg("cli.max_gap_number", {{"value", v}}));
        }
        else if (a == "--recursive") o.recursive = true;
        else if (a == "--interpolate") o.interpolate = true;
        else if (a == "--raw-sidecar") o.raw_sidecar = true;
        else if (a == "--no-backup") o.no_backup = true;
        else if (a == "--overwrite") o.overwrite = true;
        else if (a == "--set-time") o.set_time = true;
        else if (a == "--dry-run") o.dry_run = true;
        else if (a == "--json") o.json = true;
        else throw UsageError(Msg("cli.unknown_option", {{"option", a}}));
    }
    // Help is honoured after the loop, so an unknown option beside it is still an error, but
    // missing paths are not.
    if (o.help) return o;
    if (positional.size() < 2) throw UsageError(Msg("cli.track_and_path_expected"));
    if (positional.front().empty()) throw UsageError(Msg("cli.empty_track_path"));
    for (const auto& p : positional)
        if (p.empty()) throw UsageError(Msg("cli.empty_photo_path"));
    // Relative paths are resolved against the current directory here, so the Api gets absolute
    // ones.
    o.track = fs::absolute(positional[0]).string();
    for (size_t i = 1; i < positional.size(); ++i) o.paths.push_back(fs::absolute(positional[i]).string());
    return o;
}

// "UTC+02:00", "UTC−03:30".
std::string zone_text(int minutes) {
    char buf[32];
    // The sign is printed apart from the digits. For -30 the hour part is 0 and would lose the
    // minus; with the absolute value the result is "UTC-00:30".
    const int a = minutes < 0 ? -minutes : minutes;
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// The camera's zone in force (the given one, else the suggested one, said
// on standard error with its reason) and the hint about a whole-hour shift.
struct ZoneChoice {
    // Minutes east of UTC, as zone_text prints them. It stays 0 when no zone was given and the
    // hint call fails.
    double tz_minutes = 0.0;
    Json zone = nullptr;   // the suggestion, when --tz auto
    Json shift = nullptr;  // {hours, photos}
};

// Asks for the hint even when the zone is given, because the same answer carries the whole-hour
// shift. A given zone wins over the suggested one, and then the zone field stays null.
ZoneChoice choose_zone(lt::app::Api& api, const GeotagOptions& o) {
    ZoneChoice c;
    c.tz_minutes = o.tz_minutes.value_or(0.0);
    // A null third argument stands for an unset zone, that is, --tz auto.
    const Json hint = api.call("geotagger_zone_hint",
                               Json::array({o.offset, o.max_gap, o.tz_minutes ? Json(*o.tz_minutes) : Json()}));
    // A failed hint does not end the run. It is reported only in auto mode, where the zone then
    // falls back to 0; with a given zone nothing depends on it.
    if (!hint.value("ok", false)) {
        if (!o.tz_minutes)
            std::cerr << say("cli.zone_unknown", {{"reason", reason_text(hint)}}) << "\n";
        return c;
    }
    c.shift = hint["shift"];
    if (o.tz_minutes) return c;
    c.zone = hint["zone"];
    c.tz_minutes = hint.value("tz_minutes", 0.0);
    const std::string source = c.zone.value("source", std::string());
    std::cerr << say("cli.camera_zone", {{"zone", zone_text(static_cast<int>(c.tz_minutes))}}) << " ";
    if (source == "photos")
        std::cerr << say("cli.zone_from_photos", {{"n", std::to_string(c.zone.value("tagged", 0))}});
    else if (source == "track")
        std::cerr << say("cli.zone_from_track", {{"zone", c.zone.value("zone", std::string())}});
    else
        std::cerr << say("cli.zone_no_hints");
    std::cerr << "\n";
    return c;
}

// Says so when whole hours of shift would place more photos on the track.
void warn_hour_shift(const ZoneChoice& c) {
    // The shift stays null if the hint failed; anything but an object means there is nothing to
    // say.
    if (!c.shift.is_object()) return;
    const int hours = c.shift.value("hours", 0);
    // std::to_string writes the minus itself, so only the plus is added: 2 gives "+2" and 7200
    // seconds, -1 gives "-1" and -3600.
    std::cerr << say("cli.hour_shift", {{"n", std::to_string(c.shift.value("photos", 0))},
                                        {"hours", (hours > 0 ? "+" : "") + std::to_string(hours)},
                                        {"seconds", std::to_string(hours * 3600)}})
              << "\n";
}

// Waits for the background pass with a progress bar; false after Ctrl-C.
bool wait_for_pass(lt::app::Api& api, const InterruptWatch& watch, bool tty) {
    // draw_progress gets this same string on every round, so it must outlive the loop.
    std::string last;
    for (;;) {
        // The outer array is the argument list, so the method receives one argument, an empty
        // array.
        const Json r = api.call("geotagger_poll_thumbs", Json::array({Json::array()}));
        const Json& p = r["progress"];
        const int total = p.value("total", 0), done = p.value("done", 0);
        // Drawn before the running test, so the final state is shown too. A total of 0 counts as a
        // full bar and avoids dividing by zero.
        draw_progress(tty, total ? double(done) / total : 1.0,
                      say("cli.metadata_progress", {{"done", std::to_string(done)}, {"total", std::to_string(total)}}),
                      last);
        // The end of the pass is tested before the interrupt, so a pass that has already finished
        // returns true even if Ctrl-C came in the meantime.
        if (!p.value("running", false)) break;
        if (watch.interrupted()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (tty) std::fprintf(stderr, "\n");
    return true;
}

// Text for one table cell. Null becomes "-", and strings are returned as they are, since dump()
// would put them in quotes. decimals applies to numbers only; negative means the JSON spelling of
// the number.
std::string cell(const Json& v, int decimals = -1) {
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return say(v.get<bool>() ? "cli.yes" : "cli.no");
    if (decimals >= 0 && v.is_number()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
        return buf;
    }
    return v.dump();
}

// `text` cut or filled with blanks to `width` characters (UTF-8 aware); a
// cut text ends in "…".
std::string column(const std::string& text, size_t width, bool right = false) {
    // Byte offsets at which characters start; UTF-8 continuation bytes have the form 10xxxxxx and
    // are passed over. The size of this list is the length in characters.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    // The ellipsis takes the last place. "Zürich" at width 5 has starts 0, 1, 3, 4, 5, 6; cutting
    // at starts[4] = 5 keeps "Züri", and "…" makes five characters. The width must be at least 1.
    if (starts.size() > width) return text.substr(0, starts[width - 1]) + "…";
    // Cannot wrap below zero, because longer texts have returned above.
    const std::string fill(width - starts.size(), ' ');
    return right ? fill + text : text + fill;
}

// "2024-05-01T10:00:00+00:00" as "2024-05-01 10:00:00": the column says UTC.
std::string utc_cell(const Json& v) {
    std::string t = cell(v);
    // Only text with a "T" at position 10 is rewritten; the "-" of an unmatched photo passes
    // through unchanged.
    if (t.size() >= 19 && t[10] == 'T') t = t.substr(0, 10) + " " + t.substr(11, 8);
    return t;
}

// Fits 100 columns: the name is cut to 20 characters, the position (last)
// has 5 decimals (about a metre).
void print_table(const Json& matches) {
    auto row = [](const std::string& name, const std::string& capture, const std::string& matched,
                  const std::string& delta, const std::string& in_range, const std::string& pos) {
        std::printf("%s\n", (column(name, 20) + " " + column(capture, 19) + " " + column(matched, 19) + " " +
                             column(delta, 7, true) + " " + column(in_range, 10) + " " + pos)
                                .c_str());
    };
    row(say("cli.col_name"), say("cli.col_capture"), say("cli.col_matched"), "Δt [s]", say("cli.col_in_range"),
        say("cli.col_position"));
    for (const auto& m : matches) {
        // A photo without a latitude shows a single dash instead of a pair of them.
        const std::string pos = m["lat"].is_null() ? "-" : cell(m["lat"], 5) + "," + cell(m["lon"], 5);
        row(cell(m["name"]), cell(m["photo_time"]), utc_cell(m["matched_time_utc"]), cell(m["time_delta_s"], 0),
            cell(m["in_range"]), pos);
    }
}

// Registers the given paths: runs of files in one call, each folder in its
// own; every registration waits for its pass, since a new registration
// stops the running one.
int register_all(lt::app::Api& api, const GeotagOptions& o, const InterruptWatch& watch, bool tty) {
    // Files collected since the last flush. For "a.jpg b.jpg dir c.jpg" there are three
    // registrations: a and b together, then dir, then c.
    Json files = Json::array();
    // Returns 0, 1 for a refused registration or 130 after an interrupt; register_all passes these
    // on as its own result.
    auto flush = [&]() -> int {
        if (files.empty()) return 0;
        const Json r = api.call("geotagger_register_photos", Json::array({files, false}));
        // Emptied at once, so the next run of files starts fresh and nothing is registered twice.
        files = Json::array();
        if (!r.value("ok", false)) {
            std::cerr << say("cli.error", {{"reason", reason_text(r)}}) << "\n";
            return 1;
        }
        if (const std::string w = warning_text(r); !w.empty()) std::cerr << say("cli.warning", {{"reason", w}}) << "\n";
        return wait_for_pass(api, watch, tty) ? 0 : 130;
    };
    for (const auto& p : o.paths) {
        std::error_code ec;
        // The error_code overloads keep an unreadable path from throwing. Whatever is not a
        // directory, including a missing path, is handed on as a file after the warning.
        if (!fs::is_directory(p, ec)) {
            if (!fs::exists(p, ec)) std::cerr << say("cli.not_found_warning", {{"path", p}}) << "\n";
            files.push_back(p);
            continue;
        }
        // Files named before this folder go first, which keeps the order of the command line and
        // lets their pass end before the folder's begins.
        if (int rc = flush()) return rc;
        const Json r = api.call("geotagger_load_photos_from_folder", Json::array({p, o.recursive, false}));
        if (!r.value("ok", false)) {
            std::cerr << say("cli.error_at", {{"path", p}, {"reason", reason_text(r)}}) << "\n";
            return 1;
        }
        if (const std::string w = warning_text(r); !w.empty()) std::cerr << say("cli.warning", {{"reason", w}}) << "\n";
        if (!wait_for_pass(api, watch, tty)) return 130;
    }
    // Registers the files after the last folder; with none left it returns 0.
    return flush();
}

// Runs the write job to its end. `backup_done` is called once, when the
// status first shows the backup finished (or there is none), so the caller
// can time the backup apart from the writing.
int write_photos(lt::app::Api& api, const GeotagOptions& o, const Json& to_write, const InterruptWatch& watch,
                 bool tty, Json& status, const std::function<void()>& backup_done) {
    // The backup is on unless --no-backup was given, hence the negation. Matches go in as whole
    // JSON rows, as geotagger_match returned them.
    const Json started = api.call("geotagger_start_write",
                                  Json::array({to_write, !o.no_backup, o.overwrite, o.set_time, o.offset, false, o.raw_sidecar}));
    if (!started.value("ok", false)) {
        // The case is recognised by the exact German error text, so this literal must stay equal
        // to the one the Api returns. Having nothing left to write counts as success; status stays
        // as the caller set it, and backup_done is not called.
        if (started.value("error", std::string()) == "Keine Fotos zum Schreiben") {
            std::cerr << say("cli.nothing_to_write", {{"n", std::to_string(started.value("skipped_existing", 0))}})
                      << "\n";
            return 0;
        }
        std::cerr << say("cli.error", {{"reason", reason_text(started)}}) << "\n";
        return 1;
    }
    std::string last;
    bool cancel_sent = false, backup_seen = false;
    for (;;) {
        // The cancel request is sent once, and the loop then goes on until the job reports
        // completed, so the counts and errors printed below are final.
        if (watch.interrupted() && !cancel_sent) {
            cancel_sent = true;
            api.call("geotagger_write_cancel");
            if (tty) std::fprintf(stderr, "\n");
            std::fprintf(stderr, "%s\n", say("cli.cancel_requested").c_str());
        }
        // Written straight into the caller's object, so after the loop it holds the final status
        // for the JSON output.
        status = api.call("geotagger_write_status");
        const int total = status.value("total", 0), done = status.value("done", 0);
        const int skipped = status.value("skipped", 0);
        // A backup path, a first handled photo or the end of the job each show that the backup
        // phase is over. Testing completed as well makes sure the callback runs before the loop is
        // left, even if the job ends with neither of the others.
        if (!backup_seen && (o.no_backup || status["backup_path"].is_string() || done + skipped > 0 ||
                             status.value("completed", false))) {
            backup_seen = true;
            backup_done();
        }
        const Json& name = status["current_name"];
        // Skipped photos move the bar but are not in the printed count: 3 done and 2 skipped of 10
        // draw half a bar beside "3/10".
        draw_progress(tty, total ? double(done + skipped) / total : 1.0,
                      std::to_string(done) + "/" + std::to_string(total) + " " + (name.is_string() ? name.get<std::string>() : ""),
                      last);
        if (status.value("completed", false)) break;
        // Often, so the ends of the backup and of the job are timed closely
        // (the --json phases); the status is a copy of a small record.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (tty) std::fprintf(stderr, "\n");
    for (const auto& e : status["errors"]) std::cerr << say("cli.error", {{"reason", localized(e.get<std::string>())}}) << "\n";
    if (status["backup_path"].is_string())
        std::cerr << say("cli.backup_at", {{"path", status["backup_path"].get<std::string>()}}) << "\n";
    std::cerr << say("cli.photos_written", {{"done", std::to_string(status.value("done", 0))},
                                            {"total", std::to_string(status.value("total", 0))}})
              << "\n";
    // Once a cancel was sent the result is 130, even if the job managed to finish all its photos.
    if (cancel_sent) return 130;
    // Success needs every photo written and no error reported.
    const bool all = status.value("done", 0) == status.value("total", 0) && status["errors"].empty();
    return all ? 0 : 1;
}

}  // namespace

// Runs the phases in order and stops at the first one that fails. Once matching has succeeded, the
// later steps only set rc, so the JSON document is printed for a dry run, an empty selection or a
// failed write as well.
int cmd_geotag(lt::app::Api& api, const Args& args) {
    GeotagOptions o;
    try {
        o = parse(args);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek geotag: " << reason_text(e) << "\nusage: " << usage_of("geotag") << "\n";
        return 2;
    }
    if (o.help) {
        std::cout << command_help("geotag");
        return 0;
    }
    // Created before the first Api call and passed by reference to each waiting loop, so they all
    // look at the same interrupt state.
    InterruptWatch watch;
    // Standard error is tested, not standard output, because the progress goes there; the table or
    // JSON can be piped without losing the bar.
    const bool tty = isatty(STDERR_FILENO);
    // Seconds per phase, in the --json output (the benchmark reads them).
    Json phases = Json::object();
    auto clock = std::chrono::steady_clock::now();
    // Stores the seconds since the previous lap and restarts the clock, so the phases follow each
    // other without overlap. Work between two laps counts towards the later one.
    auto lap = [&](const char* name) {
        const auto now = std::chrono::steady_clock::now();
        phases[name] = std::chrono::duration<double>(now - clock).count();
        clock = now;
    };
    const Json track = api.call("geotagger_load_gpx", Json::array({o.track}));
    if (!track.value("ok", false)) {
        std::cerr << say("cli.error_at", {{"path", o.track}, {"reason", reason_text(track)}}) << "\n";
        return 1;
    }
    lap("track_s");
    if (int rc = register_all(api, o, watch, tty)) return rc;
    lap("register_s");
    // Comes after registration, when the passes over the photos have ended. It has no lap of its
    // own, so its time is part of match_s.
    const ZoneChoice zone = choose_zone(api, o);
    const Json matched =
        api.call("geotagger_match", Json::array({o.offset, o.max_gap, zone.tz_minutes, nullptr, o.interpolate}));
    lap("match_s");
    if (!matched.value("ok", false)) {
        std::cerr << say("cli.error", {{"reason", reason_text(matched)}}) << "\n";
        return 1;
    }
    const Json& matches = matched["matches"];
    // Full copies of the rows that are in range and have a numeric latitude; the table and the
    // JSON still list all matches.
    Json to_write = Json::array();
    for (const auto& m : matches)
        if (m.value("in_range", false) && m["lat"].is_number()) to_write.push_back(m);
    // With --json the table is left out, so standard output carries nothing but the JSON document.
    if (!o.json) {
        print_table(matches);
        std::printf("%s\n", say("cli.photos_in_range", {{"n", std::to_string(to_write.size())},
                                                         {"total", std::to_string(matches.size())}})
                                .c_str());
    }
    warn_hour_shift(zone);
    int rc = 0;
    // Stays null if no write job runs, which shows as "write": null in the JSON.
    Json status = nullptr;
    if (to_write.empty()) {
        std::cerr << say("cli.no_photo_in_range") << "\n";
        rc = 1;
    } else if (!o.dry_run) {
        // The callback closes backup_s while the job is still running, so write_s covers only what
        // follows. If the job does not start, backup_s is absent and write_s holds the whole call.
        rc = write_photos(api, o, to_write, watch, tty, status, [&] { lap("backup_s"); });
        lap("write_s");
    }
    if (o.json)
        std::cout << Json{{"matches", matches}, {"write", status}, {"phases", phases},
                          {"tz_minutes", zone.tz_minutes}, {"zone", zone.zone}}
                         .dump()
                  << std::endl;
    return rc;
}

}  // namespace lt::cli
