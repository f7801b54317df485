// `lumotrek convert TRACK -o OUT [--format F]`: a track in any readable
// format written in any export format, with the same writers the export
// methods use.
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"
#include "core/imports/imports.h"
#include "core/trackio/trackio.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::cli {
namespace {

// Turns the argument list into a checked set of options, then reads the track, converts its points
// and writes the result to one output file. parse() either returns a complete ConvertOptions,
// returns early with help set, or throws UsageError, so the conversion starts only with a track,
// an output and a supported format. Usage errors end with exit code 2, failures while reading or
// writing with 1. On success the absolute output path is the one line on standard output.
struct ConvertOptions {
    std::string track;
    std::string output;
    std::string format;
    bool help = false;
};

ConvertOptions parse(const Args& args) {
    ConvertOptions o;
    std::optional<std::string> format;
    bool positional_only = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the value from "name=value" if the argument has that form, else from the next
        // argument. The second case advances i, so the loop does not see the value again as a
        // track or an option.
        auto value = [&](const std::string& name) {
            if (a.size() > name.size() && a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", name}}));
            return args[++i];
        };
        if (!positional_only && (a == "-h" || a == "--help")) {
            o.help = true;
            return o;
        }
        if (!positional_only && a == "--") {
            positional_only = true;
        } else if (!positional_only && (a == "-o" || a == "--output" || a.rfind("--output=", 0) == 0)) {
            o.output = value(a == "-o" ? "-o" : "--output");
        } else if (!positional_only && (a == "--format" || a.rfind("--format=", 0) == 0)) {
            format = to_lower(value("--format"));
        } else if (!positional_only && a.size() > 1 && a[0] == '-') {
            throw UsageError(Msg("cli.unknown_option", {{"option", a}}));
        } else if (o.track.empty()) {
            o.track = a;
        } else {
            throw UsageError(Msg("cli.only_one_track", {{"value", a}}));
        }
    }
    if (o.track.empty()) throw UsageError(Msg("cli.track_missing"));
    if (o.output.empty()) throw UsageError(Msg("cli.output_missing"));
    if (!format) {
        // Without --format the extension decides: "out/Trip.GPX" gives ".GPX", lowered and
        // stripped of its dot to "gpx". A name with no extension leaves an empty string for the
        // check below.
        std::string ext = to_lower(fs::path(o.output).extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        if (!trackio::is_supported_export(ext))
            throw UsageError(Msg("cli.format_from_extension", {{"output", o.output}}));
        format = ext;
    }
    // Needed for a format given with --format; one taken from the extension has already passed the
    // same check.
    if (!trackio::is_supported_export(*format)) throw UsageError(Msg("cli.unknown_format", {{"format", *format}}));
    o.format = *format;
    return o;
}

}  // namespace

int cmd_convert(lt::app::Api&, const Args& args) {
    ConvertOptions o;
    try {
        o = parse(args);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek convert: " << reason_text(e) << "\nusage: " << usage_of("convert") << "\n";
        return 2;
    }
    if (o.help) {
        std::cout << command_help("convert");
        return 0;
    }
    try {
        const gpx::ParsedTrack track = imports::read_track(o.track);
        for (const auto& w : track.warnings) std::cerr << "lumotrek convert: " << localized(w.message) << "\n";
        // A track without a name of its own is named after its file: "rides/alps.gpx" becomes
        // "alps".
        const std::string name = track.stats.name ? *track.stats.name : fs::path(o.track).stem().string();
        const auto [bytes, mime] = trackio::export_payload(trackio::export_points(track.points), o.format, name);
        const fs::path out = fs::absolute(o.output);
        write_file_atomic(out, bytes);
        std::cout << out.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "lumotrek convert: " << reason_text(e) << "\n";
        return 1;
    }
}

}  // namespace lt::cli
