#pragma once
// Options shared by the job commands (heightanim, render, tourmap):
//   TRACK [-o OUT] [--width W] [--height H] [--fps F] [--duration S]
//   [--hold S] [--transparent] [--set KEY=JSON ...]
// Each command turns them into its bridge request with job_request().
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "base/error.h"
#include "base/json.h"

namespace lt::cli {

// A command line that cannot be understood; the message says why.
LT_DECLARE_ERROR(UsageError);

struct JobOptions {
    std::string track;                  // the (first) positional argument, made absolute
    std::vector<std::string> more_tracks;  // further ones, where a command takes several
    std::optional<std::string> output;  // -o / --output, made absolute
    std::optional<int> width, height, fps;
    std::optional<double> duration, hold;  // seconds
    bool transparent = false;
    Json set = Json::object();  // --set KEY=JSON, in order; later ones win
    bool help = false;          // -h / --help (nothing else is checked then)
};

// Parses `args` (the words after the command name). Options take their value
// as the next word or after "=" (--width=320). Throws UsageError for unknown
// options, missing or malformed values, values outside the jobs' bounds, a
// missing or empty TRACK, and a second one unless `many_tracks`. `typed` (a module section of the settings
// defaults) gives the kind each --set member must have: a number stays a
// number, a truth value true or false, a list a list.
JobOptions parse_job_options(const Args& args, const Json& typed = Json::object(), bool many_tracks = false);

// A command-line value for request member `key`, checked as the bridge
// checks it (width, height, fps, duration_s, hold_s, intro_s). `option`
// names it in the message. Throws UsageError.
Json checked_value(const std::string& option, const std::string& key, const std::string& text, bool whole);

// The value of `opt` as a number; UsageError naming the option otherwise.
double number_option(const std::string& opt, const std::string& v);
// "+02:00", "-03:30", "+5" (hours) -> minutes east of UTC; UsageError otherwise.
double tz_option(const std::string& v);

// A map style key of MAP_STYLES; UsageError listing them otherwise.
std::string checked_style(const std::string& option, const std::string& key);

// Request member names a command uses for the common options.
struct RequestKeys {
    std::string track = "gpx_path";
    std::string output = "output_path";
    std::string width = "width";
    std::string height = "height";
    std::string fps = "fps";
    std::string duration = "duration_s";
    std::string hold = "hold_s";
    std::string transparent = "transparent_background";
};

// The bridge request: the given options under `keys`, then every --set
// member on top (so --set can override anything).
Json job_request(const JobOptions& opts, const RequestKeys& keys = {});

}  // namespace lt::cli
