// `lumotrek tourmap TRACK ...`: the still tour map through the same bridge
// methods the interface uses.
#include <iostream>
#include <optional>
#include <string>

#include "app/settings.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"
#include "cli/map_options.h"
#include "core/animator/config.h"

namespace lt::cli {

namespace {

// Takes --style KEY / --style=KEY out of `args`; the remaining words are the
// common job options.
std::optional<std::string> take_style(Args& args) {
    std::optional<std::string> style;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--style") {
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.style_needs_value"));
            style = args[++i];
        } else if (a.rfind("--style=", 0) == 0) {
            style = a.substr(8);
        } else {
            rest.push_back(a);
        }
    }
    args = std::move(rest);
    return style;
}

}  // namespace

int cmd_tourmap(lt::app::Api& api, const Args& args_in) {
    JobOptions opts;
    std::optional<std::string> style;
    OfflineMapOptions map_files;
    try {
        Args args = args_in;
        style = take_style(args);
        map_files = take_offline_map_options(args);
        opts = parse_job_options(args, lt::app::DEFAULT_SETTINGS()["tourmap"]);
        if (opts.help) {
            std::cout << command_help("tourmap");
            return 0;
        }
        if (opts.fps || opts.duration || opts.hold || opts.transparent)
            throw UsageError(Msg("cli.video_only_options"));
        if (style) checked_style("--style", *style);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek tourmap: " << reason_text(e) << "\nusage: " << usage_of("tourmap") << "\n";
        return 2;
    }
    Json request = job_request(opts);
    if (style) request["map_style"] = *style;

    // Mapbox styles cannot draw without a token; the free map or the
    // offline map instead of refusing.
    std::string notice;
    if (lt::app::active_mapbox_token().empty()) notice = choose_style_without_token(request);
    try {
        add_offline_map_files(request, map_files);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek tourmap: " << reason_text(e) << "\nusage: " << usage_of("tourmap") << "\n";
        return 2;
    }
    return run_job(api, "tourmap_render", request, "tourmap_status", "tourmap_cancel", notice);
}

}  // namespace lt::cli
