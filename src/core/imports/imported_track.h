#pragma once
// What every track reader yields: point rows (position, elevation, time)
// and the sensor values of the points, one column per channel.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/gpx/gpx.h"

namespace lt::imports {

// A track file that cannot be imported; the message is for the user.
LT_DECLARE_ERROR(TrackImportError);

struct PointRow {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> ele;         // metres
    std::optional<int64_t> time_us;    // microseconds since 1970-01-01T00:00:00Z
};

// Sensor values index-aligned with the point rows: one column per channel
// key, NaN where a point has no value.
class SensorColumns {
public:
    using Column = std::pair<std::string, std::vector<double>>;

    // Stores `value` for point `row` under `key` (a new column starts empty).
    void set(std::string_view key, size_t row, double value);
    // Same with a column index from column_of(), for readers that look the
    // key up once per field instead of once per value.
    size_t column_of(std::string_view key);
    void set(size_t column, size_t row, double value);
    // Room for `rows` values in every column made from now on.
    void reserve(size_t rows) { reserve_ = rows; }
    // Pads every column to `rows` values and drops columns without any
    // value (column indices change).
    void finish(size_t rows);
    // Keeps the values of the rows whose `keep` entry is true, in order
    // (rows past the end of `keep` are kept).
    void keep_rows(const std::vector<bool>& keep);

    const std::vector<Column>& columns() const { return columns_; }
    bool empty() const { return columns_.empty(); }
    // The values of one point as a map (no entry where there is none).
    std::map<std::string, double> row(size_t i) const;

private:
    std::vector<Column> columns_;
    size_t reserve_ = 0;
};

struct ImportedTrack {
    std::vector<PointRow> points;
    SensorColumns sensors;
    // What the user should know about the file although it was read.
    std::vector<gpx::TrackWarning> warnings;
};

// A time as the readers of KML, TCX and GeoJSON take it: ISO 8601 with or
// without fraction and offset ("Z" = UTC, no offset = UTC). nullopt for
// empty or unreadable text.
std::optional<int64_t> _norm_iso(std::string_view text);

// A file's bytes, read in one go into a buffer of its size.
std::string read_bytes(const std::filesystem::path& path);
// A file's text as UTF-8, every invalid byte replaced by U+FFFD.
std::string read_text_lossy(const std::filesystem::path& path);

}  // namespace lt::imports
