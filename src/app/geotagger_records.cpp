/*
 * Turns the geotagger's plain records into JSON and builds the state a write job starts from. The
 * writers for whole records call the smaller ones for positions and optional values, and they work
 * on values passed in, with no shared state or locking. Absence has two forms here: some members
 * appear as null, others are left out entirely, and a reader can tell the two apart.
 */
#include "app/geotagger_records.h"

namespace lt::app {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json gps_or_null(const std::optional<GpsPosition>& gps) { return gps ? to_json(*gps) : Json(nullptr); }

}  // namespace

// Sets running, which WriteJob::start relies on to refuse a second job. The two optional members
// get values even when these are 0 and false, so they show up in the JSON from the start.
WriteState started_write(int total, int skipped_existing) {
    WriteState s;
    s.running = true;
    s.total = total;
    s.skipped_existing = skipped_existing;
    s.from_drops = false;
    return s;
}

Json to_json(const GpsPosition& gps) { return Json{{"lat", gps.lat}, {"lon", gps.lon}, {"alt", or_null(gps.alt)}}; }

Json to_json(const PhotoRecord& p) {
    const PhotoMeta& m = p.meta;
    // A registered record has its camera member from the beginning, null until it is read.
    if (p.origin == PhotoRecord::Origin::registered)
        return Json{{"path", p.path},
                    {"name", p.name},
                    {"is_raw", p.is_raw},
                    {"is_video", p.is_video},
                    {"photo_time", or_null(m.photo_time)},
                    {"existing_gps", gps_or_null(m.existing_gps)},
                    {"thumb", or_null(m.thumb)},
                    {"camera", or_null(m.camera)},
                    {"tz_known", m.tz_known},
                    {"tz_minutes", or_null(m.tz_minutes)}};
    Json out{{"path", p.path},
             {"name", p.name},
             {"photo_time", or_null(m.photo_time)},
             {"existing_gps", gps_or_null(m.existing_gps)},
             {"thumb", or_null(m.thumb)},
             {"is_raw", p.is_raw},
             {"is_video", p.is_video},
             {"tz_known", m.tz_known},
             {"tz_minutes", or_null(m.tz_minutes)}};
    // A loaded record gains the member only after a pass has read it, even if the camera then
    // turns out to be null.
    if (p.pass_read) out["camera"] = or_null(m.camera);
    return out;
}

Json to_json(const std::vector<PhotoRecord>& photos) {
    Json out = Json::array();
    for (const auto& p : photos) out.push_back(to_json(p));
    return out;
}

Json to_json(const PassResult& r) {
    // On an error the metadata members are null and the two time zone members are absent.
    if (r.error)
        return Json{{"photo_time", nullptr}, {"existing_gps", nullptr}, {"thumb", nullptr}, {"camera", nullptr},
                    {"error", *r.error}};
    return Json{{"photo_time", or_null(r.meta.photo_time)},
                {"existing_gps", gps_or_null(r.meta.existing_gps)},
                {"thumb", or_null(r.meta.thumb)},
                {"camera", or_null(r.meta.camera)},
                {"tz_known", r.meta.tz_known},
                {"tz_minutes", or_null(r.meta.tz_minutes)}};
}

Json to_json(const PassProgress& p) { return Json{{"total", p.total}, {"done", p.done}, {"running", p.running}}; }

Json to_json(const WriteState& s) {
    Json out{{"running", s.running},
             {"total", s.total},
             {"done", s.done},
             {"current_name", or_null(s.current_name)},
             {"current_path", or_null(s.current_path)},
             {"errors", s.errors},
             {"skipped", s.skipped}};
    // Tests whether a value is present, not whether it is nonzero: 0 is written, and only a state
    // from before the first job lacks the member.
    if (s.skipped_existing) out["skipped_existing"] = *s.skipped_existing;
    out["backup_path"] = or_null(s.backup_path);
    out["completed"] = s.completed;
    out["cancel"] = s.cancel;
    if (s.from_drops) out["from_drops"] = *s.from_drops;
    if (s.cancelled) out["cancelled"] = *s.cancelled;
    return out;
}

}  // namespace lt::app
