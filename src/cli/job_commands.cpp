#include "cli/commands.h"

namespace lt::cli {

// Each job command lives in its own cmd_<name>.cpp and is listed here.
int cmd_geotag(lt::app::Api& api, const Args& args);
int cmd_heightanim(lt::app::Api& api, const Args& args);
int cmd_render(lt::app::Api& api, const Args& args);
int cmd_route(lt::app::Api& api, const Args& args);
int cmd_tourmap(lt::app::Api& api, const Args& args);

const std::vector<JobCommand>& job_commands() {
    static const std::vector<JobCommand> table = {
        {"geotag",
         "lumotrek geotag TRACK PATH... [--offset SECONDS] [--tz ±HH:MM] [--max-gap SECONDS] [--recursive] "
         "[--no-backup] [--overwrite] [--set-time] [--dry-run] [--json]",
         cmd_geotag},
        {"heightanim",
         "lumotrek heightanim TRACK [-o OUT] [--width W] [--height H] [--fps F] [--duration S] [--hold S] "
         "[--transparent] [--set KEY=JSON ...]",
         cmd_heightanim},
        {"render",
         "lumotrek render TRACK [-o OUT] [--style KEY] [--width W] [--height H] [--fps F] [--duration S] "
         "[--hold S] [--intro S] [--set KEY=JSON ...]",
         cmd_render},
        {"route",
         "lumotrek route [--mode road|arc] [--profile driving|walking|cycling] [--name NAME] [-o OUT.gpx] "
         "PLACE_OR_LON,LAT ...",
         cmd_route},
        {"tourmap", "lumotrek tourmap TRACK [-o OUT] [--style KEY] [--width W] [--height H] [--set KEY=JSON ...]",
         cmd_tourmap},
    };
    return table;
}

}  // namespace lt::cli
