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

GeotagOptions parse(const Args& args) {
    GeotagOptions o;
    std::vector<std::string> positional;
    bool only_positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (only_positional || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError(a + " braucht einen Wert");
            return args[++i];
        };
        if (a == "-h" || a == "--help") o.help = true;
        else if (a == "--offset") o.offset = number_option(a, value());
        else if (a == "--tz") {
            const std::string v = value();
            if (v == "auto") o.tz_minutes.reset();
            else o.tz_minutes = tz_option(v);
        }
        else if (a == "--max-gap") {
            const std::string v = value();
            o.max_gap = number_option(a, v);
            if (o.max_gap < 0) throw UsageError("--max-gap braucht eine Zahl ab 0: " + v);
        }
        else if (a == "--recursive") o.recursive = true;
        else if (a == "--interpolate") o.interpolate = true;
        else if (a == "--raw-sidecar") o.raw_sidecar = true;
        else if (a == "--no-backup") o.no_backup = true;
        else if (a == "--overwrite") o.overwrite = true;
        else if (a == "--set-time") o.set_time = true;
        else if (a == "--dry-run") o.dry_run = true;
        else if (a == "--json") o.json = true;
        else throw UsageError("unbekannte Option: " + a);
    }
    if (o.help) return o;
    if (positional.size() < 2) throw UsageError("TRACK und mindestens ein PATH erwartet");
    if (positional.front().empty()) throw UsageError("leerer Pfad statt einer Track-Datei");
    for (const auto& p : positional)
        if (p.empty()) throw UsageError("leerer Pfad statt eines Fotos oder Ordners");
    o.track = fs::absolute(positional[0]).string();
    for (size_t i = 1; i < positional.size(); ++i) o.paths.push_back(fs::absolute(positional[i]).string());
    return o;
}

// "UTC+02:00", "UTC−03:30".
std::string zone_text(int minutes) {
    char buf[32];
    const int a = minutes < 0 ? -minutes : minutes;
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// The camera's zone in force (the given one, else the suggested one, said
// on standard error with its reason) and the hint about a whole-hour shift.
struct ZoneChoice {
    double tz_minutes = 0.0;
    Json zone = nullptr;   // the suggestion, when --tz auto
    Json shift = nullptr;  // {hours, photos}
};

ZoneChoice choose_zone(lt::app::Api& api, const GeotagOptions& o) {
    ZoneChoice c;
    c.tz_minutes = o.tz_minutes.value_or(0.0);
    const Json hint = api.call("geotagger_zone_hint",
                               Json::array({o.offset, o.max_gap, o.tz_minutes ? Json(*o.tz_minutes) : Json()}));
    if (!hint.value("ok", false)) {
        if (!o.tz_minutes)
            std::cerr << "Warnung: Zeitzone nicht bestimmbar (" << hint.value("error", std::string("unbekannt"))
                      << "), nehme UTC+00:00\n";
        return c;
    }
    c.shift = hint["shift"];
    if (o.tz_minutes) return c;
    c.zone = hint["zone"];
    c.tz_minutes = hint.value("tz_minutes", 0.0);
    const std::string source = c.zone.value("source", std::string());
    std::cerr << "Kamera-Zeitzone: " << zone_text(static_cast<int>(c.tz_minutes));
    if (source == "photos")
        std::cerr << " (aus den Offset-Tags von " << c.zone.value("tagged", 0) << " Foto(s))";
    else if (source == "track")
        std::cerr << " (" << c.zone.value("zone", std::string()) << " am Ort des Tracks zur Aufnahmezeit)";
    else
        std::cerr << " (keine Hinweise; --tz setzt sie)";
    std::cerr << "\n";
    return c;
}

// Says so when whole hours of shift would place more photos on the track.
void warn_hour_shift(const ZoneChoice& c) {
    if (!c.shift.is_object()) return;
    const int hours = c.shift.value("hours", 0);
    std::cerr << "Hinweis: " << c.shift.value("photos", 0) << " Foto(s) mehr lägen mit " << (hours > 0 ? "+" : "")
              << hours << " h auf dem Track (Kamera-Uhr oder --tz prüfen; --offset " << hours * 3600 << ")\n";
}

// Waits for the background pass with a progress bar; false after Ctrl-C.
bool wait_for_pass(lt::app::Api& api, const InterruptWatch& watch, bool tty) {
    std::string last;
    for (;;) {
        const Json r = api.call("geotagger_poll_thumbs", Json::array({Json::array()}));
        const Json& p = r["progress"];
        const int total = p.value("total", 0), done = p.value("done", 0);
        draw_progress(tty, total ? double(done) / total : 1.0,
                      "Metadaten " + std::to_string(done) + "/" + std::to_string(total), last);
        if (!p.value("running", false)) break;
        if (watch.interrupted()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (tty) std::fprintf(stderr, "\n");
    return true;
}

std::string cell(const Json& v, int decimals = -1) {
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "ja" : "nein";
    if (decimals >= 0 && v.is_number()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
        return buf;
    }
    return v.dump();
}

void print_table(const Json& matches) {
    std::printf("%-28s %-19s %-25s %9s %-24s %s\n", "Name", "Aufnahmezeit", "Abgleichszeit (UTC)", "Δt [s]",
                "Position", "im Bereich");
    for (const auto& m : matches) {
        const std::string pos =
            m["lat"].is_null() ? "-" : cell(m["lat"], 6) + "," + cell(m["lon"], 6);
        std::printf("%-28s %-19s %-25s %9s %-24s %s\n", cell(m["name"]).c_str(), cell(m["photo_time"]).c_str(),
                    cell(m["matched_time_utc"]).c_str(), cell(m["time_delta_s"], 0).c_str(), pos.c_str(),
                    cell(m["in_range"]).c_str());
    }
}

// Registers the given paths: runs of files in one call, each folder in its
// own; every registration waits for its pass, since a new registration
// stops the running one.
int register_all(lt::app::Api& api, const GeotagOptions& o, const InterruptWatch& watch, bool tty) {
    Json files = Json::array();
    auto flush = [&]() -> int {
        if (files.empty()) return 0;
        const Json r = api.call("geotagger_register_photos", Json::array({files, false}));
        files = Json::array();
        if (!r.value("ok", false)) {
            std::cerr << "Fehler: " << r.value("error", std::string("unbekannt")) << "\n";
            return 1;
        }
        if (r["warning"].is_string()) std::cerr << "Warnung: " << r["warning"].get<std::string>() << "\n";
        return wait_for_pass(api, watch, tty) ? 0 : 130;
    };
    for (const auto& p : o.paths) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) {
            if (!fs::exists(p, ec)) std::cerr << "Warnung: nicht gefunden: " << p << "\n";
            files.push_back(p);
            continue;
        }
        if (int rc = flush()) return rc;
        const Json r = api.call("geotagger_load_photos_from_folder", Json::array({p, o.recursive, false}));
        if (!r.value("ok", false)) {
            std::cerr << "Fehler: " << p << ": " << r.value("error", std::string("unbekannt")) << "\n";
            return 1;
        }
        if (r["warning"].is_string()) std::cerr << "Warnung: " << r["warning"].get<std::string>() << "\n";
        if (!wait_for_pass(api, watch, tty)) return 130;
    }
    return flush();
}

// Runs the write job to its end. `backup_done` is called once, when the
// status first shows the backup finished (or there is none), so the caller
// can time the backup apart from the writing.
int write_photos(lt::app::Api& api, const GeotagOptions& o, const Json& to_write, const InterruptWatch& watch,
                 bool tty, Json& status, const std::function<void()>& backup_done) {
    const Json started = api.call("geotagger_start_write",
                                  Json::array({to_write, !o.no_backup, o.overwrite, o.set_time, o.offset, false, o.raw_sidecar}));
    if (!started.value("ok", false)) {
        if (started.value("error", std::string()) == "Keine Fotos zum Schreiben") {
            std::cerr << "Nichts zu schreiben: " << started.value("skipped_existing", 0)
                      << " Foto(s) haben schon eine Position (--overwrite ersetzt sie)\n";
            return 0;
        }
        std::cerr << "Fehler: " << started.value("error", std::string("unbekannt")) << "\n";
        return 1;
    }
    std::string last;
    bool cancel_sent = false, backup_seen = false;
    for (;;) {
        if (watch.interrupted() && !cancel_sent) {
            cancel_sent = true;
            api.call("geotagger_write_cancel");
            if (tty) std::fprintf(stderr, "\n");
            std::fprintf(stderr, "Abbruch angefordert …\n");
        }
        status = api.call("geotagger_write_status");
        const int total = status.value("total", 0), done = status.value("done", 0);
        const int skipped = status.value("skipped", 0);
        if (!backup_seen && (o.no_backup || status["backup_path"].is_string() || done + skipped > 0 ||
                             status.value("completed", false))) {
            backup_seen = true;
            backup_done();
        }
        const Json& name = status["current_name"];
        draw_progress(tty, total ? double(done + skipped) / total : 1.0,
                      std::to_string(done) + "/" + std::to_string(total) + " " + (name.is_string() ? name.get<std::string>() : ""),
                      last);
        if (status.value("completed", false)) break;
        // Often, so the ends of the backup and of the job are timed closely
        // (the --json phases); the status is a copy of a small record.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (tty) std::fprintf(stderr, "\n");
    for (const auto& e : status["errors"]) std::cerr << "Fehler: " << e.get<std::string>() << "\n";
    if (status["backup_path"].is_string()) std::cerr << "Backup: " << status["backup_path"].get<std::string>() << "\n";
    std::cerr << status.value("done", 0) << " von " << status.value("total", 0) << " Foto(s) geschrieben\n";
    if (cancel_sent) return 130;
    const bool all = status.value("done", 0) == status.value("total", 0) && status["errors"].empty();
    return all ? 0 : 1;
}

}  // namespace

int cmd_geotag(lt::app::Api& api, const Args& args) {
    GeotagOptions o;
    try {
        o = parse(args);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek geotag: " << e.what() << "\nusage: " << usage_of("geotag") << "\n";
        return 2;
    }
    if (o.help) {
        std::cout << command_help("geotag");
        return 0;
    }
    InterruptWatch watch;
    const bool tty = isatty(STDERR_FILENO);
    // Seconds per phase, in the --json output (the benchmark reads them).
    Json phases = Json::object();
    auto clock = std::chrono::steady_clock::now();
    auto lap = [&](const char* name) {
        const auto now = std::chrono::steady_clock::now();
        phases[name] = std::chrono::duration<double>(now - clock).count();
        clock = now;
    };
    const Json track = api.call("geotagger_load_gpx", Json::array({o.track}));
    if (!track.value("ok", false)) {
        std::cerr << "Fehler: " << o.track << ": " << track.value("error", std::string("unbekannt")) << "\n";
        return 1;
    }
    lap("track_s");
    if (int rc = register_all(api, o, watch, tty)) return rc;
    lap("register_s");
    const ZoneChoice zone = choose_zone(api, o);
    const Json matched =
        api.call("geotagger_match", Json::array({o.offset, o.max_gap, zone.tz_minutes, nullptr, o.interpolate}));
    lap("match_s");
    if (!matched.value("ok", false)) {
        std::cerr << "Fehler: " << matched.value("error", std::string("unbekannt")) << "\n";
        return 1;
    }
    const Json& matches = matched["matches"];
    Json to_write = Json::array();
    for (const auto& m : matches)
        if (m.value("in_range", false) && m["lat"].is_number()) to_write.push_back(m);
    if (!o.json) {
        print_table(matches);
        std::printf("%zu von %zu Foto(s) im Bereich des Tracks\n", to_write.size(), matches.size());
    }
    warn_hour_shift(zone);
    int rc = 0;
    Json status = nullptr;
    if (to_write.empty()) {
        std::cerr << "Kein Foto liegt im Zeitbereich des Tracks (--offset, --tz, --max-gap prüfen)\n";
        rc = 1;
    } else if (!o.dry_run) {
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
