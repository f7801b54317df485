// `lumotrek join PART ... -o OUT`: the parts of `render --frames` joined
// into one video without re-encoding.
#include <filesystem>
#include <iostream>

#include "cli/commands.h"
#include "cli/help.h"
#include "core/animator/render_parts.h"
#include "core/media/encoder.h"

namespace lt::cli {

namespace fs = std::filesystem;

// Joins finished video parts by making their paths absolute and passing them to
// animator::join_parts with the ffmpeg that was found. The parts keep the order in which they were
// typed. Usage mistakes return 2, and a missing part or a failed join returns 1. The output path
// goes to stdout only after success, so a script can read it from there.
int cmd_join(lt::app::Api&, const Args& args) {
    std::vector<fs::path> parts;
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) {
                std::cerr << "lumotrek join: " << say("cli.option_needs_value", {{"option", a}}) << "\nusage: " << usage_of("join")
                          << "\n";
                return 2;
            }
            // Moving `i` on keeps the value from being read as a part. When the option is
            // repeated, the last value wins.
            out = args[++i];
        } else if (a.rfind("--output=", 0) == 0) {
            // Nine is the length of "--output="; an empty rest is caught by the check after the
            // loop.
            out = a.substr(9);
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "lumotrek join: " << say("cli.unknown_option", {{"option", a}}) << "\nusage: " << usage_of("join")
                      << "\n";
            return 2;
        } else {
            parts.emplace_back(fs::absolute(a).lexically_normal());
        }
    }
    if (out.empty() || parts.empty()) {
        std::cerr << "lumotrek join: " << say("batch.join_needs_parts") << "\nusage: " << usage_of("join") << "\n";
        return 2;
    }
    for (const auto& p : parts) {
        std::error_code ec;
        // The error_code form does not throw, so a path that cannot be examined is reported like a
        // missing part.
        if (!fs::is_regular_file(p, ec)) {
            std::cerr << say("cli.error", {{"reason", Msg("batch.part_missing", {{"path", p.string()}})}}) << "\n";
            return 1;
        }
    }
    const fs::path output = fs::absolute(out).lexically_normal();
    try {
        animator::join_parts(media::find_ffmpeg(), parts, output);
    } catch (const std::exception& e) {
        std::cerr << say("cli.error", {{"reason", reason_text(e)}}) << "\n";
        return 1;
    }
    std::cout << output.string() << std::endl;
    return 0;
}

}  // namespace lt::cli
