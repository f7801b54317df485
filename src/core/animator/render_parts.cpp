/*
 * Turns a frame range request into a piece of the full video and puts finished pieces back
 * together. A span text is parsed without knowledge of the plan, then resolved against the plan's
 * frame count into a half-open range. Each piece is rewritten with a container comment that holds
 * the plan hash, its range and the plan's length as JSON. Joining trusts only these tags, so file
 * names and argument order carry no meaning: the hashes must agree, and the sorted ranges must run
 * from 0 to the total.
 */
#include "core/animator/render_parts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/digest.h"
#include "base/messages.h"
#include "base/text.h"
#include "core/animator/config.h"
#include "core/media/encoder.h"
#include "core/media/output_file.h"
#include "platform/process/process.h"

namespace lt::animator {

namespace fs = std::filesystem;

namespace {

// Written before the JSON by tag_part and required at the very start of the comment by read_part.
// The trailing space is part of the format, and a changed text makes existing parts unreadable.
constexpr const char* TAG = "lumotrek-part ";

// Nine digits at most keep std::stoi within int, since 999999999 fits and a tenth digit could
// overflow. Signs and spaces fail the digit test, so "-1" gives nullopt.
std::optional<int> whole(const std::string& s) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoi(s);
}

// A bare "ffmpeg" has no parent directory and goes straight to the PATH search. The plain name at
// the end leaves the failure to the call that runs it.
fs::path ffprobe_beside(const fs::path& ffmpeg) {
    fs::path probe = ffmpeg.parent_path() / "ffprobe";
    std::error_code ec;
    if (!ffmpeg.parent_path().empty() && fs::exists(probe, ec)) return probe;
    if (auto p = platform::find_on_path("ffprobe")) return *p;
    return "ffprobe";
}

}  // namespace

std::optional<FrameSpan> parse_frame_span(const std::string& text) {
    FrameSpan s;
    s.text = text;
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
        auto i = whole(text.substr(0, slash));
        auto k = whole(text.substr(slash + 1));
        if (!i || !k || *k < 1 || *i >= *k) return std::nullopt;
        s.share = *i;
        s.shares = *k;
        return s;
    }
    // The start is mandatory and the end is not: "100:" leaves last at -1, ":100" is refused. A
    // reversed range such as "5:3" still parses here and is refused by resolve_frame_span.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto a = whole(text.substr(0, colon));
    if (!a) return std::nullopt;
    s.first = *a;
    const std::string b = text.substr(colon + 1);
    if (!b.empty()) {
        auto last = whole(b);
        if (!last) return std::nullopt;
        s.last = *last;
    }
    return s;
}

std::pair<int, int> resolve_frame_span(const FrameSpan& span, int total) {
    if (span.shares > 0) {
        const long long t = total;
        // Multiplying before dividing makes the end of one share the start of the next, so the
        // shares tile the plan: 10 frames in 3 shares give [0,3), [3,6) and [6,10). The product is
        // formed in long long because it can exceed int.
        const int a = static_cast<int>(t * span.share / span.shares);
        const int b = static_cast<int>(t * (span.share + 1) / span.shares);
        // More shares than frames leave some of them empty: share 0 of 3 in a plan of 2 frames is
        // [0,0).
        if (b <= a) throw PartError(Msg("batch.part_span_empty", {{"span", fmt::format("{}/{}", span.share, span.shares)}, {"total", std::to_string(total)}}));
        return {a, b};
    }
    const int last = span.last < 0 ? total : span.last;
    if (span.first >= last || last > total)
        throw PartError(Msg("batch.frames_outside_plan", {{"span", span.text}, {"total", std::to_string(total)}}));
    return {span.first, last};
}

std::string plan_hash(const AnimatorConfig& cfg, int total_frames) {
    std::string track;
    // A track that cannot be read stays an empty string here, and the hash is formed without its
    // bytes.
    try {
        track = sha1_hex(read_file(cfg.job.gpx_path));
    } catch (const std::exception&) {
    }
    // Where the files are and the token do not change a frame; the track's
    // bytes stand for its path.
    Json config = config_to_json(cfg);
    for (const char* key : {"gpx_path", "output_path", "mapbox_token"}) config.erase(key);
    // Parts are joined by copying streams, so the encoder settings must match as well as the
    // pictures. A changed crf or preset therefore gives another plan.
    Json doc = {{"config", config},
                {"track", track},
                {"transparent", cfg.output.transparent_background},
                {"codec", cfg.encoding.codec},
                {"crf", cfg.encoding.crf},
                {"preset", cfg.encoding.preset},
                {"frame_format", cfg.encoding.frame_format},
                {"frames", total_frames}};
    return sha1_hex(doc.dump()).substr(0, 16);
}

void tag_part(const fs::path& ffmpeg, const fs::path& video, const fs::path& output, const PartInfo& info) {
    const Json tag = {{"plan", info.plan}, {"first", info.first}, {"last", info.last}, {"total", info.total},
                      {"codec", info.codec}};
    const fs::path tmp = media::unfinished_path(output, "tag");
    // "-map 0" takes all streams of the input instead of ffmpeg's default choice, and "-c copy"
    // leaves the encoded frames as they are.
    const auto r = platform::run_capture({ffmpeg.string(), "-y", "-v", "error", "-i", video.string(), "-map", "0",
                                          "-c", "copy", "-metadata", "comment=" + std::string(TAG) + tag.dump(), tmp.string()},
                                         std::chrono::minutes(10));
    // The output path is only touched by the publish step below, so a failed or timed-out run
    // costs just the temporary file.
    if (r.code != 0 || r.timed_out) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw media::EncoderError(
            Msg("render.ffmpeg_failed", {{"code", std::to_string(r.code)}, {"text", utf8_prefix(trim(r.err), 500)}}));
    }
    media::publish_output(tmp, output);
}

std::optional<PartInfo> read_part(const fs::path& ffmpeg, const fs::path& video) {
    const auto r = platform::run_capture({ffprobe_beside(ffmpeg).string(), "-v", "error", "-show_entries",
                                          "format_tags=comment", "-of", "json", video.string()},
                                         std::chrono::seconds(30));
    if (r.code != 0) return std::nullopt;
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
    Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    const Json tags = j.contains("format") && j["format"].contains("tags") ? j["format"]["tags"] : Json::object();
    std::string comment;
    // Containers differ in how they spell tag names, hence the comparison in lower case.
    for (auto it = tags.begin(); it != tags.end(); ++it)
        if (to_lower(it.key()) == "comment" && it.value().is_string()) comment = it.value().get<std::string>();
    if (comment.rfind(TAG, 0) != 0) return std::nullopt;
    Json t = Json::parse(comment.substr(std::string(TAG).size()), nullptr, false);
    if (!t.is_object()) return std::nullopt;
    PartInfo p;
    p.plan = t.value("plan", std::string());
    p.first = t.value("first", 0);
    p.last = t.value("last", 0);
    p.total = t.value("total", 0);
    p.codec = t.value("codec", std::string());
    // Missing fields have become empty or 0 by now, so this one test refuses incomplete tags as
    // well as empty ranges.
    if (p.plan.empty() || p.last <= p.first || p.total <= 0) return std::nullopt;
    return p;
}

void join_parts(const fs::path& ffmpeg, const std::vector<fs::path>& parts, const fs::path& output) {
    if (parts.empty()) throw PartError(Msg("batch.no_parts"));
    std::vector<std::pair<PartInfo, fs::path>> tagged;
    for (const auto& p : parts) {
        auto info = read_part(ffmpeg, p);
        if (!info) throw PartError(Msg("batch.not_a_part", {{"path", p.string()}}));
        if (!tagged.empty() && info->plan != tagged.front().first.plan)
            throw PartError(Msg("batch.parts_of_other_plans",
                                   {{"first", tagged.front().second.filename().string()}, {"second", p.filename().string()}}));
        tagged.emplace_back(*info, p);
    }
    std::sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    // The first frame not yet covered. With [0,50) done, a part starting at 60 reports frames 50
    // to 60 missing, and one starting at 40 overlaps. The same part given twice also counts as an
    // overlap.
    int at = 0;
    for (const auto& [info, path] : tagged) {
        if (info.first > at) throw PartError(Msg("batch.frames_missing", {{"from", std::to_string(at)}, {"to", std::to_string(info.first)}}));
        if (info.first < at) throw PartError(Msg("batch.parts_overlap", {{"frame", std::to_string(info.first)}, {"name", path.filename().string()}}));
        at = info.last;
    }
    // Any part's total will do, because the frame count goes into the plan hash and the hashes
    // were found equal.
    const int total = tagged.front().first.total;
    if (at != total) throw PartError(Msg("batch.frames_missing", {{"from", std::to_string(at)}, {"to", std::to_string(total)}}));
    std::vector<fs::path> ordered;
    for (const auto& t : tagged) ordered.push_back(t.second);
    if (ordered.size() == 1) {
        // One part is the whole video: a copy under the hidden name.
        const fs::path tmp = media::unfinished_path(output, "join");
        fs::copy_file(ordered[0], tmp, fs::copy_options::overwrite_existing);
        media::publish_output(tmp, output);
        return;
    }
    media::join_segments(ffmpeg, ordered, tagged.front().first.codec, output);
}

}  // namespace lt::animator
