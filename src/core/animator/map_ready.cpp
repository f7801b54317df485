/*
 * Watches the map page from the outside until it can be used, and turns what it reports into
 * either a go-ahead or an error. Each poll reads the page's state as JSON, parses it leniently
 * into MapState and lets map_failure() judge it; only that judgement decides which faults are
 * fatal while waiting. After the wait, read_initial_view() takes the camera from the page, or from
 * the bounding box when the page gives nothing usable.
 */
#include "core/animator/map_ready.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>

#include "base/token.h"
#include "core/pages/page_protocol.h"

namespace lt::animator {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace route = pages::route;

constexpr auto READY_POLL = 100ms;
constexpr auto SIGNS_POLL = 250ms;
// 40 polls of 250 ms give the signs about 10 seconds; after that the render goes on without them.
constexpr int SIGNS_POLLS = 40;

bool refused(const MapFault& f) { return f.status && (*f.status == 401 || *f.status == 403); }

bool unanswered(const MapFault& f) { return !f.status || *f.status == 0; }

// A page without the state function yields null, and a script error yields an empty state. Both
// read as "not ready, no faults", so the poll simply tries again.
MapState read_state(platform::Page& page) {
    try {
        return parse_map_state(page.evaluate("typeof " + pages::global(route::MAP_STATE) + " === 'function' ? " +
                                             pages::call(route::MAP_STATE) + " : null"));
    } catch (const platform::PageScriptError&) {
        // The page script may not have defined it yet.
        return {};
    }
}

}  // namespace

std::string map_token_refused_message(int status) {
    return fmt::format(
        "Mapbox hat den Zugangs-Token abgelehnt (HTTP {}) — bitte den Mapbox-Token in den Einstellungen prüfen.",
        status);
}

std::string map_style_failed_message(int status) {
    return fmt::format("Der Kartendienst Mapbox liefert den Kartenstil nicht (HTTP {}).", status);
}

// Anything of the wrong shape is skipped rather than reported: a value that is no object gives the
// default state, and a fault entry that is no object is left out.
MapState parse_map_state(const Json& v) {
    MapState s;
    if (!v.is_object()) return s;
    s.ready = v.value("ready", false) == true;
    s.style = v.value("style", false) == true;
    auto faults = v.find("faults");
    if (faults == v.end() || !faults->is_array()) return s;
    for (const auto& f : *faults) {
        if (!f.is_object()) continue;
        MapFault m;
        auto st = f.find("status");
        if (st != f.end() && st->is_number()) {
            const double d = st->get<double>();
            // Without a finite number the status stays empty, which later counts as no answer.
            if (std::isfinite(d)) m.status = static_cast<int>(d);
        }
        m.url = f.value("url", "");
        m.message = f.value("message", "");
        m.after_style = f.value("style", false) == true;
        s.faults.push_back(std::move(m));
    }
    return s;
}

// The order matters. A refusal anywhere in the list wins, so faults with status 0 and then 401
// give the token message, not "unreachable". Once the style is there, other faults are tolerated;
// before that, the first fault not marked as after the style decides.
std::optional<std::string> map_failure(const MapState& state, bool style_overdue) {
    for (const auto& f : state.faults)
        if (refused(f)) return map_token_refused_message(*f.status);
    if (state.style) return std::nullopt;
    for (const auto& f : state.faults) {
        if (f.after_style) continue;
        if (unanswered(f)) return std::string(MAP_SERVICE_UNREACHABLE);
        return map_style_failed_message(*f.status);
    }
    if (style_overdue) return std::string(MAP_SERVICE_UNREACHABLE);
    return std::nullopt;
}

bool wait_until_map_ready(media::RenderScaffold& run, platform::Page& page, const MapReadyOptions& o) {
    auto& log = *run.log();
    const auto started = Clock::now();
    size_t faults_logged = 0;
    bool ready = run.poll(
        [&] {
            MapState state = read_state(page);
            // The counter lives outside the poll, so a fault is logged once although the list is
            // read anew each time. This relies on the page only appending to it. Logging comes
            // before the checks, so the fault that ends the wait is in the log too.
            for (; faults_logged < state.faults.size(); ++faults_logged) {
                const MapFault& f = state.faults[faults_logged];
                log.warn("Karten-Abruf fehlgeschlagen (HTTP {}): {} {}", f.status.value_or(0),
                         redact_secrets(f.message, o.secret), redact_secrets(f.url, o.secret));
            }
            // Ready is tested before the faults, so a refusal in the same report does not throw
            // here; check_map_faults() can still raise it later.
            if (state.ready) return true;
            const bool overdue = !o.offline && Clock::now() - started >= MAP_STYLE_DEADLINE;
            if (auto failure = map_failure(state, overdue)) throw MapServiceError(*failure);
            return false;
        },
        READY_POLL, MAP_READY_LIMIT);
    if (!ready && !o.not_ready_warning.empty()) log.warn("{}", o.not_ready_warning);

    if (o.wait_for_signs) {
        for (int i = 0; i < SIGNS_POLLS; ++i) {
            try {
                if (page.evaluate(pages::global(route::SIGNS_READY) + " === true") == Json(true)) break;
            } catch (const platform::PageScriptError&) {
                // A script error ends the wait for the signs, not the render.
                break;
            }
            run.sleep(SIGNS_POLL);
        }
    }
    if (o.settle.count() > 0) run.sleep(o.settle);
    return ready;
}

void check_map_faults(platform::Page& page) {
    MapState state = read_state(page);
    for (const auto& f : state.faults)
        if (refused(f)) throw MapServiceError(map_token_refused_message(*f.status));
}

MapView read_initial_view(platform::Page& page, const PageBBox& bbox, spdlog::logger& log) {
    // The fallback is complete from the start, so every early return below gives a usable view. A
    // box of 10, 46, 12, 48 gives longitude 11 and latitude 47.
    MapView v{(bbox[0] + bbox[2]) / 2.0, (bbox[1] + bbox[3]) / 2.0, 12.0};
    Json r;
    try {
        r = page.evaluate(pages::call(route::INITIAL_VIEW));
    } catch (const platform::PageScriptError& e) {
        log.warn("getInitialView fehlgeschlagen: {}", e.what());
        return v;
    }
    if (!r.is_object()) return v;
    auto z = r.find("zoom");
    // Zoom and centre are taken independently: a good zoom is kept even when the centre is
    // unusable.
    if (z != r.end() && z->is_number() && std::isfinite(z->get<double>())) v.zoom = z->get<double>();
    auto c = r.find("center");
    // A missing, null or empty centre falls back silently; only a malformed one is worth a
    // warning.
    if (c == r.end() || c->is_null() || (c->is_array() && c->empty())) return v;
    if (c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number()) {
        v.lon = (*c)[0].get<double>();
        v.lat = (*c)[1].get<double>();
    } else {
        log.warn("Unexpected center from Mapbox: {} → falling back to bbox-midpoint", c->dump());
    }
    return v;
}

}  // namespace lt::animator
