#pragma once
// The geotagger's records as plain values, and the JSON the interface gets
// of them. The members a record carries and their order are what the page
// and the command line read, so each record has one writer of its JSON here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace lt::app {

struct GpsPosition {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> alt;
};

// What reading one file gives: capture time, stored position, thumbnail,
// camera.
struct PhotoMeta {
    std::optional<std::string> photo_time;  // ISO 8601 without offset
    std::optional<GpsPosition> existing_gps;
    std::optional<std::string> thumb;  // data URL
    std::optional<std::string> camera;
    bool tz_known = false;  // photo_time is already UTC
    // The offset tag the file carries (minutes east of UTC), which suggests
    // the camera zone of the photos without one.
    std::optional<int> tz_minutes;
};

// A photo or video of the workspace.
struct PhotoRecord {
    enum class Origin {
        registered,  // by registration: read later by the background pass
        loaded,      // read at once (geotagger_load_photos), without camera
    };
    std::string path;
    std::string name;
    bool is_raw = false;
    bool is_video = false;
    PhotoMeta meta;
    Origin origin = Origin::registered;
    // A background pass put its reading in place. A loaded record then
    // carries the camera as well, after its other members.
    bool pass_read = false;
};

// One file's outcome in the background pass: its metadata, or why reading
// it failed.
struct PassResult {
    PhotoMeta meta;
    std::optional<std::string> error;
};

struct PassProgress {
    int total = 0;
    int done = 0;
    bool running = false;
};

// A camera group's own clock values; none means the default of every
// group (the global offset and camera zone).
struct GroupClock {
    std::optional<std::string> camera;  // the camera label; none: unknown camera
    std::optional<double> offset_seconds;
    std::optional<double> tz_offset_minutes;
};

// The clock corrections in force: the defaults and the groups' own values,
// as the last per-group match received them.
struct ClockSettings {
    double offset_seconds = 0.0;
    double tz_offset_minutes = 0.0;
    std::vector<GroupClock> groups;
};

// A photo placed by hand where it was taken, as a reference for its
// camera's clock: the map position and the track's time at its foot.
struct PlacedReference {
    std::string path;
    double lat = 0.0;  // as clicked: a new track is searched from here again
    double lon = 0.0;
    int64_t time_us = 0;  // the track's time at that spot, UTC
};

// The state of the current or last write job. The members a start adds
// are empty before the first job.
struct WriteState {
    bool running = false;
    int total = 0;
    int done = 0;  // photos whose position was written
    std::optional<std::string> current_name;
    std::optional<std::string> current_path;
    std::vector<std::string> errors;
    int skipped = 0;  // photos whose position could not be written
    std::optional<int> skipped_existing;
    std::optional<std::string> backup_path;
    bool completed = false;
    bool cancel = false;
    std::optional<bool> from_drops;
    std::optional<bool> cancelled;  // only when the backup was cancelled
};

// The state a start puts in place.
WriteState started_write(int total, int skipped_existing);

Json to_json(const GpsPosition& gps);
Json to_json(const PhotoRecord& photo);
Json to_json(const std::vector<PhotoRecord>& photos);
Json to_json(const PassResult& result);
Json to_json(const PassProgress& progress);
Json to_json(const WriteState& state);

}  // namespace lt::app
