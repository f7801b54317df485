// The geotagger's clocks: corrections per camera group and the reference
// photos that fit a group's offset and drift.
#include <algorithm>

#include "app/geotagger.h"
#include "base/error.h"
#include "base/logger.h"
#include "core/exif/values.h"
#include "core/geotag/match.h"

namespace lt::app {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

// Two empty labels compare equal, so photos of unknown camera share one entry. The pointer leads
// into `s` and is null when the group has no settings of its own.
const GroupClock* own_clock(const ClockSettings& s, const std::optional<std::string>& camera) {
    for (const auto& g : s.groups)
        if (g.camera == camera) return &g;
    return nullptr;
}

// Offset and zone fall back to the defaults independently, so a group may set just one. An own
// value of 0 is still a set value and wins over the default. The zone is kept in minutes but used
// in seconds: 120 becomes 7200.
geotag::ClockCorrection constant_correction(const ClockSettings& s, const GroupClock* own) {
    geotag::ClockCorrection c;
    c.offset_seconds = own && own->offset_seconds ? *own->offset_seconds : s.offset_seconds;
    c.tz_offset_seconds = (own && own->tz_offset_minutes ? *own->tz_offset_minutes : s.tz_offset_minutes) * 60.0;
    return c;
}

// The pointer leads into c.photos and holds only while that list is unchanged, which inside the
// workspace means while mu_ is held.
const PhotoRecord* photo_of(const GeotaggerContents& c, const std::string& path) {
    for (const auto& p : c.photos)
        if (p.path == path) return &p;
    return nullptr;
}

std::optional<exif::CaptureTime> capture_of(const PhotoRecord& p) {
    return p.meta.photo_time ? exif::parse_capture_time(*p.meta.photo_time) : std::nullopt;
}

// The references among `refs` whose photos belong to `camera` and have a
// capture time, as the fit takes them.
std::vector<geotag::ClockReference> fit_input(const GeotaggerContents& c, const std::optional<std::string>& camera,
                                              const std::vector<PlacedReference>& refs) {
    std::vector<geotag::ClockReference> out;
    for (const auto& r : refs) {
        const PhotoRecord* p = photo_of(c, r.path);
        // References whose photo is no longer registered, or belongs to another camera, stay in
        // the list but do not count here.
        if (!p || p->meta.camera != camera) continue;
        const auto capture = capture_of(*p);
        if (!capture) continue;
        out.push_back({r.path, *capture, p->meta.tz_known, r.time_us});
    }
    return out;
}

struct GroupClockState {
    geotag::ClockCorrection correction;
    std::optional<geotag::ClockFit> fit;
    std::optional<std::string> error;
};

// Takes the references apart from `c`, so that add_reference can try a candidate list before
// storing it. Without usable references the constant correction stands and both fit and error stay
// empty.
GroupClockState clock_state(const GeotaggerContents& c, const std::optional<std::string>& camera,
                            const std::vector<PlacedReference>& refs) {
    GroupClockState out;
    out.correction = constant_correction(c.clocks, own_clock(c.clocks, camera));
    const auto input = fit_input(c, camera, refs);
    if (input.empty()) return out;
    try {
        // The constant zone goes into the fit, so a change to a group's zone can matter even when
        // references are in force. If the fit throws, neither assignment happens and the constant
        // correction remains.
        out.fit = geotag::fit_clock(input, out.correction.tz_offset_seconds);
        out.correction = out.fit->correction;
    } catch (const Error& e) {
        // References that fitted when placed may stop fitting when a photo
        // changes its group; the group then keeps its constant correction.
        out.error = e.what();
    }
    return out;
}

CameraGroup group_of(const GeotaggerContents& c, const std::optional<std::string>& camera) {
    CameraGroup g;
    g.camera = camera;
    for (const auto& p : c.photos)
        if (p.meta.camera == camera) ++g.count;
    if (const GroupClock* own = own_clock(c.clocks, camera)) g.own = *own;
    // Set after the copy, because a group without own settings would otherwise carry no label.
    g.own.camera = camera;
    // Lists every reference of the group's photos, including one whose photo has no capture time
    // and which the fit therefore leaves out.
    for (const auto& r : c.references) {
        const PhotoRecord* p = photo_of(c, r.path);
        if (p && p->meta.camera == camera) g.references.push_back(r);
    }
    GroupClockState st = clock_state(c, camera, c.references);
    g.correction = st.correction;
    g.fit = std::move(st.fit);
    g.fit_error = std::move(st.error);
    return g;
}

}  // namespace

// Groups are derived from the photos on each call, so a camera that has only clock settings does
// not appear.
std::vector<CameraGroup> camera_groups(const GeotaggerContents& c) {
    std::vector<std::optional<std::string>> cameras;
    for (const auto& p : c.photos)
        if (std::find(cameras.begin(), cameras.end(), p.meta.camera) == cameras.end()) cameras.push_back(p.meta.camera);
    std::vector<CameraGroup> out;
    for (const auto& cam : cameras) out.push_back(group_of(c, cam));
    return out;
}

// Nothing is cached: every call looks up the references and fits again, so a change to clocks,
// photos or references shows at the next call. For many photos of one camera, asking once per
// group saves repeated fits.
geotag::ClockCorrection group_correction(const GeotaggerContents& c, const std::optional<std::string>& camera) {
    return clock_state(c, camera, c.references).correction;
}

geotag::ClockCorrection photo_correction(const GeotaggerContents& c, const PhotoRecord& photo) {
    return group_correction(c, photo.meta.camera);
}

void GeotaggerWorkspace::set_clocks(ClockSettings clocks) {
    std::lock_guard lock(mu_);
    contents_.clocks = std::move(clocks);
}

// The lock is held from the first check to the returned group, so the photo pointer stays valid
// and no other thread sees a half-made change. Every step that can refuse the reference comes
// before the list is replaced. Calling inspect in here would lock mu_ a second time and must be
// avoided.
CameraGroup GeotaggerWorkspace::add_reference(const std::string& path, double lat, double lon,
                                              std::optional<int64_t> near_time_us) {
    std::lock_guard lock(mu_);
    if (contents_.track.empty()) throw Error(Msg("geotag.track_not_loaded"));
    const PhotoRecord* photo = photo_of(contents_, path);
    if (!photo) throw Error(Msg("geotag.photo_not_found", {{"path", path}}));
    if (!capture_of(*photo)) throw Error(Msg("geotag.photo_no_exif_time"));
    const geotag::TrackSpot spot = geotag::locate_on_track(contents_.track, lat, lon, near_time_us);
    // Builds the candidate list without the photo's earlier reference; the new one goes to the
    // end, so a replaced reference changes its place in the order.
    std::vector<PlacedReference> refs;
    for (const auto& r : contents_.references)
        if (r.path != path) refs.push_back(r);
    refs.push_back({path, lat, lon, spot.time_us});
    // A reference that spoils its group's fit is refused before anything
    // changes.
    const GroupClockState st = clock_state(contents_, photo->meta.camera, refs);
    // Only the photo's own group is tested, since the new reference cannot affect the fit of any
    // other.
    if (st.error) throw Error(*st.error);
    contents_.references = std::move(refs);
    log()->info("geotagger_add_reference: {} bei {} ({} m von der Position)", path, gpx::format_iso_time_utc(spot.time_us),
                spot.dist_m);
    // Replacing the references left the photo list alone, so `photo` is still valid.
    return group_of(contents_, photo->meta.camera);
}

// The group's clock follows at the next reading: it is fitted from what remains, or falls back to
// the constant correction.
bool GeotaggerWorkspace::remove_reference(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::erase_if(contents_.references, [&](const PlacedReference& r) { return r.path == path; }) > 0;
}

// Expects the caller to hold mu_ and to have stored the new track already, because the lookup
// reads contents_.track.
void GeotaggerWorkspace::resnap_references_locked() {
    // A new track of the same trip: each reference is looked for again from
    // where it was clicked, on the pass nearest to its former time. Where
    // the new track has no time at all, the references go.
    std::vector<PlacedReference> kept;
    for (auto r : contents_.references) {
        try {
            // Only the time changes; the clicked position stays as it was, so repeated track
            // changes do not shift it. The fit is not tested here: if the new times no longer fit,
            // clock_state reports the error and uses the constant correction.
            r.time_us = geotag::locate_on_track(contents_.track, r.lat, r.lon, r.time_us).time_us;
            kept.push_back(r);
        } catch (const Error&) {
        }
    }
    contents_.references = std::move(kept);
}

}  // namespace lt::app
