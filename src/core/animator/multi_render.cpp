/*
 * Renders several tours into one video: the line walks along a tour, the camera flies to the next,
 * and so on. load_tours() joins the tracks into one continuous series, multi_frame_plan() cuts the
 * video into segments counted in frames, and multi_camera() answers what a given frame shows.
 * _render_multi() drives it all: it opens the page, waits for the map, fits a view per tour,
 * prefetches tiles and then captures frame by frame into the encoder. Segments refer to tours by
 * their index in JoinedTours, so plan, views and tours must keep the same order.
 */
#include "core/animator/multi_render.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "core/animator/map_capture.h"
#include "core/animator/map_prefetch.h"
#include "core/animator/map_ready.h"
#include "core/animator/page_parts.h"
#include "core/animator/render.h"
#include "core/animator/track_prep.h"
#include "core/media/capture.h"
#include "core/media/encoder.h"
#include "core/pages/page_protocol.h"
#include "core/timeline/timeline.h"
#include "base/page_text.h"
#include "base/text.h"

namespace lt::animator {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto SETTLE_MAPBOX = 3000ms;
constexpr auto SETTLE_OFFLINE = 300ms;

// Rounds halves to even, as the frame plan asks.
long long round_even(double v) { return std::llrint(v); }

namespace route = pages::route;

struct TourView {
    double lon = 0.0, lat = 0.0, zoom = 12.0;
};

// The page is asked first, since it can fit the tour on the real map. If the call fails or returns
// no usable centre, the view is estimated from the tour's bounds instead, so each tour gets a
// view.
TourView tour_view(platform::Page& page, const LoadedTour& tour, int width, int height, spdlog::logger& log) {
    Json coords = Json::array();
    for (const auto& c : tour.coords) coords.push_back({c[0], c[1]});
    try {
        Json r = page.call(pages::global(route::FIT_TOUR_VIEW), coords);
        if (r.is_object()) {
            auto c = r.find("center");
            if (c != r.end() && c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number()) {
                TourView v{(*c)[0].get<double>(), (*c)[1].get<double>(), 12.0};
                auto z = r.find("zoom");
                if (z != r.end() && z->is_number() && std::isfinite(z->get<double>())) v.zoom = z->get<double>();
                return v;
            }
        }
    } catch (const platform::CallInterrupted&) {
        // Caught ahead of the general handler, so that an interrupted call leaves the function
        // instead of ending in the fallback view.
        throw;
    } catch (const std::exception& e) {
        log.warn("fitTourView fehlgeschlagen: {}", e.what());
    }
    const BoundsZoom b = _bounds_zoom(tour.coords, width, height);
    return {b.center[0], b.center[1], b.zoom};
}

// The flight's centre and zoom at fraction u, in the same Web-Mercator
// units as the timeline's fly-to.
TourView fly_view(const TourView& a, const TourView& b, double u) {
    // The path is interpolated on the projected plane, not in degrees, and only the result is
    // turned back into longitude and latitude.
    const timeline::PlanePoint ca{timeline::_merc_x(a.lon), timeline::_merc_y(a.lat)};
    const timeline::PlanePoint cb{timeline::_merc_x(b.lon), timeline::_merc_y(b.lat)};
    auto [c, z] = timeline::_van_wijk_interp(ca, cb, a.zoom, b.zoom, u);
    return {timeline::_merc_x_inv(c.x), timeline::_merc_y_inv(c.y), z};
}

// What frame g (frame f of segment seg) shows: the tour's point the line
// reaches, the camera, and whether the moving dot shows (not in a flight).
// The frames and the tile prefetch ask the same.
struct MultiCamera {
    size_t index = 0;
    double bearing = 0.0;
    TourView view;
    bool dot = true;
};

// f counts within the segment and g over the whole video. The bearing depends on g alone, so the
// rotation runs on smoothly across segment borders.
MultiCamera multi_camera(const AnimatorConfig& cfg, const MultiPlan& plan, const JoinedTours& joined,
                         const std::vector<TourView>& views, const MultiSegment& seg, int f, int g) {
    using K = MultiSegment::Kind;
    // The subtraction cannot wrap, because load_tours() keeps only tours of at least two points.
    const size_t last = joined.tours[static_cast<size_t>(seg.tour)].coords.size() - 1;
    const double gp = static_cast<double>(g) / std::max(1, plan.total - 1);
    MultiCamera c;
    // With 101 frames and a rotation of 40, frame 50 is at fraction 0.5 and gets a bearing of 10
    // degrees. The max() above keeps a video of one frame from dividing by zero.
    c.bearing = -10.0 + gp * cfg.camera.rotation;
    if (seg.kind == K::fly) {
        const double u = _smoothstep(static_cast<double>(f) / std::max(1, seg.frames - 1));
        c.index = last;
        // The next tour's view exists because the plan puts a flight only between two tours. The
        // line stays at the end of the tour being left.
        c.view = fly_view(views[seg.tour], views[seg.tour + 1], u);
        c.dot = false;
    } else {
        c.index = seg.kind == K::intro ? 0 : seg.kind == K::hold ? last : walk_index(f, seg.frames, last);
        c.view = views[seg.tour];
    }
    return c;
}

}  // namespace

// Eases in and out: 0.25 becomes about 0.156, while 0, 0.5 and 1 stay as they are. A value that is
// not finite counts as 0, and this is tested first because clamp() would let NaN through.
double _smoothstep(double t) {
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    return 3.0 * t * t - 2.0 * t * t * t;
}

// Estimates a view from the larger extent in degrees and the shorter picture side. A spread of
// 360/1024 degrees on 1920×1024 gives 10 + 1 − 0.8 = 10.2. No points give the default result.
BoundsZoom _bounds_zoom(const std::vector<LonLat>& points, int width, int height) {
    BoundsZoom b;
    if (points.empty()) return b;
    double w = points[0][0], e = w, s = points[0][1], nn = s;
    for (const auto& p : points) {
        w = std::min(w, p[0]);
        e = std::max(e, p[0]);
        s = std::min(s, p[1]);
        nn = std::max(nn, p[1]);
    }
    b.bbox = {w, s, e, nn};
    b.center = {(w + e) / 2.0, (s + nn) / 2.0};
    const double d = std::max(e - w, nn - s);
    // A single point, or points that all coincide, have no extent to divide by, so a fixed zoom is
    // used.
    if (d <= 0.0) {
        b.zoom = 15.0;
        return b;
    }
    const double side = std::max(1, std::min(width, height));
    b.zoom = std::clamp(std::log2(360.0 / d) + std::log2(side / 512.0) - 0.8, 8.0, 17.0);
    return b;
}

// Only the walks share duration_s; intro, flights and hold come on top. At 30 fps, 10 seconds and
// tours of 100 and 200 points give walks of 100 and 200 frames, and one flight of 3 seconds adds
// 90.
MultiPlan multi_frame_plan(const AnimatorConfig& cfg, const std::vector<size_t>& tour_points) {
    MultiPlan p;
    const int fps = std::max(0, cfg.output.fps);
    const int tours = static_cast<int>(tour_points.size());
    p.intro = std::max(0, cfg.timing.intro_s) * fps;
    p.hold = std::max(0, cfg.timing.hold_s) * fps;
    p.fly = static_cast<int>(std::max(1LL, round_even(finite_or(cfg.tours.fly_duration_s, 3.0) * fps)));
    // At least one frame per tour, even with a duration or frame rate of zero.
    const int budget = std::max(tours, std::max(0, cfg.timing.duration_s) * fps);
    double all = 0.0;
    for (size_t c : tour_points) all += static_cast<double>(c);
    int given = 0;
    for (int i = 0; i < tours; ++i) {
        int w;
        if (i + 1 < tours) {
            const double share = all > 0 ? budget * static_cast<double>(tour_points[i]) / all : 0.0;
            w = static_cast<int>(std::max(1LL, round_even(share)));
        } else {
            // The last tour takes what is left, so rounding loses no frames: a budget of 10 over
            // three equal tours gives 3, 3, 4. The lower bound of 1 can push the sum over the
            // budget: 1000, 1 and 1 points with a budget of 3 give 3, 1, 1.
            w = std::max(1, budget - given);
        }
        given += w;
        p.walks.push_back(w);
    }
    using K = MultiSegment::Kind;
    if (p.intro > 0) p.segments.push_back({K::intro, 0, p.intro});
    for (int i = 0; i < tours; ++i) {
        p.segments.push_back({K::walk, i, p.walks[i]});
        // A flight carries the index of the tour it leaves.
        if (i + 1 < tours) p.segments.push_back({K::fly, i, p.fly});
    }
    if (p.hold > 0 && tours > 0) p.segments.push_back({K::hold, tours - 1, p.hold});
    // The total is summed from the segments themselves, so it matches the number of frames that
    // loops over them produce.
    for (const auto& s : p.segments) p.total += s.frames;
    return p;
}

std::string multi_plan_log_line(const MultiPlan& p) {
    std::string walks;
    for (int w : p.walks) walks += (walks.empty() ? "" : ", ") + std::to_string(w);
    // The empty case is split off because size() − 1 would wrap around.
    const size_t flights = p.walks.empty() ? 0 : p.walks.size() - 1;
    return fmt::format("Multi-Track-Budget: total={} frames (intro={}, walks=[{}], fly={}×{}, hold={})", p.total,
                       p.intro, walks, flights, p.fly, p.hold);
}

// Spreads the frames evenly over the points, so the first frame shows point 0 and the last one
// last_index. With n = 5 and last_index = 10, frame 1 lands on 2.5 and gives 2, frame 3 on 7.5 and
// gives 8. A walk of one frame stays at point 0.
size_t walk_index(int f, int n, size_t last_index) {
    const double idx = static_cast<double>(f) / std::max(1, n - 1) * static_cast<double>(last_index);
    return std::min(last_index, static_cast<size_t>(std::max(0LL, round_even(idx))));
}

// Points, distances and times of all tours are appended to three parallel series, in which an
// index means the same point.
JoinedTours load_tours(const AnimatorConfig& cfg, spdlog::logger& log) {
    JoinedTours j;
    double dist_base = 0.0, time_base = 0.0;
    for (size_t i = 0; i < cfg.tours.tracks.size(); ++i) {
        const TourSpec& spec = cfg.tours.tracks[i];
        gpx::ParsedTrack parsed = gpx::parse_gpx(spec.gpx_path);
        std::vector<gpx::TrackPoint> points = select_points(parsed.points, cfg.output.point_count);
        // A skipped tour leaves no gap: later tours move up in the joined list, while the warning
        // counts by position in the configuration.
        if (points.size() < 2) {
            log.warn("Tour {} ({}) hat <2 Punkte — übersprungen.", i + 1, spec.gpx_path);
            continue;
        }
        LoadedTour t;
        t.color = is_hex_color(spec.line_color) ? spec.line_color : cfg.line.color;
        t.name = spec.name.empty() ? fs::path(spec.gpx_path).stem().string() : spec.name;
        const double d0 = points.front().dist_m, t0 = points.front().elapsed_s;
        for (const auto& p : points) {
            t.coords.push_back({p.lon, p.lat});
            // Each tour starts where the previous one ended: if the first ends at 5000 m, the
            // second's first point is at 5000 m too. The way between two tours is not counted, and
            // the max() keeps values from falling below the base.
            j.cum_dist.push_back(dist_base + std::max(0.0, p.dist_m - d0));
            j.cum_time.push_back(time_base + std::max(0.0, p.elapsed_s - t0));
            j.points.push_back(p);
        }
        dist_base = j.cum_dist.back();
        time_base = j.cum_time.back();
        t.points = std::move(points);
        // These are the figures of the whole parsed track, not of the selected points; only
        // n_points in the totals counts the selection.
        t.stats = parsed.stats;
        j.tours.push_back(std::move(t));
    }
    if (j.tours.size() < 2) throw RenderError(Msg("render.multi_too_few"));

    // Without time stamps the time series stands for the distance fraction.
    if (j.cum_time.back() == 0.0) {
        // The divisor of 1 covers tracks without any distance; the series then stays at zero.
        const double last = j.cum_dist.back() != 0.0 ? j.cum_dist.back() : 1.0;
        for (size_t k = 0; k < j.cum_time.size(); ++k) j.cum_time[k] = j.cum_dist[k] / last;
    }
    gpx::TrackStats& tot = j.totals;
    for (const auto& t : j.tours) {
        const gpx::TrackStats& s = t.stats;
        tot.n_points += static_cast<int>(t.points.size());
        tot.distance_m += s.distance_m;
        tot.duration_s += s.duration_s;
        tot.ascent_m += s.ascent_m;
        tot.descent_m += s.descent_m;
        tot.moving_time_s += s.moving_time_s;
        tot.max_speed_kmh = std::max(tot.max_speed_kmh, s.max_speed_kmh);
        // A tour without elevation is passed over, so it cannot pull the minimum to zero; only
        // when no tour has any do the totals fall back to 0.
        if (s.ele_min) tot.ele_min = tot.ele_min ? std::min(*tot.ele_min, *s.ele_min) : *s.ele_min;
        if (s.ele_max) tot.ele_max = tot.ele_max ? std::max(*tot.ele_max, *s.ele_max) : *s.ele_max;
    }
    if (!tot.ele_min) tot.ele_min = 0.0;
    if (!tot.ele_max) tot.ele_max = 0.0;
    j.bbox = points_bbox(j.points);
    return j;
}

std::string _render_multi(const AnimatorConfig& cfg, media::RenderScaffold& run, const MapboxGlAssets& assets) {
    spdlog::logger& log = *run.log();
    const bool offline = map_style_is_offline(cfg.map.style);
    run.progress(0.0, "Lade Touren …");
    JoinedTours joined = load_tours(cfg, log);

    // Photos are not shown in tour videos.
    AnimatorConfig page_cfg = cfg;
    // The change is made on a copy, so the caller's configuration keeps its photos.
    page_cfg.markers.photos = Json::array();
    std::vector<PageTour> page_tours;
    std::vector<size_t> counts;
    for (const auto& t : joined.tours) {
        page_tours.push_back({t.coords, t.color});
        counts.push_back(t.coords.size());
    }
    const std::string html = _make_html(page_cfg, joined.points, joined.cum_dist, joined.cum_time, joined.totals,
                                        joined.bbox, assets, page_tours);
    // Planned from the loaded tours, not the configured ones, so skipped tours get no frames.
    const MultiPlan plan = multi_frame_plan(cfg, counts);
    log.info("{}", multi_plan_log_line(plan));

    run.progress(0.02, fmt::format("Karte laden ({}) …", cfg.map.style));
    media::PageSpec spec;
    spec.html = html;
    spec.width = cfg.output.width;
    spec.height = cfg.output.height;
    media::RenderLane& lane = run.open_lane(spec);
    platform::Page& page = lane.page();

    MapReadyOptions ready;
    ready.offline = offline;
    ready.settle = offline ? SETTLE_OFFLINE : SETTLE_MAPBOX;
    ready.not_ready_warning = "Map wurde innerhalb 30s nicht ready — render läuft trotzdem weiter.";
    ready.secret = cfg.job.mapbox_token;
    // The result is not used: a map that is only slow is rendered anyway, while a failed service
    // leaves by exception.
    wait_until_map_ready(run, page, ready);

    std::vector<TourView> views;
    // Needs the open page, because the fit is a call into it; hence it comes after the wait.
    for (const auto& t : joined.tours) views.push_back(tour_view(page, t, cfg.output.width, cfg.output.height, log));
    const double pitch = finite_or(cfg.camera.pitch, 40.0);
    if (draws_network_tiles(cfg)) {
        std::vector<maps::MapView> frames;
        int g = 0;
        // Walks f and g exactly as the render loop below does, so the prefetched views are those
        // of the frames. A change to one loop must be made in the other.
        for (const MultiSegment& seg : plan.segments)
            for (int f = 0; f < seg.frames; ++f, ++g) {
                const MultiCamera c = multi_camera(cfg, plan, joined, views, seg, f, g);
                frames.push_back(output_view(cfg, c.view.lon, c.view.lat, c.view.zoom, pitch, c.bearing));
            }
        prefetch_map_tiles(cfg, frames, run, [&](const std::string& text) { run.progress(0.03, text); });
    }

    run.progress(0.05, "Karte bereit, rendere Frames …");
    // The transparent background was refused before the render started.
    const media::EncodeSettings enc = encode_settings(cfg);
    media::FramePipeOptions pipe;
    pipe.ok_label = "Multi-Track-Output OK";
    // Started only once the map and tiles are there, so a failure up to this point leaves no
    // encoder running.
    lane.start_encoder(media::route_encoder_command(media::find_ffmpeg(), enc, cfg.job.output_path), cfg.job.output_path,
                       pipe);

    const media::FrameGrabSettings grab{cfg.output.width, cfg.output.height, false, cfg.encoding.frame_format, cfg.encoding.jpeg_quality};
    const int preview_every = media::preview_interval(cfg.output.fps);
    int g = 0;
    for (const MultiSegment& seg : plan.segments) {
        for (int f = 0; f < seg.frames; ++f, ++g) {
            run.check_cancel();
            const MultiCamera c = multi_camera(cfg, plan, joined, views, seg, f, g);
            // The order within a frame is fixed: move the camera, wait for the drawing, retry
            // missing tiles, then grab. Grabbing earlier could catch the previous or a half-drawn
            // picture.
            page.evaluate(pages::call(route::ADVANCE_FRAME_MULTI,
                                      {seg.tour, c.index, c.bearing, c.view.lon, c.view.lat, c.view.zoom, pitch, c.dot}));
            page.evaluate(pages::call(route::WAIT_FOR_RENDER));
            if (!offline) retry_missing_tiles(run, page, TileLine::tour, g + 1);
            std::string bytes = media::_grab_frame(page, grab);
            // The preview must come before the push, which moves the bytes away.
            if (run.previews_wanted() && g % preview_every == 0) run.offer_preview(bytes);
            lane.encoder().push(std::move(bytes));
            // Frames fill the span from 0.05 to 0.92, where the finishing step takes over: halfway
            // through, the bar stands at 0.485.
            run.progress(0.05 + 0.87 * (g + 1) / plan.total, fmt::format("Frame {} / {}", g + 1, plan.total));
        }
    }

    run.stop_previews();
    run.progress(0.92, "ffmpeg finalisiert (+faststart, kann etwas dauern) …");
    // The encoder is finished before its lane is released, and the path is returned only after
    // both.
    lane.encoder().finish();
    lane.release(false);
    run.progress(1.0, "Fertig.");
    return cfg.job.output_path;
}

}  // namespace lt::animator
