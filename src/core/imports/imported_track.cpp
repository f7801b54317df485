/*
 * Keeps sensor values in columns aligned with the point rows, and gives the track readers
 * whole-file reading and time parsing. Columns are filled by row, with NaN for gaps. Rows of
 * rejected points are removed next, and finish() comes last, since it drops columns left without
 * values and brings the others to one length.
 */
#include "core/imports/imported_track.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/gpx/gpx.h"
#include "base/text.h"

namespace lt::imports {

namespace {
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
}

size_t SensorColumns::column_of(std::string_view key) {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].first == key) return i;
    // New columns go at the end, so indices already handed out stay valid until finish() removes
    // columns.
    columns_.emplace_back(std::string(key), std::vector<double>{});
    columns_.back().second.reserve(reserve_);
    return columns_.size() - 1;
}

void SensorColumns::set(size_t column, size_t row, double value) {
    auto& values = columns_[column].second;
    // Skipped rows become NaN: setting row 3 in an empty column makes four entries, the first
    // three NaN.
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
    // Columns longer than `rows` are cut here as well.
    for (auto& [key, values] : columns_) values.resize(rows, kNone);
}

void SensorColumns::keep_rows(const std::vector<bool>& keep) {
    for (auto& [key, values] : columns_) {
        size_t kept = 0;
        // Compacts in place, as the write index never passes the read index: {5, 6, 7} with keep
        // {true, false, true} becomes {5, 7}.
        for (size_t i = 0; i < values.size(); ++i)
            if (i >= keep.size() || keep[i]) values[kept++] = values[i];
        values.resize(kept);
    }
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

std::string read_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TrackImportError(Msg("frame.cannot_read", {{"path", path.string()}}));
    struct stat st {};
    std::string out;
    // The size is only a starting guess. A full buffer grows before the next read, so a read of
    // zero bytes can only mean end of file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (true) {
        // The file may have grown since fstat: keep reading.
        if (have == out.size()) out.resize(std::max<size_t>(out.size() * 2, 65536));
        const ssize_t got = ::read(fd, out.data() + have, out.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            throw TrackImportError(Msg("frame.cannot_read", {{"path", path.string()}}));
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

std::string read_text_lossy(const std::filesystem::path& path) {
    std::string bytes = read_bytes(path);
    if (is_valid_utf8(bytes)) return bytes;
    return utf8_replace_invalid(bytes);
}

}  // namespace lt::imports
