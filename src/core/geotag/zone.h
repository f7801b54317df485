#pragma once
// The camera's time zone, when the photos do not say it themselves: the
// zone of the place on the track where the photos were taken, at their
// dates. Places become zone names through the boundary grid of the pinned
// npm package @photostructure/tz-lookup (its tz.js, read as data: the same
// file the page's copy of the package is), and zone names become offsets
// at a date through ICU's time-zone rules. Both work offline.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/exif/values.h"
#include "core/geotag/match.h"
#include "core/gpx/gpx.h"
#include "base/error.h"

namespace lt::geotag {

LT_DECLARE_ERROR(ZoneError);

// The package's tz.js below a resources folder:
// <resources_root>/../node_modules/@photostructure/tz-lookup/tz.js.
std::filesystem::path zone_data_file(const std::filesystem::path& resources_root);

// The boundary grid of tz.js: a coarse grid of the world whose cells are
// either one zone or split in four, down to the detail the package keeps.
class ZoneMap {
public:
    // Throws ZoneError when the file is missing or not of the known form.
    static ZoneMap load(const std::filesystem::path& tz_js);
    // The IANA name of the zone at a place ("Etc/GMT" at the north pole).
    // Throws ZoneError outside -90..90 / -180..180.
    std::string zone_at(double lat, double lon) const;

private:
    std::string grid_;
    std::vector<std::string> zones_;
};

// The map of `tz_js`, read once per process and kept.
const ZoneMap& zone_map(const std::filesystem::path& tz_js);

// Minutes east of UTC that `zone` is ahead at the instant `utc_us`
// (microseconds since 1970, UTC), summer time included. Throws ZoneError
// for a name ICU does not know.
int zone_offset_minutes(const std::string& zone, int64_t utc_us);

// What the geotagger knows of one photo for choosing the camera's zone.
struct PhotoClock {
    std::optional<exif::CaptureTime> time;  // UTC when tz_minutes is set, else the camera's clock
    std::optional<int> tz_minutes;          // the offset tag the file carries
};

// The zone suggested for the photos whose files carry no offset tag, and
// why: "photos" (the most common offset among the photos that carry one),
// "track" (the zone of the track's place at the photos' time) or "none"
// (nothing to go by: UTC).
struct ZoneSuggestion {
    int tz_minutes = 0;
    std::string source = "none";
    std::string zone;  // the IANA name, source "track"
    int tagged = 0;    // photos with a time and an offset tag
    int untagged = 0;  // photos with a time but no offset tag
};
ZoneSuggestion suggest_camera_zone(const std::vector<PhotoClock>& photos, const std::vector<gpx::TrackPoint>& track,
                                   const ZoneMap& map);

// Photos that fall within the track's time only after the camera's clock is
// shifted by whole hours: the shift (−14 … +14 h, the smallest of the best)
// and how many more photos it places than no shift. Nullopt when no shift
// places more. The arguments are those of match_photos.
struct HourShift {
    int hours = 0;
    int more_photos = 0;
};
std::optional<HourShift> whole_hour_shift(const std::vector<PhotoTime>& photo_times,
                                          const std::vector<gpx::TrackPoint>& track, double offset_seconds,
                                          double max_gap_seconds, double tz_offset_seconds,
                                          const std::set<std::string>& tz_known_paths);

}  // namespace lt::geotag
