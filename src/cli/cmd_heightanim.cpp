// `lumotrek heightanim TRACK ...`: the elevation-profile video through the
// same bridge methods the interface uses.
#include <iostream>

#include "app/settings.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"

namespace lt::cli {

namespace {
}

int cmd_heightanim(lt::app::Api& api, const Args& args) {
    JobOptions opts;
    try {
        opts = parse_job_options(args, lt::app::DEFAULT_SETTINGS()["heightanim"]);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek heightanim: " << reason_text(e) << "\nusage: " << usage_of("heightanim") << "\n";
        return 2;
    }
    if (opts.help) {
        std::cout << command_help("heightanim");
        return 0;
    }
    return run_job(api, "heightanim_start_render", job_request(opts), "heightanim_status", "heightanim_cancel");
}

}  // namespace lt::cli
