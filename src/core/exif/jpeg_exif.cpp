/*
 * Finds the EXIF segment in a JPEG's header and reads, inserts or replaces it while the other
 * bytes stay as they are. walk() does the parsing for all entry points and asks a `need` callback
 * for bytes, so the same code runs over a buffer in memory or over a HeadReader that loads the
 * start of a file piece by piece. The JpegExifLayout it returns drives the rest: cut_begin() and
 * cut_end() give the range that makes way for the output of exif_segment(). Offsets in a layout
 * count from the start of the JPEG and fit only the bytes that were walked.
 */
#include "core/exif/jpeg_exif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/background_close.h"
#include "base/error.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace lt::exif {

namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kApp0 = 0xE0, kApp1 = 0xE1;
constexpr char kExifId[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr size_t kMaxSegmentLength = 0xFFFF;  // the length field counts itself

// Markers without a length field: TEM and the restart markers.
bool standalone(unsigned char m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

// The file's leading bytes, read on demand: the header segments of a photo
// are a few kilobytes, its image data megabytes.
class HeadReader {
public:
    explicit HeadReader(int fd) : fd_(fd) {}
    // True when bytes [0, end) are available.
    bool need(size_t end) {
        // pread may return fewer bytes than asked for, so the loop goes on until `end` is reached.
        // Asking for at least 64 KiB keeps the small steps of walk() from costing a system call
        // each.
        while (data_.size() < end && !eof_) {
            size_t want = std::max<size_t>(end - data_.size(), 64 * 1024);
            size_t old = data_.size();
            data_.resize(old + want);
            ssize_t got;
            do {
                got = ::pread(fd_, data_.data() + old, want, static_cast<off_t>(old));
            } while (got < 0 && errno == EINTR);
            // End of file and errors both stop further reads for good; `failed_` lets callers tell
            // a read error from a short file. The buffer is cut back so that view() shows no bytes
            // that were not read.
            if (got <= 0) {
                data_.resize(old);
                eof_ = true;
                if (got < 0) failed_ = true;
            } else {
                data_.resize(old + static_cast<size_t>(got));
            }
        }
        return data_.size() >= end;
    }
    std::string_view view() const { return data_; }
    bool failed() const { return failed_; }

private:
    int fd_;
    std::string data_;
    bool eof_ = false, failed_ = false;
};

// Walks the header segments; `need(end)` makes bytes [0, end) available.
template <class Need>
JpegExifLayout walk(std::string_view& data, Need need) {
    // is_jpeg stays false until the loop meets SOS or EOI, so an early return reports no JPEG even
    // when has_exif is already set.
    JpegExifLayout l;
    if (!need(2) || static_cast<unsigned char>(data[0]) != kMarker || static_cast<unsigned char>(data[1]) != kSoi)
        return l;
    size_t pos = 2;
    l.insert_at = 2;
    bool leading_app0 = true;
    for (;;) {
        if (!need(pos + 2)) return l;
        if (static_cast<unsigned char>(data[pos]) != kMarker) return l;
        // Remembers the first 0xFF, so fill bytes count as part of the segment and go with it when
        // it is replaced.
        size_t mpos = pos;
        // Fill bytes: any number of 0xFF before the marker code.
        while (static_cast<unsigned char>(data[pos + 1]) == kMarker) {
            ++pos;
            if (!need(pos + 2)) return l;
        }
        unsigned char m = static_cast<unsigned char>(data[pos + 1]);
        if (m == kSos || m == kEoi) break;
        if (standalone(m)) {
            pos += 2;
            continue;
        }
        if (!need(pos + 4)) return l;
        // Big-endian, and counting its own two bytes: 00 10 gives len 16, and the next marker is
        // expected at pos + 18. Less than 2 is malformed.
        size_t len = (static_cast<unsigned char>(data[pos + 2]) << 8) | static_cast<unsigned char>(data[pos + 3]);
        if (len < 2) return l;
        size_t end = pos + 2 + len;
        // need() has to come before memcmp, as it loads the identifier bytes and refreshes `data`.
        // The first EXIF segment wins; an APP1 with another identifier is skipped like any other
        // segment.
        if (m == kApp1 && !l.has_exif && len >= 2 + sizeof kExifId && need(pos + 4 + sizeof kExifId) &&
            std::memcmp(data.data() + pos + 4, kExifId, sizeof kExifId) == 0) {
            if (!need(end)) return l;
            l.has_exif = true;
            l.segment_begin = mpos;
            l.segment_end = end;
            l.tiff_begin = pos + 4 + sizeof kExifId;
        }
        // Moves the insertion point past the APP0 segments that directly follow SOI. One APP0 of
        // length 16 at offset 2 gives insert_at 20; an APP0 behind some other segment no longer
        // counts.
        if (m == kApp0 && leading_app0) l.insert_at = end;
        else leading_app0 = false;
        pos = end;
    }
    l.is_jpeg = true;
    return l;
}

// The whole segment for TIFF-structured EXIF data.
std::string exif_segment(std::string_view tiff) {
    // 1000 bytes of TIFF data give len 1008, stored as 03 F0, and a segment of 1010 bytes with its
    // marker. At most 65527 bytes of data fit.
    size_t len = 2 + sizeof kExifId + tiff.size();
    if (len > kMaxSegmentLength) throw Error(Msg("geotag.exif_too_large", {{"size", std::to_string(len)}}));
    std::string seg;
    seg.reserve(len + 2);
    seg.push_back(static_cast<char>(kMarker));
    seg.push_back(static_cast<char>(kApp1));
    seg.push_back(static_cast<char>(len >> 8));
    seg.push_back(static_cast<char>(len & 0xFF));
    seg.append(kExifId, sizeof kExifId);
    seg.append(tiff);
    return seg;
}

// The bytes a new segment replaces: the old segment, or none where one belongs.
size_t cut_begin(const JpegExifLayout& l) { return l.has_exif ? l.segment_begin : l.insert_at; }
// Equals cut_begin() when there is no EXIF segment: the cut is empty and the new segment is purely
// inserted.
size_t cut_end(const JpegExifLayout& l) { return l.has_exif ? l.segment_end : l.insert_at; }

}  // namespace

JpegExifLayout _jpeg_exif_layout(std::string_view jpeg) {
    return walk(jpeg, [&](size_t end) { return jpeg.size() >= end; });
}

std::optional<std::string> read_jpeg_exif(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    HeadReader head(fd);
    std::string_view data;
    // Growing may move HeadReader's buffer, so `data` is set anew on every call; walk() holds it
    // by reference and sees the change.
    auto l = walk(data, [&](size_t end) {
        bool ok = head.need(end);
        data = head.view();
        return ok;
    });
    ::close(fd);
    if (head.failed() || !l.is_jpeg) return std::nullopt;
    if (!l.has_exif) return std::string();
    return std::string(data.substr(l.tiff_begin, l.segment_end - l.tiff_begin));
}

std::string splice_jpeg_exif(std::string_view jpeg, std::string_view tiff) {
    JpegExifLayout l = _jpeg_exif_layout(jpeg);
    if (!l.is_jpeg) throw Error(Msg("geotag.not_jpeg"));
    const std::string seg = exif_segment(tiff);
    std::string out;
    out.reserve(jpeg.size() + seg.size());
    out.append(jpeg.substr(0, cut_begin(l)));
    out.append(seg);
    out.append(jpeg.substr(cut_end(l)));
    return out;
}

bool rewrite_jpeg_exif(const std::filesystem::path& path, const ExifSegmentEdit& edit) {
    FileProblem problem;
    const int fd = open_regular_file(path, problem);
    if (fd < 0) throw Error(Msg("frame.cannot_read", {{"path", path.string()}}));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    HeadReader head(fd);
    std::string_view data;
    const JpegExifLayout l = walk(data, [&](size_t end) {
        bool ok = head.need(end);
        data = head.view();
        return ok;
    });
    if (head.failed()) throw Error(Msg("frame.read_failed", {{"path", path.string()}}));
    if (!l.is_jpeg) return false;
    // Points into the buffer of `head`. Nothing calls need() after the walk, so the view stays
    // valid through edit() and the write below.
    const std::string_view old_tiff =
        l.has_exif ? data.substr(l.tiff_begin, l.segment_end - l.tiff_begin) : std::string_view();
    const std::optional<std::string> tiff = edit(old_tiff, l.has_exif);
    if (!tiff) return true;
    // Built before the new file is begun, so data too large for one segment throw while the
    // original is untouched.
    const std::string seg = exif_segment(*tiff);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error(Msg("frame.read_failed", {{"path", path.string()}}));
    // Counted from cut_end(), so header segments behind the cut are copied from the file as well,
    // not from `data`.
    const long long rest = static_cast<long long>(st.st_size) - static_cast<long long>(cut_end(l));
    replace_file_with(
        path,
        [&](int out) {
            if (int err = write_all(out, data.substr(0, cut_begin(l)))) return err;
            if (int err = write_all(out, seg)) return err;
            return copy_file_bytes(fd, static_cast<long long>(cut_end(l)), out, rest);
        },
        ReplaceFlush::none);
    // This descriptor now holds the replaced file's last reference: its
    // close frees the old blocks, which need not hold up the next photo.
    close_in_background(fd);
    // The descriptor has been handed over; without this reset Closer would close the same number
    // again, perhaps when it already belongs to another file. When replace_file_with throws,
    // Closer still does the closing.
    closer.fd = -1;
    return true;
}

}  // namespace lt::exif
