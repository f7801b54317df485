// `lumotrek render TRACK ...`: the route animation through the same bridge
// methods the interface uses.
#include <filesystem>
#include <iostream>

#include "app/settings.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"
#include "core/animator/config.h"
#include "cli/map_options.h"

namespace lt::cli {

namespace {
// Takes --style and --intro (with their values) out of `args`, since the
// shared option parser does not know them.
struct RenderOnly {
    // nullopt means the option was not given. "--style=" differs from that: it sets an empty
    // string, which is then checked like any other value.
    std::optional<std::string> style;
    std::optional<std::string> intro;
    std::optional<std::string> frames;
    std::optional<std::string> part_out;
};
// The other words keep their order in `rest`, which replaces `args` at the end; a throw before
// that leaves `args` as it was. A repeated option keeps its last value.
RenderOnly take_render_options(Args& args) {
    RenderOnly r;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Accepts both "--intro 3" and "--intro=3" and tells whether the word was used up. The
        // first form also moves `i` past the value.
        auto take = [&](const std::string& name, std::optional<std::string>& into) {
            if (a == name) {
                if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", name}}));
                into = args[++i];
                return true;
            }
            if (a.rfind(name + "=", 0) == 0) {
                into = a.substr(name.size() + 1);
                return true;
            }
            return false;
        };
        if (a == "--") {
            // The "--" itself is passed on with the words after it, so the shared parser sees the
            // marker too and a file named "--style" is not taken as an option here.
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        if (take("--style", r.style) || take("--intro", r.intro) || take("--frames", r.frames) ||
            take("--part-out", r.part_out))
            continue;
        rest.push_back(a);
    }
    args = std::move(rest);
    return r;
}
// Tours in colours that tell them apart; --set tracks=[...] overrides.
Json tour_list(const JobOptions& opts) {
    static const char* PALETTE[] = {media::DEFAULT_TRACK_COLOR, "#3b82f6", "#22c55e", "#eab308", "#a855f7", "#ec4899"};
    // The main track comes first and so gets the default colour. The six colours then repeat: the
    // seventh tour has index 6, and 6 % 6 is 0, the default colour again.
    std::vector<std::string> paths{opts.track};
    paths.insert(paths.end(), opts.more_tracks.begin(), opts.more_tracks.end());
    Json tours = Json::array();
    for (size_t i = 0; i < paths.size(); ++i)
        tours.push_back({{"gpx_path", paths[i]},
                         {"line_color", PALETTE[i % std::size(PALETTE)]},
                         {"name", std::filesystem::path(paths[i]).stem().string()}});
    return tours;
}
}  // namespace

int cmd_render(lt::app::Api& api, const Args& args_in) {
    JobOptions opts;
    OfflineMapOptions map_files;
    Json req = Json::object();
    try {
        // A copy, because each take function removes its own words. Both must run before
        // parse_job_options, which does not know those options.
        Args args = args_in;
        RenderOnly extra = take_render_options(args);
        map_files = take_offline_map_options(args);
        opts = parse_job_options(args, lt::app::DEFAULT_SETTINGS()["animator"], true);
        if (opts.help) {
            std::cout << command_help("render");
            return 0;
        }
        if (extra.style) req["map_style"] = checked_style("--style", *extra.style);
        if (extra.intro) req["intro_s"] = checked_value("--intro", "intro_s", *extra.intro, false);
        // The two options are valid only as a pair; one without the other is refused.
        if (extra.frames.has_value() != extra.part_out.has_value())
            throw UsageError(Msg("cli.frames_with_part_out"));
        if (extra.frames) {
            if (!animator::parse_frame_span(*extra.frames)) throw UsageError(Msg("cli.frames_syntax"));
            if (!opts.more_tracks.empty()) throw UsageError(Msg("cli.frames_one_track"));
            req["frames"] = *extra.frames;
            // The part file takes the place of an output given in the common options, and
            // job_request below picks it up from here.
            opts.output = std::filesystem::absolute(*extra.part_out).lexically_normal().string();
        }
    } catch (const UsageError& e) {
        std::cerr << "lumotrek render: " << reason_text(e) << "\nusage: " << usage_of("render") << "\n";
        return 2;
    }
    if (!opts.more_tracks.empty()) req["tracks"] = tour_list(opts);
    const Json common = job_request(opts);
    // Copied over what `req` already holds, so for a key in both the value from job_request wins.
    // This is how --set tracks=[...] replaces the list from tour_list; merging in the other order
    // would undo it.
    for (auto it = common.begin(); it != common.end(); ++it) req[it.key()] = it.value();
    // Stays empty unless a style has to be chosen for want of a token. That choice comes after the
    // merge, so that it works on the final request.
    std::string notice;
    // The transparent page draws no map, so it needs no token either.
    if (lt::app::active_mapbox_token().empty() && !opts.transparent) notice = choose_style_without_token(req);
    try {
        add_offline_map_files(req, map_files);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek render: " << reason_text(e) << "\nusage: " << usage_of("render") << "\n";
        return 2;
    }
    return run_job(api, "animator_start_render", req, "animator_status", "animator_cancel", notice);
}

}  // namespace lt::cli
