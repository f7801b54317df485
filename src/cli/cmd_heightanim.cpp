// `lumotrek heightanim TRACK ...`: the elevation-profile video through the
// same bridge methods the interface uses.
#include <iostream>

#include "app/settings.h"
#include "cli/commands.h"
#include "cli/job_options.h"

namespace lt::cli {

namespace {
// Turns the command line into one render request and leaves the job to run_job, passing it the
// names of the start, status and cancel methods. Wrong usage ends with 2 and --help with 0, both
// before any bridge method is called.
constexpr const char* USAGE =
    "lumotrek heightanim TRACK [-o OUT] [--width W] [--height H] [--fps F] [--duration S] [--hold S] "
    "[--transparent] [--set KEY=JSON ...]";
}

std::string heightanim_help() {
    return std::string("usage: ") + USAGE + "\n\nRenders the elevation profile of TRACK as a video.\n\n" +
           job_options_help(true) +
           "\nOther request members via --set, e.g. --set line_color=#00aaff --set trim_start=0.25\n"
           "--set codec=h265 --set crf=18 --set show_marker=false.\n";
}

int cmd_heightanim(lt::app::Api& api, const Args& args) {
    JobOptions opts;
    try {
        opts = parse_job_options(args, lt::app::DEFAULT_SETTINGS()["heightanim"]);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek heightanim: " << e.what() << "\nusage: " << USAGE << "\n";
        return 2;
    }
    // Tested before the request is built, so -h starts no job.
    if (opts.help) {
        std::cout << heightanim_help();
        return 0;
    }
    // The exit status of the command is whatever run_job returns.
    return run_job(api, "heightanim_start_render", job_request(opts), "heightanim_status", "heightanim_cancel");
}

}  // namespace lt::cli
