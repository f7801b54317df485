/*
 * Prepares several tours for one map page: a source with its line layers per tour, and a data
 * block with points, colours and offsets. Both walk the tours in the same order and use the same
 * colour rule, so entry i of the data belongs to source `mtrack{i}`.
 */
#include "core/animator/tour_page.h"

#include <algorithm>
#include <cmath>

#include "core/animator/page.h"
#include "core/animator/page_parts.h"
#include "base/page_text.h"

namespace lt::animator {

namespace {

std::string tour_color(const AnimatorConfig& cfg, const PageTour& t) {
    return safe_hex_color(t.color, safe_hex_color(cfg.line.color, DEFAULT_TRACK_COLOR));
}

}  // namespace

std::vector<size_t> tour_offsets(const std::vector<PageTour>& tours) {
    // Tours of 3, 5 and 2 points give 0, 3 and 8. A tour without points shares its offset with the
    // next one.
    std::vector<size_t> out;
    size_t sum = 0;
    for (const auto& t : tours) {
        out.push_back(sum);
        sum += t.coords.size();
    }
    return out;
}

void add_tour_layers(Json& steps, const AnimatorConfig& cfg, const std::vector<PageTour>& tours, bool terrain) {
    for (size_t i = 0; i < tours.size(); ++i) {
        const std::string id = "mtrack" + std::to_string(i);
        steps.push_back(source_step(id, "empty"));
        add_track_line_layers(steps, cfg, id, tour_color(cfg, tours[i]), terrain);
    }
}

Json tour_page_data(const AnimatorConfig& cfg, const std::vector<PageTour>& tours) {
    Json coords = Json::array();
    Json colors = Json::array();
    for (const auto& t : tours) {
        Json c = Json::array();
        for (const auto& p : t.coords) c.push_back({p[0], p[1]});
        coords.push_back(std::move(c));
        colors.push_back(tour_color(cfg, t));
    }
    // 8 % of the shorter side: 1920 × 1080 gives 86.4, rounded to 86. Tiny outputs keep 2.
    const int padding = std::max(
        2, static_cast<int>(std::nearbyint(0.08 * std::min(cfg.output.width, cfg.output.height))));
    return {{"coords", std::move(coords)},
            {"colors", std::move(colors)},
            {"offsets", tour_offsets(tours)},
            {"fitPadding", padding},
            {"fitPitch", fixed(finite_or(cfg.camera.pitch, 0.0), 1)}};
}

}  // namespace lt::animator
