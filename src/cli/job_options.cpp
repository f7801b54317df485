/*
 * Turns the words of a job's command line into JobOptions, and those into the JSON request that
 * starts the job. parse_job_options walks the words once, sends option values through
 * checked_value or set_value, and throws UsageError at the first word that does not fit.
 * job_request then writes the options under the member names the command chose and lays the --set
 * members over them. number_option and tz_option convert single values apart from that path.
 */
#include "cli/job_options.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/job_limits.h"
#include "base/number_text.h"
#include "core/animator/config.h"

namespace fs = std::filesystem;

namespace lt::cli {

namespace {

// A path made absolute without throwing (fs::absolute does on odd input).
std::string absolute(const std::string& p) {
    std::error_code ec;
    // On failure the path is kept as typed. The clean-up works on the text alone, so "/a/b/../c"
    // becomes "/a/c" whether or not the file exists, and links are not resolved.
    fs::path abs = fs::absolute(fs::path(p), ec);
    return (ec ? fs::path(p) : abs).lexically_normal().string();
}

// Integers and fractions are both "number", so 3 may replace a default of 2.5. Text and null fall
// under "other", which set_value takes as no demand on the kind.
std::string kind_of(const Json& v) {
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "boolean";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "other";
}

// --set KEY=TEXT: JSON, or plain text (colours like #00ff00, codec names)
// taken as text so it needs no quotes on the command line; then the same
// checks as the options, and the kind the settings give the member.
Json set_value(const std::string& key, const std::string& text, const Json& typed) {
    // With exceptions off, a failed parse gives a discarded value instead of throwing. Text that
    // is valid JSON keeps its JSON type: 12 becomes a number, "12" with its quotes stays text.
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) v = Json(text);
    const std::string option = "--set " + key;
    if (auto fault = app::job_value_fault(key, v)) throw UsageError(Msg("cli.option_fault", {{"option", option}, {"fault", *fault}}));
    if (key == "map_style" && v.is_string()) checked_style(option, v.get<std::string>());
    // Only members found in the defaults have a known kind; other keys pass on the checks above
    // alone. With a default of 5, the text abc becomes a string of kind "other" and is refused as
    // not a number.
    if (typed.is_object() && typed.contains(key)) {
        const std::string want = kind_of(typed[key]);
        if (want != "other" && kind_of(v) != want) {
            const char* what = want == "number"    ? "eine Zahl"
                               : want == "boolean" ? "true oder false"
                               : want == "array"   ? "eine JSON-Liste"
                                                   : "ein JSON-Objekt";
            throw UsageError(Msg("cli.option_expects", {{"option", option}, {"what", what}, {"text", text}}));
        }
    }
    return v;
}

}  // namespace

Json checked_value(const std::string& option, const std::string& key, const std::string& text, bool whole) {
    // Decimal numbers only: "0x10", "inf" and "nan" are none.
    const std::optional<double> parsed = parse_double(text);
    const bool number = parsed.has_value();
    const double d = parsed.value_or(0.0);
    // The test on number matters because d is just 0.0 when the text did not parse. With whole
    // set, "320" passes and "320.5" stops here.
    if (number && whole && d != std::floor(d))
        throw UsageError(Msg("cli.option_expects_integer", {{"option", option}, {"text", text}}));
    // Text that is no number still goes to job_value_fault as a string, so a more specific message
    // from there comes first; the general one below is the fallback. Whole values are stored as
    // JSON integers, 320 and not 320.0.
    const Json value = !number ? Json(text) : whole ? Json(static_cast<long long>(d)) : Json(d);
    if (auto fault = app::job_value_fault(key, value)) throw UsageError(Msg("cli.option_fault", {{"option", option}, {"fault", *fault}}));
    if (!number) throw UsageError(Msg("cli.option_expects_number", {{"option", option}, {"text", text}}));
    return value;
}

// The list of keys grows while the search runs. It is complete when it is used, because the throw
// is reached only after the whole table has been passed without a match.
std::string checked_style(const std::string& option, const std::string& key) {
    std::string known;
    for (const auto& s : animator::MAP_STYLES) {
        if (s.key == key) return key;
        known += std::string(known.empty() ? "" : ", ") + s.key;
    }
    throw UsageError(Msg("cli.unknown_map_style", {{"option", option}, {"key", key}, {"known", known}}));
}

// Each word is a track, a flag, or an option that may also use up the next word. Values are
// checked as they are read, so the first fault from the left is the one reported; a missing track
// shows only at the end.
JobOptions parse_job_options(const Args& args, const Json& typed, bool many_tracks) {
    JobOptions o;
    bool track_given = false;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string word = args[i];
        if (!options_done && word == "--") {
            options_done = true;
            continue;
        }
        // An empty word lands here too, which keeps word[0] from being read on it and gives it its
        // own message below. A lone "-" counts as a track, and after "--" so does "-x.gpx".
        if (options_done || word.empty() || word[0] != '-' || word == "-") {
            if (track_given && !many_tracks) throw UsageError(Msg("cli.more_than_one_track", {{"value", word}}));
            if (word.empty()) throw UsageError(Msg("cli.empty_track_path"));
            if (track_given) {
                o.more_tracks.push_back(absolute(word));
                continue;
            }
            o.track = absolute(word);
            track_given = true;
            continue;
        }
        // Returns before the final track check, so -h works without a track. The caller has to
        // look at help before using the other fields.
        if (word == "-h" || word == "--help") {
            o.help = true;
            return o;
        }
        if (word == "--transparent") {
            o.transparent = true;
            continue;
        }
        // Options with a value: "--width 320" or "--width=320".
        std::string name = word, value;
        bool inline_value = false;
        // Only long options split at "=", and only at the first one: "--set=fps=30" gives the name
        // "--set" and the value "fps=30", which is split again further down. "-o=x" stays whole
        // and ends as an unknown option.
        if (auto eq = word.find('='); eq != std::string::npos && word.rfind("--", 0) == 0) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inline_value = true;
        }
        static const char* with_value[] = {"-o", "--output", "--width", "--height", "--fps",
                                           "--duration", "--hold", "--set"};
        bool known = false;
        for (const char* w : with_value) known = known || name == w;
        if (!known) throw UsageError(Msg("cli.unknown_option", {{"option", name}}));
        if (!inline_value) {
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", name}}));
            // The next word is taken even if it starts with a dash, so "--hold -1" hands "-1" to
            // the value check. Advancing i keeps it from being read again as a track or option.
            value = args[++i];
        }
        if (name == "-o" || name == "--output") {
            if (value.empty()) throw UsageError(Msg("cli.option_needs_file_name", {{"option", name}}));
            o.output = absolute(value);
        } else if (name == "--width") {
            o.width = checked_value(name, "width", value, true).get<int>();
        } else if (name == "--height") {
            o.height = checked_value(name, "height", value, true).get<int>();
        } else if (name == "--fps") {
            o.fps = checked_value(name, "fps", value, true).get<int>();
        } else if (name == "--duration") {
            o.duration = checked_value(name, "duration_s", value, false).get<double>();
        } else if (name == "--hold") {
            o.hold = checked_value(name, "hold_s", value, false).get<double>();
        } else {  // --set KEY=JSON
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                throw UsageError(Msg("cli.set_expects", {{"value", value}}));
            std::string key = value.substr(0, eq), text = value.substr(eq + 1);
            // "--set duration=..." means what --duration means, and is
            // checked the same way, rather than going unread.
            if (key == "duration") {
                // Writes the same field as --duration, so whichever comes later on the command
                // line wins.
                o.duration = checked_value("--set duration", "duration_s", text, false).get<double>();
            } else if (key == "hold") {
                o.hold = checked_value("--set hold", "hold_s", text, false).get<double>();
            } else if (key == "intro") {
                // There is no separate option for the intro, so the checked value travels with the
                // --set members under its request name.
                o.set["intro_s"] = checked_value("--set intro", "intro_s", text, false);
            } else {
                o.set[key] = set_value(key, text, typed);
            }
        }
    }
    if (!track_given) throw UsageError(Msg("cli.no_track_given"));
    return o;
}

// Options that were not given are left out of the request rather than sent as null or false.
Json job_request(const JobOptions& o, const RequestKeys& k) {
    Json req = Json::object();
    req[k.track] = o.track;
    if (o.output) req[k.output] = *o.output;
    if (o.width) req[k.width] = *o.width;
    if (o.height) req[k.height] = *o.height;
    if (o.fps) req[k.fps] = *o.fps;
    // 5.0 is sent as 5, while 2.5 stays as it is. The upper limit keeps large values away from the
    // integer conversion.
    auto secs = [](double v) {
        // Whole seconds stay whole numbers in the request.
        return v == std::floor(v) && v < 1e9 ? Json(static_cast<long long>(v)) : Json(v);
    };
    if (o.duration) req[k.duration] = secs(*o.duration);
    if (o.hold) req[k.hold] = secs(*o.hold);
    if (o.transparent) req[k.transparent] = true;
    // Has to come last: with the default keys, "--duration 10 --set duration_s=20" sends 20, since
    // the same member is written twice.
    for (auto& [key, v] : o.set.items()) req[key] = v;
    return req;
}

// A decimal number ("0x10", "inf" and "nan" are none).
double number_option(const std::string& opt, const std::string& v) {
    if (auto d = parse_double(v)) return *d;
    throw UsageError(Msg("cli.option_needs_number", {{"option", opt}, {"value", v}}));
}

double tz_option(const std::string& v) {
    // One or two digits each, nothing else ("+0x5" is no zone).
    auto digits = [](const std::string& t) -> std::optional<int> {
        // Checking length and characters first means std::stoi can neither throw nor overflow
        // here. An empty part, as in "+5:", is refused.
        if (t.empty() || t.size() > 2 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoi(t);
    };
    if (v.size() >= 2 && (v[0] == '+' || v[0] == '-')) {
        // The sign is kept apart from the hours, so "-00:30" still gives -30. For "-03:30" the
        // hours are 3 and the minutes 30, which makes -210; "+5" has no colon, takes 0 minutes and
        // gives 300.
        const int sign = v[0] == '-' ? -1 : 1;
        const auto colon = v.find(':');
        const auto h = digits(v.substr(1, colon == std::string::npos ? std::string::npos : colon - 1));
        const auto m = colon == std::string::npos ? std::optional<int>(0) : digits(v.substr(colon + 1));
        if (h && m && *h <= 14 && *m < 60) return sign * (*h * 60 + *m);
    }
    throw UsageError(Msg("cli.tz_expects", {{"value", v}}));
}

}  // namespace lt::cli
