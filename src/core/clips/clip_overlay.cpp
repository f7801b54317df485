/*
 * Renders a transparent ProRes video to lay over a clip: a small track map, live values and an
 * elevation profile, timed to the clip's frames. clip_page_data checks that clip and track overlap
 * in time and lays the track out as parallel arrays; clip_page puts them into an HTML page with
 * its script. render_clip_overlay loads that page in a browser, sets the page time for each frame,
 * grabs a PNG and pipes it to ffmpeg. Page times are seconds after the track's first timestamp, so
 * the data and the frame loop both take their base from track_times.
 */
#include "core/clips/clip_overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/page_text.h"
#include "base/text.h"
#include "core/animator/config.h"
#include "core/animator/overlays.h"
#include "core/media/capture.h"
#include "core/media/encoder.h"
#include "core/media/render_scale.h"
#include "core/media/scaffold.h"
#include "core/pages/page_protocol.h"
#include "core/pages/page_scripts.h"

namespace lt::clips {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_NAME = "clips.overlay";

std::string name_of(const fs::path& p) { return p.filename().string(); }

// The track's first time (microseconds) and each point's seconds after
// it; none for points without a time.
struct TrackTimes {
    int64_t base_us = 0;
    std::vector<std::optional<double>> seconds;
    std::optional<int64_t> first_us, last_us;
};

// Two passes, because the base must be known before a point's offset can be. Minimum and maximum
// are taken over all points, so the times needn't be in order: points at 10:00:05, without a time
// and at 10:00:00 give 5, nothing and 0.
TrackTimes track_times(const std::vector<gpx::TrackPoint>& points) {
    TrackTimes t;
    std::vector<std::optional<int64_t>> us;
    for (const auto& p : points) us.push_back(p.time ? gpx::parse_iso_time_us(*p.time) : std::nullopt);
    for (const auto& u : us)
        if (u) {
            t.first_us = t.first_us ? std::min(*t.first_us, *u) : *u;
            t.last_us = t.last_us ? std::max(*t.last_us, *u) : *u;
        }
    t.base_us = t.first_us.value_or(0);
    for (const auto& u : us)
        t.seconds.push_back(u ? std::optional<double>(static_cast<double>(*u - t.base_us) / 1e6) : std::nullopt);
    return t;
}

// The time of the last frame, not the end of its display: 300 frames end at frame 299. A clip with
// no frames ends where it starts.
int64_t clip_end_us(const ClipOverlayConfig& cfg) {
    return frame_time_us(cfg.clip, cfg.start_us, std::max<int64_t>(0, cfg.clip.frames - 1));
}

std::string clock_text(int64_t us) { return gpx::format_iso_time_utc(us); }

struct Field {
    std::string id;    // as the user named it
    std::string kind;  // speed, dist, ele, sensor
    std::string key;   // channel of a sensor field
    std::string label_html;
    std::string unit;  // with its blank
};

bool has_ele(const std::vector<gpx::TrackPoint>& pts) {
    return std::any_of(pts.begin(), pts.end(), [](const gpx::TrackPoint& p) { return p.ele.has_value(); });
}

// Collected over all points, because a channel may be missing on some of them; the result follows
// the order in which describe_fields returns them.
std::vector<std::string> channels(const std::vector<gpx::TrackPoint>& pts) {
    std::set<std::string> keys;
    for (const auto& p : pts)
        for (const auto& [k, v] : p.extra) keys.insert(k);
    std::vector<std::string> out;
    for (const auto& f : gpx::describe_fields({keys.begin(), keys.end()})) out.push_back(f.key);
    return out;
}

// An id without a table entry is shown as it is, escaped, since labels go into the page as HTML.
std::string live_label(std::string_view id, Lang lang) {
    for (const auto& f : animator::OVERLAY_LIVE_FIELDS)
        if (id == f.id) return animator::label_of(f, lang);
    return html_escape(id);
}

// Resolves the requested ids, or a default set when none are given, into records with kind, label
// and unit. Short forms map to one id: dist becomes dist_done, and a bare sensor key hr becomes
// sensor:hr. Elevation or a sensor channel that the track lacks is an error, not an empty row.
std::vector<Field> fields_of(const ClipOverlayConfig& cfg) {
    const Lang lang = lang_of_code(cfg.language);
    const std::vector<std::string> sensors = channels(cfg.points);
    const bool ele = has_ele(cfg.points);
    std::vector<std::string> ids = cfg.fields;
    if (ids.empty()) {
        ids = {"speed", "dist_done"};
        if (ele) ids.push_back("ele_now");
        for (const auto& k : sensors) ids.push_back("sensor:" + k);
    }
    std::vector<Field> out;
    std::set<std::string> seen;
    for (const auto& given : ids) {
        const std::string id = trim(given);
        if (id.empty() || !seen.insert(id).second) continue;
        Field f;
        f.id = id;
        if (id == "speed") {
            f.kind = "speed";
        } else if (id == "dist_done" || id == "dist") {
            f.kind = "dist";
            f.id = "dist_done";
        } else if (id == "ele_now" || id == "ele") {
            if (!ele) throw ClipError(Msg("render.overlay_field_no_elevation", {{"id", id}}));
            f.kind = "ele";
            f.id = "ele_now";
        } else {
            const std::string key = starts_with(id, animator::SENSOR_FIELD_PREFIX)
                                        ? id.substr(std::string_view(animator::SENSOR_FIELD_PREFIX).size())
                                        : id;
            if (std::find(sensors.begin(), sensors.end(), key) == sensors.end())
                throw ClipError(Msg("render.overlay_unknown_field", {{"id", id}, {"fields", std::string(CLIP_FIELD_NAMES)}}));
            f.kind = "sensor";
            f.key = key;
            f.id = "sensor:" + key;
            const auto [label, unit] = gpx::field_meta(key, lang);
            f.label_html = html_escape(label);
            f.unit = unit.empty() ? "" : " " + unit;
        }
        if (f.label_html.empty()) f.label_html = live_label(f.id, lang);
        out.push_back(std::move(f));
    }
    // Reached when the list holds only blank entries; an empty list has already been replaced by
    // the defaults.
    if (out.empty()) throw ClipError(Msg("render.overlay_no_fields"));
    return out;
}

// Characters other than letters, digits and hyphens become hyphens, so sensor:heart_rate gives
// clip-sensor-heart-rate. The page data carries this id and clip_page writes the same one into the
// value's span, so both name one element.
std::string element_of(const Field& f) {
    std::string e = "clip-" + f.id;
    for (char& c : e)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    return e;
}

animator::AnimatorConfig box_config(const ClipOverlayConfig& cfg) {
    animator::AnimatorConfig a;
    a.output.width = cfg.clip.width;
    a.output.height = cfg.clip.height;
    a.output.transparent_background = true;
    return a;
}

}  // namespace

// The share of the clip, from first to last frame, that lies between the track's first and last
// time, from 0 to 1. A clip from 0 to 100 s on a track from 40 to 200 s gives 60 / 100 = 0.6.
double track_coverage(const ClipOverlayConfig& cfg) {
    const TrackTimes t = track_times(cfg.points);
    if (!t.first_us) return 0.0;
    const int64_t a = cfg.start_us, b = clip_end_us(cfg);
    // A clip of one frame has no length to divide by, so it counts as fully covered or not at all.
    if (b <= a) return (a >= *t.first_us && a <= *t.last_us) ? 1.0 : 0.0;
    const int64_t lo = std::max(a, *t.first_us), hi = std::min(b, *t.last_us);
    return hi <= lo ? 0.0 : static_cast<double>(hi - lo) / static_cast<double>(b - a);
}

// May be negative: a clip that starts 3 s before the track's first time has page time -3 at frame
// 0.
double page_time_s(const ClipOverlayConfig& cfg, int64_t frame) {
    const TrackTimes t = track_times(cfg.points);
    return static_cast<double>(frame_time_us(cfg.clip, cfg.start_us, frame) - t.base_us) / 1e6;
}

Json clip_page_data(const ClipOverlayConfig& cfg) {
    if (cfg.points.size() < 2) throw ClipError(Msg("render.overlay_too_few_points"));
    const TrackTimes t = track_times(cfg.points);
    // Checked before the overlap test, which dereferences first_us and last_us; the two are set
    // together.
    if (!t.first_us) throw ClipError(Msg("render.overlay_needs_times"));
    const int64_t end = clip_end_us(cfg);
    // Partial overlap is accepted, even a single shared instant; only a clip entirely before or
    // after the track is refused.
    if (end < *t.first_us || cfg.start_us > *t.last_us)
        throw ClipError(Msg("render.clip_outside_track",
                            {{"clip", name_of(cfg.clip.path)}, {"from", clock_text(cfg.start_us)}, {"to", clock_text(end)},
                             {"track_from", clock_text(*t.first_us)}, {"track_to", clock_text(*t.last_us)}}));
    // Index i means the same track point in each of these arrays and in the sensor series below;
    // missing values go in as null to keep the positions aligned.
    Json times = Json::array(), lon = Json::array(), lat = Json::array(), ele = Json::array(), dist = Json::array();
    for (size_t i = 0; i < cfg.points.size(); ++i) {
        const auto& p = cfg.points[i];
        times.push_back(t.seconds[i] ? Json(*t.seconds[i]) : Json(nullptr));
        lon.push_back(p.lon);
        lat.push_back(p.lat);
        ele.push_back(p.ele ? Json(*p.ele) : Json(nullptr));
        dist.push_back(p.dist_m);
    }
    const std::vector<Field> fields = fields_of(cfg);
    Json sensors = Json::object(), field_list = Json::array();
    for (const auto& f : fields) {
        Json rec{{"id", f.id}, {"kind", f.kind}, {"element", element_of(f)}, {"unit", f.unit}};
        if (f.kind == "sensor") {
            rec["key"] = f.key;
            Json series = Json::array();
            for (const auto& p : cfg.points) {
                const auto it = p.extra.find(f.key);
                series.push_back(it == p.extra.end() ? Json(nullptr) : Json(it->second));
            }
            sensors[f.key] = std::move(series);
        }
        field_list.push_back(std::move(rec));
    }
    return Json{{"width", cfg.clip.width},   {"height", cfg.clip.height}, {"times", std::move(times)},
                {"lon", std::move(lon)},      {"lat", std::move(lat)},     {"ele", std::move(ele)},
                {"dist", std::move(dist)},    {"sensors", std::move(sensors)}, {"fields", std::move(field_list)},
                {"first_time_s", page_time_s(cfg, 0)}};
}

std::string clip_page(const ClipOverlayConfig& cfg) {
    const Json data = clip_page_data(cfg);
    const animator::AnimatorConfig boxes = box_config(cfg);
    const double scale = media::_overlay_scale(cfg.clip.height, media::_render_dsf(cfg.clip.width, cfg.clip.height));
    // Scales a base size and keeps one decimal: at a scale of 1.5, 240 becomes 360.0px.
    auto px = [&](double v) { return fmt_fixed(v * scale, 1) + "px"; };
    // Goes unescaped into the SVG attributes below, hence the check; the orange is the fallback.
    const std::string color = safe_hex_color(cfg.line_color, "#ff5a1f");
    const bool ele = has_ele(cfg.points);

    std::string html = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>clip-overlay</title>\n<style>\n";
    html += "html, body { margin: 0; padding: 0; overflow: hidden; width: 100%; height: 100%; background: transparent; }\n";
    html += animator::_overlay_css(boxes, true);
    html += fmt::format("#clip-map-box {{ padding: {p}; min-width: 0; }}\n#clip-map {{ display: block; width: {s}; height: {s}; }}\n",
                        fmt::arg("p", px(10)), fmt::arg("s", px(240)));
    html += "</style>\n</head>\n<body>\n";
    // The small map: the whole track, the position on it.
    html += "<div id=\"clip-map-box\" class=\"stats-box pos-tl\"><svg id=\"clip-map\" viewBox=\"0 0 1000 1000\">";
    html += "<polyline id=\"clip-map-line\" points=\"\" fill=\"none\" stroke=\"" + color +
            "\" stroke-width=\"14\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>";
    html += "<circle id=\"clip-map-dot\" cx=\"0\" cy=\"0\" r=\"34\" fill=\"#ffffff\" stroke=\"" + color +
            "\" stroke-width=\"14\" visibility=\"hidden\"/></svg></div>\n";
    // The live values.
    html += "<div id=\"overlay-live\" class=\"stats-box pos-tr\">\n";
    for (const auto& f : data["fields"]) {
        std::string label;
        // The label isn't part of the page data, so it is looked up again by field id. fields_of
        // has already escaped it, and a second escape would show entities as text.
        for (const auto& x : fields_of(cfg))
            if (x.id == f["id"].get<std::string>()) label = x.label_html;
        html += "<div class=\"stat-row\"><span class=\"label\">" + label + "</span><span class=\"value\" id=\"" +
                f["element"].get<std::string>() + "\">&ndash;</span></div>\n";
    }
    html += "</div>\n";
    // The elevation profile over the track's distance.
    if (ele) {
        html += "<div id=\"overlay-bottom\" class=\"pos-bc\"><div class=\"ele-header\"><span class=\"ele-title\">"
                "H&ouml;henprofil</span></div>\n<svg id=\"elevation-svg\" viewBox=\"0 0 1000 120\" "
                "preserveAspectRatio=\"none\">";
        // With preserveAspectRatio none the 1000 by 120 view box is stretched to fit;
        // non-scaling-stroke keeps the line equally thick in both directions.
        html += "<polyline id=\"clip-ele-line\" points=\"\" fill=\"none\" stroke=\"" + color +
                "\" stroke-width=\"2.2\" stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\"/>";
        html += "<ellipse id=\"clip-ele-dot\" cx=\"0\" cy=\"0\" rx=\"4.5\" ry=\"4.5\" fill=\"#ffffff\" stroke=\"" + color +
                "\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\" visibility=\"hidden\"/></svg></div>\n";
    }
    // Scripts run in document order, so the data statement has run, and the elements above exist,
    // before the page script starts.
    html += "<script>\n" + pages::page_data_statement(data) + "\n</script>\n<script>";
    html += pages::page_script(pages::PageScript::clip_overlay);
    html += "</script>\n</body>\n</html>\n";
    return html;
}

std::string render_clip_overlay(const ClipOverlayConfig& cfg, const media::RenderCallbacks& callbacks) {
    media::ScaffoldOptions so;
    so.log_name = LOG_NAME;
    so.cancel_log_line = "Overlay abgebrochen — ffmpeg wird beendet und Output gelöscht.";
    media::RenderScaffold run(callbacks, so);
    return run.run([&] {
        // Built before a lane is opened, so a bad field or a clip outside the track fails without
        // loading a page.
        const std::string html = clip_page(cfg);
        const int64_t total = cfg.clip.frames;
        run.progress(0.01, "Browser laden …");
        media::PageSpec spec;
        spec.html = html;
        spec.width = cfg.clip.width;
        spec.height = cfg.clip.height;
        spec.transparent = true;
        media::RenderLane& lane = run.open_lane(spec);
        platform::Page& page = lane.page();
        const std::string ready = pages::call(pages::clip::IS_READY) + " === true";
        run.poll([&] { return page.evaluate(ready) == Json(true); }, std::chrono::milliseconds(50),
                 std::chrono::milliseconds(5000));

        const fs::path output = cfg.output_path;
        // PNG frames arrive on stdin, and the output is ProRes 4444 (profile 4) whose yuva444p10le
        // format carries the alpha channel. The rate goes in as the exact fraction on both sides,
        // so ffmpeg has no reason to drop or repeat frames and the overlay doesn't drift against
        // the clip.
        std::vector<std::string> cmd = {media::find_ffmpeg().string(), "-y", "-loglevel", "error", "-f", "image2pipe",
                                        "-c:v", "png", "-framerate", cfg.clip.rate_text(), "-i", "-",
                                        "-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le",
                                        "-vendor", "ap10", "-r", cfg.clip.rate_text(), output.string()};
        media::FramePipeOptions fo;
        fo.log_name = LOG_NAME;
        media::FramePipe& pipe = lane.start_encoder(std::move(cmd), output, fo);
        media::FrameGrabSettings grab;
        grab.width = cfg.clip.width;
        grab.height = cfg.clip.height;
        grab.transparent = true;
        grab.frame_format = "png";
        const int preview_every = media::preview_interval(static_cast<int>(std::lround(cfg.clip.fps())));
        run.progress(0.03, fmt::format("Rendere {} Frames …", total));
        for (int64_t i = 0; i < total; ++i) {
            run.check_cancel();
            // The page is set to each frame's own time, so the result doesn't depend on how fast
            // the browser draws. The wait for the render belongs before the grab, which could
            // otherwise catch the previous frame.
            page.evaluate(pages::call(pages::clip::SHOW_TIME, {page_time_s(cfg, i)}) + "; " +
                          pages::call(pages::clip::WAIT_FOR_RENDER));
            std::string frame = media::_grab_frame(page, grab);
            if (frame.empty()) throw ClipError(Msg("render.no_frame_image", {{"frame", std::to_string(i + 1)}}));
            // Comes before the push, which moves the frame's bytes away.
            if (run.previews_wanted() && i % preview_every == 0) run.offer_preview(frame);
            pipe.push(std::move(frame));
            // Frames fill the bar from 0.03 to 0.95: halfway through it stands at 0.03 + 0.92 *
            // 0.5 = 0.49.
            run.progress(0.03 + 0.92 * static_cast<double>(i + 1) / static_cast<double>(total),
                         fmt::format("Frame {} / {}", i + 1, total));
        }
        run.stop_previews();
        run.progress(0.96, "ffmpeg finalisiert …");
        // The encoder is finished before the lane that started it is released, and 1.0 is reported
        // only after both.
        pipe.finish();
        lane.release(false);
        run.progress(1.0, "Fertig.");
        return output.string();
    });
}

}  // namespace lt::clips
