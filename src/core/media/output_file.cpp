/*
 * Builds the hidden name a video is written under, reads the process id back out of such a name,
 * and moves the finished file into place. The builder and the parser must stay in step, because
 * the clean-up passes the parser to remove_leftovers to find each file's owner.
 */
#include "core/media/output_file.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <system_error>

#include "base/leftovers.h"
#include "base/text.h"
#include "core/media/encoder.h"

namespace fs = std::filesystem;

namespace lt::media {

fs::path unfinished_path(const fs::path& output, std::string_view tag) {
    static std::atomic<unsigned long> counter{0};
    std::string name = ".";
    name += output.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    // The counter keeps untagged names apart within one process: for tour.mp4 in process 812 the
    // first is ".tour.mp4.812.1.part.mp4".
    name += tag.empty() ? std::to_string(++counter) : std::string(tag);
    name += ".part";
    name += output.extension().string();
    return output.parent_path() / name;
}

std::optional<pid_t> unfinished_owner(const std::string& name) {
    std::string_view n = name;
    if (n.size() < 2 || n.front() != '.') return std::nullopt;
    n.remove_prefix(1);
    const size_t part = n.rfind(".part");
    if (part == std::string_view::npos) return std::nullopt;
    // After ".part" only the extension: a dot and no further dot.
    const std::string_view ext = n.substr(part + 5);
    if (!ext.empty() && (ext.front() != '.' || ext.find('.', 1) != std::string_view::npos)) return std::nullopt;
    // Parsed from the right, since the output's name may hold dots itself: "tour.mp4.812.1" gives
    // tag "1", then pid "812".
    n = n.substr(0, part);
    const size_t tag_dot = n.rfind('.');
    if (tag_dot == std::string_view::npos || tag_dot + 1 == n.size()) return std::nullopt;
    for (char c : n.substr(tag_dot + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    n = n.substr(0, tag_dot);
    const size_t pid_dot = n.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    return pid_of_text(n.substr(pid_dot + 1));
}

std::vector<fs::path> remove_dead_unfinished(const fs::path& folder) {
    // A bare file name has an empty parent path, which means the current directory.
    return remove_leftovers(folder.empty() ? fs::path(".") : folder, unfinished_owner);
}

void publish_output(const fs::path& unfinished, const fs::path& output) {
    std::error_code ec;
    fs::rename(unfinished, output, ec);
    if (!ec) return;
    // A separate error code keeps the rename's reason for the message below.
    std::error_code rm;
    fs::remove(unfinished, rm);
    throw EncoderError(Msg("render.video_not_renamed", {{"path", output.string()}, {"reason", ec.message()}}));
}

}  // namespace lt::media
