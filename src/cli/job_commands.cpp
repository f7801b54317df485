/*
 * Connects command names with the functions that run them, and spots a request for help before a
 * command starts.
 */
#include "cli/commands.h"

namespace lt::cli {

// Each job command lives in its own cmd_<name>.cpp and is listed here.
int cmd_batch(lt::app::Api& api, const Args& args);
int cmd_convert(lt::app::Api& api, const Args& args);
int cmd_join(lt::app::Api& api, const Args& args);
int cmd_geotag(lt::app::Api& api, const Args& args);
int cmd_heightanim(lt::app::Api& api, const Args& args);
int cmd_info(lt::app::Api& api, const Args& args);
int cmd_overlay(lt::app::Api& api, const Args& args);
int cmd_render(lt::app::Api& api, const Args& args);
int cmd_route(lt::app::Api& api, const Args& args);
int cmd_tourmap(lt::app::Api& api, const Args& args);

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. A command missing here cannot be dispatched, even if it is declared above.
const std::vector<JobCommand>& job_commands() {
    static const std::vector<JobCommand> table = {
        {"batch", cmd_batch}, {"join", cmd_join}, {"convert", cmd_convert}, {"info", cmd_info},       {"geotag", cmd_geotag}, {"overlay", cmd_overlay},
        {"heightanim", cmd_heightanim}, {"render", cmd_render}, {"route", cmd_route},   {"tourmap", cmd_tourmap},
    };
    return table;
}

// Words after "--" are file names, so "render -- -h" asks for no help.
bool wants_help(const Args& args) {
    for (const auto& a : args) {
        if (a == "--") return false;
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}

}  // namespace lt::cli
