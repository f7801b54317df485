/*
 * Maps command words to the functions that run them, and detects a request for help. main.cpp
 * reads the same table to print the usage lines, to answer --help before startup() and to dispatch
 * the command. An entry with an empty help slot skips that early answer, so its run function
 * receives the --help word itself. The handlers are declared here and not in a header, so a change
 * to their parameters has to be repeated here or the program no longer links.
 */
#include "cli/commands.h"

namespace lt::cli {

// Each job command lives in its own cmd_<name>.cpp and is listed here.
int cmd_convert(lt::app::Api& api, const Args& args);
int cmd_geotag(lt::app::Api& api, const Args& args);
int cmd_heightanim(lt::app::Api& api, const Args& args);
int cmd_info(lt::app::Api& api, const Args& args);
int cmd_render(lt::app::Api& api, const Args& args);
int cmd_route(lt::app::Api& api, const Args& args);
int cmd_tourmap(lt::app::Api& api, const Args& args);
std::string heightanim_help();
std::string render_help();
std::string route_help();
std::string tourmap_help();

const std::vector<JobCommand>& job_commands() {
    // Built on the first call and kept until the program ends, so references to its entries stay
    // valid.
    static const std::vector<JobCommand> table = {
        {"convert", "lumotrek convert TRACK -o OUT [--format gpx|csv|geojson|kml|kmz|tcx]", cmd_convert, {}},
        {"info", "lumotrek info TRACK [--json]", cmd_info, {}},
        {"geotag",
         "lumotrek geotag TRACK PATH... [--offset SECONDS] [--tz ±HH:MM] [--max-gap SECONDS] [--recursive] "
         "[--no-backup] [--overwrite] [--set-time] [--dry-run] [--json]",
         cmd_geotag, {}},
        {"heightanim",
         "lumotrek heightanim TRACK [-o OUT] [--width W] [--height H] [--fps F] [--duration S] [--hold S] "
         "[--transparent] [--set KEY=JSON ...]",
         cmd_heightanim, heightanim_help},
        {"render",
         "lumotrek render TRACK [-o OUT] [--style KEY] [--width W] [--height H] [--fps F] [--duration S] "
         "[--hold S] [--intro S] [--set KEY=JSON ...]",
         cmd_render, render_help},
        {"route",
         "lumotrek route [--mode road|arc] [--profile driving|walking|cycling] [--name NAME] [-o OUT.gpx] "
         "PLACE_OR_LON,LAT ...",
         cmd_route, route_help},
        {"tourmap", "lumotrek tourmap TRACK [-o OUT] [--style KEY] [--width W] [--height H] [--set KEY=JSON ...]",
         cmd_tourmap, tourmap_help},
    };
    return table;
}

bool wants_help(const Args& args) {
    for (const auto& a : args) {
        // Words after "--" are operands: in "info -- --help" the last word names a track and does
        // not ask for help.
        if (a == "--") return false;
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}

}  // namespace lt::cli
