#include "cli/job_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace lt::cli {

namespace {

int positive_int(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v <= 0 || v > 100000)
        throw UsageError(option + " erwartet eine positive ganze Zahl, nicht '" + text + "'");
    return static_cast<int>(v);
}

double seconds_value(const std::string& option, const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0)
        throw UsageError(option + " erwartet Sekunden (>= 0), nicht '" + text + "'");
    return v;
}

std::string absolute(const std::string& p) { return fs::absolute(fs::path(p)).lexically_normal().string(); }

}  // namespace

JobOptions parse_job_options(const Args& args) {
    JobOptions o;
    bool track_given = false;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string word = args[i];
        if (!options_done && word == "--") {
            options_done = true;
            continue;
        }
        if (options_done || word.empty() || word[0] != '-' || word == "-") {
            if (track_given) throw UsageError("mehr als eine Track-Datei angegeben: " + word);
            o.track = absolute(word);
            track_given = true;
            continue;
        }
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
        if (auto eq = word.find('='); eq != std::string::npos && word.rfind("--", 0) == 0) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inline_value = true;
        }
        static const char* with_value[] = {"-o", "--output", "--width", "--height", "--fps",
                                           "--duration", "--hold", "--set"};
        bool known = false;
        for (const char* w : with_value) known = known || name == w;
        if (!known) throw UsageError("unbekannte Option: " + name);
        if (!inline_value) {
            if (i + 1 >= args.size()) throw UsageError(name + " braucht einen Wert");
            value = args[++i];
        }
        if (name == "-o" || name == "--output") {
            if (value.empty()) throw UsageError(name + " braucht einen Dateinamen");
            o.output = absolute(value);
        } else if (name == "--width") {
            o.width = positive_int(name, value);
        } else if (name == "--height") {
            o.height = positive_int(name, value);
        } else if (name == "--fps") {
            o.fps = positive_int(name, value);
        } else if (name == "--duration") {
            o.duration = seconds_value(name, value);
        } else if (name == "--hold") {
            o.hold = seconds_value(name, value);
        } else {  // --set KEY=JSON
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                throw UsageError("--set erwartet KEY=JSON, nicht '" + value + "'");
            std::string key = value.substr(0, eq), text = value.substr(eq + 1);
            // Plain words (colours like #00ff00, codec names) are taken as
            // text so they need no JSON quotes on the command line.
            Json v = Json::parse(text, nullptr, false);
            o.set[key] = v.is_discarded() ? Json(text) : v;
        }
    }
    if (!track_given) throw UsageError("keine Track-Datei angegeben");
    return o;
}

Json job_request(const JobOptions& o, const RequestKeys& k) {
    Json req = Json::object();
    req[k.track] = o.track;
    if (o.output) req[k.output] = *o.output;
    if (o.width) req[k.width] = *o.width;
    if (o.height) req[k.height] = *o.height;
    if (o.fps) req[k.fps] = *o.fps;
    auto secs = [](double v) {
        // Whole seconds stay whole numbers in the request.
        return v == std::floor(v) && v < 1e9 ? Json(static_cast<long long>(v)) : Json(v);
    };
    if (o.duration) req[k.duration] = secs(*o.duration);
    if (o.hold) req[k.hold] = secs(*o.hold);
    if (o.transparent) req[k.transparent] = true;
    for (auto& [key, v] : o.set.items()) req[key] = v;
    return req;
}

std::string job_options_help() {
    return "  -o, --output OUT     output file\n"
           "  --width W            video width in pixels\n"
           "  --height H           video height in pixels\n"
           "  --fps F              frames per second\n"
           "  --duration S         seconds of animation\n"
           "  --hold S             seconds of still end frame\n"
           "  --transparent        transparent background (ProRes 4444 .mov)\n"
           "  --set KEY=JSON       any other request member (plain text needs no quotes)\n";
}

}  // namespace lt::cli
