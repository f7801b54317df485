#include "core/imports/imported_track.h"

#include <cmath>
#include <limits>

#include "core/gpx/gpx.h"
#include "core/util/text.h"

namespace lt::imports {

namespace {
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
}

size_t SensorColumns::column_of(std::string_view key) {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].first == key) return i;
    columns_.emplace_back(std::string(key), std::vector<double>{});
    return columns_.size() - 1;
}

void SensorColumns::set(size_t column, size_t row, double value) {
    auto& values = columns_[column].second;
    if (values.size() <= row) values.resize(row + 1, kNone);
    values[row] = value;
}

void SensorColumns::set(std::string_view key, size_t row, double value) { set(column_of(key), row, value); }

void SensorColumns::finish(size_t rows) {
    // A channel no kept point has a value for is no channel of the track.
    std::erase_if(columns_, [](const Column& c) {
        for (double v : c.second)
            if (!std::isnan(v)) return false;
        return true;
    });
    for (auto& [key, values] : columns_) values.resize(rows, kNone);
}

std::map<std::string, double> SensorColumns::row(size_t i) const {
    std::map<std::string, double> out;
    for (const auto& [key, values] : columns_)
        if (i < values.size() && !std::isnan(values[i])) out.emplace(key, values[i]);
    return out;
}

std::optional<int64_t> _norm_iso(std::string_view text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    return gpx::parse_iso_time_us(t);
}

std::string read_text_lossy(const std::filesystem::path& path) { return utf8_replace_invalid(read_file(path)); }

}  // namespace lt::imports
