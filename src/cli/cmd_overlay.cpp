// `lumotrek overlay TRACK CLIP...`: transparent overlays synced to video
// clips, through the same bridge methods the geotagger's button uses.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"

namespace lt::cli {

namespace {

// Turns a track and its clips into one request and sends it to overlay_start_render twice, first
// with check_only and then as the real job through run_job. parse() fills the options or throws
// UsageError, which returns 2. If the check asks for confirmation, a yes typed at the terminal
// sets confirm_long in the second request; otherwise the command ends with 1 and nothing is
// rendered.
struct OverlayOptions {
    std::string track;
    Json clips = Json::array();
    std::string out;
    double offset = 0.0, tz_minutes = 0.0;
    Json fields = Json::array();
    bool yes = false, help = false;
};

// Splits at commas and drops empty pieces, so "a,,b," gives a and b, while "," alone throws.
// Spaces are kept as part of a name.
Json field_list(const std::string& text) {
    Json out = Json::array();
    size_t from = 0;
    // After a trailing comma `from` equals the length; substr then gives an empty piece, which is
    // dropped.
    while (from <= text.size()) {
        const size_t comma = text.find(',', from);
        const std::string f = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!f.empty()) out.push_back(f);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (out.empty()) throw UsageError(Msg("cli.fields_needs_one"));
    return out;
}

OverlayOptions parse(const Args& args) {
    OverlayOptions o;
    std::vector<std::string> positional;
    bool only_positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Empty words and a lone "-" count as positional. After "--" so does every word, which
        // lets a clip name begin with a dash.
        if (only_positional || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        // Takes the next word whatever it looks like, so "--offset -5" works, and moves `i` past
        // it.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", a}}));
            return args[++i];
        };
        if (a == "--") only_positional = true;
        else if (a == "-h" || a == "--help") o.help = true;
        else if (a == "-o" || a == "--output") o.out = value();
        else if (a == "--offset") o.offset = number_option(a, value());
        else if (a == "--tz") o.tz_minutes = tz_option(value());
        else if (a == "--fields") o.fields = field_list(value());
        else if (a == "--yes") o.yes = true;
        else throw UsageError(Msg("cli.unknown_option", {{"option", a}}));
    }
    // Help returns before the positionals are counted, so it needs no track. An unknown option
    // still throws first, because the loop reads all the words.
    if (o.help) return o;
    if (positional.size() < 2) throw UsageError(Msg("cli.track_and_clip_expected"));
    o.track = std::filesystem::absolute(positional[0]).string();
    for (size_t i = 1; i < positional.size(); ++i) o.clips.push_back(std::filesystem::absolute(positional[i]).string());
    if (!o.out.empty()) o.out = std::filesystem::absolute(o.out).string();
    return o;
}

}  // namespace

int cmd_overlay(lt::app::Api& api, const Args& args) {
    OverlayOptions o;
    try {
        o = parse(args);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek overlay: " << reason_text(e) << "\nusage: " << usage_of("overlay") << "\n";
        return 2;
    }
    if (o.help) {
        std::cout << command_help("overlay");
        return 0;
    }
    Json req{{"track_path", o.track}, {"clips", o.clips},        {"offset_seconds", o.offset},
             {"tz_offset_minutes", o.tz_minutes}, {"fields", o.fields}, {"confirm_long", o.yes}};
    if (!o.out.empty()) req["output_dir"] = o.out;
    // Every clip checked first; a long one is asked about before anything runs.
    Json check = req;
    check["check_only"] = true;
    const Json checked = api.call("overlay_start_render", Json::array({check}));
    if (!checked.value("ok", false)) {
        const std::string error = reason_text(checked);
        if (!checked.value("needs_confirm", false)) {
            std::cerr << say("cli.error", {{"reason", error}}) << "\n";
            return 1;
        }
        // Without a terminal on stdin nobody can answer, so the hint is printed and the command
        // fails instead of reading piped data as the reply.
        if (!isatty(STDIN_FILENO)) {
            std::cerr << say("cli.confirm_hint", {{"question", error}}) << "\n";
            return 1;
        }
        std::cerr << say("cli.confirm_prompt", {{"question", error}}) << " " << std::flush;
        std::string answer;
        // At end of input the answer stays empty and counts as no. Just a single j or y in either
        // case is a yes; "yes" written out is refused.
        std::getline(std::cin, answer);
        if (answer != "j" && answer != "J" && answer != "y" && answer != "Y") return 1;
        req["confirm_long"] = true;
    }
    return run_job(api, "overlay_start_render", req, "overlay_status", "overlay_cancel");
}

}  // namespace lt::cli
