#include "core/imports/fit_reader.h"

#include <cmath>

#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/fit/fit.h"

namespace lt::imports {
namespace {

namespace fit = lt::platform::fit;

constexpr double kDegreesPerSemicircle = 180.0 / 2147483648.0;

// Where each field name's values go: a sensor column, or nowhere. Names
// from the decoder live as long as the program, so their address is a key.
class ChannelCache {
public:
    explicit ChannelCache(SensorColumns& sensors) : sensors_(sensors) {}

    // Column index, or -1 for fields that never become channels.
    long column(std::string_view field) {
        for (const auto& [name, col] : known_)
            if (name == field.data()) return col;
        long col = -1;
        const std::string f(field);
        if (!gpx::fit_skip_fields().count(f)) col = static_cast<long>(sensors_.column_of(gpx::channel_for_fit_field(f)));
        known_.emplace_back(field.data(), col);
        return col;
    }

private:
    SensorColumns& sensors_;
    std::vector<std::pair<const char*, long>> known_;
};

}  // namespace

ImportedTrack parse_fit_bytes(std::string_view bytes, const std::string& label) {
    ImportedTrack out;
    // A record with a position takes at least 9 bytes; reserving for that
    // many saves copying long lists as they grow.
    out.points.reserve(bytes.size() / 9);
    out.sensors.reserve(bytes.size() / 9);
    ChannelCache channels(out.sensors);
    const fit::DecodeReport report = fit::decode(bytes, [&](const fit::Message& m) {
        if (m.global != fit::MESG_RECORD) return;
        const fit::Field *lat = nullptr, *lon = nullptr, *alt = nullptr, *ealt = nullptr, *ts = nullptr;
        for (const auto& f : m.fields) {
            if (f.kind != fit::ValueKind::number && f.kind != fit::ValueKind::date_time) continue;
            switch (f.number) {
                case 0: lat = &f; break;
                case 1: lon = &f; break;
                case 2: alt = &f; break;
                case 78: ealt = &f; break;
                case 253: ts = &f; break;
                default: break;
            }
        }
        if (!lat || !lon) return;
        PointRow p;
        p.lat = lat->value * kDegreesPerSemicircle;
        p.lon = lon->value * kDegreesPerSemicircle;
        if (ealt) p.ele = ealt->value;
        else if (alt) p.ele = alt->value;
        if (ts && ts->kind == fit::ValueKind::date_time)
            p.time_us = (static_cast<int64_t>(ts->value) + fit::FIT_EPOCH_UNIX_S) * 1'000'000;
        const size_t row = out.points.size();
        out.points.push_back(p);
        // Every plain numeric field is carried, including the ones the
        // profile table does not name.
        for (const auto& f : m.fields) {
            if (f.kind != fit::ValueKind::number) continue;
            const long col = channels.column(f.name);
            if (col >= 0) out.sensors.set(static_cast<size_t>(col), row, f.value);
        }
    });
    auto log = logger::get_logger("core.imports");
    for (const auto& w : report.warnings) log->warn("{}: {}", label, w);
    if (!report.defect.empty()) {
        // A ride cut off by a flat battery or a broken transfer keeps what
        // was recorded before the damage; only a file without a single
        // position is no track.
        if (out.points.empty()) throw TrackImportError(report.defect);
        log->warn("{}: {}; {} Punkte davor gelesen", label, report.defect, out.points.size());
    }
    // The checksum is all that tells a changed byte from a real position:
    // the track is read, and the user is told the data may be damaged.
    if (!report.crc_ok || !report.defect.empty())
        out.warnings.push_back({"checksum", FIT_CHECKSUM_WARNING, 0});
    out.sensors.finish(out.points.size());
    return out;
}

ImportedTrack read_fit(const std::filesystem::path& path) { return parse_fit_bytes(read_bytes(path), path.string()); }

}  // namespace lt::imports
