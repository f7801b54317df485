/*
 * Streams a ZIP archive to disk through one aligned buffer, so stored files of any size pass in
 * bounded memory. add_file() appends an entry's local header and data and keeps a record of it;
 * finish() turns those records into the central directory, writes the end records and cuts the
 * file to length. The buffer's file offset, out_start_, ties the two together: it decides whether
 * a CRC can still be mended in memory or must wait until finish(). Entries come first, then one
 * finish(), which closes the file. After a stop or an exception the archive on disk is incomplete,
 * and make_photo_backup() removes it.
 */
#include "core/backup/zip_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/backup/backup.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::backup {

namespace {

// Written low byte first, 0x04034b50 becomes the bytes 50 4b 03 04, "PK\x03\x04";
// _is_whole_archive() looks for the end records in the same byte form.
constexpr uint32_t LOCAL_HEADER = 0x04034b50, CENTRAL_HEADER = 0x02014b50, END_RECORD = 0x06054b50,
                   ZIP64_END_RECORD = 0x06064b50, ZIP64_LOCATOR = 0x07064b50;
constexpr uint16_t ZIP64_EXTRA = 0x0001;
constexpr uint16_t FLAG_UTF8 = 0x0800;
constexpr uint16_t METHOD_STORE = 0, METHOD_DEFLATE = 8;
constexpr uint16_t NEEDS_PLAIN = 20, NEEDS_ZIP64 = 45;
// The high byte 3 means Unix, which makes readers take the file mode from the upper half of the
// external attributes written in finish().
constexpr uint16_t MADE_ON_UNIX = (3 << 8) | NEEDS_ZIP64;
// All ones in a 32-bit or 16-bit field means that the real value is in a ZIP64 structure. A value
// that happens to equal the maximum therefore needs ZIP64 too, which is why the comparisons use
// >=.
constexpr uint32_t MAX32 = 0xFFFFFFFFu;
constexpr uint16_t MAX16 = 0xFFFF;
// The central directory goes into the buffer in pieces of this size.
constexpr size_t PENDING_FLUSH = 1 << 16;
// Direct I/O moves whole blocks from aligned memory; the buffer is a
// multiple of the block.
constexpr size_t BLOCK = 4096;
constexpr size_t OUT_BYTES = BACKUP_CHUNK_BYTES;
// Full-buffer writes keep the next file offset on a block boundary only while this holds.
static_assert(OUT_BYTES % BLOCK == 0);

// Formats whose data are compressed already: deflate would spend a core for
// a percent or two.
constexpr std::array<const char*, 36> COMPRESSED = {
    ".jpg", ".jpeg", ".jpe", ".heic", ".heif", ".hif", ".avif", ".png", ".webp", ".gif", ".jxl", ".mp4", ".mov",
    ".m4v", ".3gp", ".mts", ".m2ts", ".mkv", ".avi", ".insv", ".lrv", ".cr2", ".cr3", ".nef", ".nrw", ".arw",
    ".orf", ".rw2", ".raf", ".dng", ".pef", ".srw", ".x3f", ".3fr", ".iiq", ".zip"};

// Shifts instead of a memory copy fix the little-endian order ZIP demands, whatever the machine's
// own.
void le16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, uint32_t v) {
    le16(out, static_cast<uint16_t>(v & 0xFFFF));
    le16(out, static_cast<uint16_t>(v >> 16));
}
void le64(std::string& out, uint64_t v) {
    le32(out, static_cast<uint32_t>(v & MAX32));
    le32(out, static_cast<uint32_t>(v >> 32));
}
uint32_t clamp32(uint64_t v) { return v >= MAX32 ? MAX32 : static_cast<uint32_t>(v); }

// MS-DOS time and date in local time, as unzip shows them.
std::pair<uint16_t, uint16_t> dos_stamp(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The date has seven bits for years since 1980, so years outside 1980 to 2107 are clamped.
    const int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
    // Seconds are kept in steps of two: 13:45:31 gives 13<<11 | 45<<5 | 15 = 28079 and reads back
    // as 13:45:30.
    const auto time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    const auto date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    return {time, date};
}

BackupError not_written(const std::string& what, int err) {
    return BackupError(Msg("geotag.backup_not_written", {{"reason", what + ": " + std::strerror(err)}}));
}

// Reads up to `len` bytes, fewer only at the end of the file.
ssize_t read_full(int fd, char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file is the only way to a short count, so callers may treat a result of 0 for a
        // nonzero length as the end.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Closes the source on each way out of add_file(), exceptions and a stop included.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Size is tested first because a deflated entry is held in memory whole, while a stored one goes
// through in chunks. The extension is compared in lower case, so ".JPG" counts as compressed.
EntryMethod _entry_method(const fs::path& file, uint64_t size) {
    if (size > DEFLATE_MAX_BYTES) return EntryMethod::store;
    const std::string ext = to_lower(file.extension().string());
    for (const char* c : COMPRESSED)
        if (ext == c) return EntryMethod::store;
    return EntryMethod::deflate;
}

ZipWriter::ZipWriter(const fs::path& archive) : path_(archive) {
    // O_EXCL makes the open fail on an existing file instead of overwriting it.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    fd_ = ::open(archive.c_str(), flags | O_DIRECT, 0644);
    direct_ = fd_ >= 0;
    // File systems without direct I/O (tmpfs) refuse the flag.
    if (fd_ < 0 && errno == EINVAL) fd_ = ::open(archive.c_str(), flags, 0644);
    if (fd_ < 0)
        throw BackupError(
            Msg("geotag.backup_not_opened", {{"archive", archive.string()}, {"reason", std::strerror(errno)}}));
    void* mem = nullptr;
    // posix_memalign reports through its return value, not errno. The destructor does not run when
    // a constructor throws, so the descriptor is closed by hand here.
    if (::posix_memalign(&mem, BLOCK, OUT_BYTES) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw not_written(archive.string(), ENOMEM);
    }
    out_ = std::unique_ptr<unsigned char, void (*)(void*)>(static_cast<unsigned char*>(mem), std::free);
}

// Buffered bytes are not flushed here; only finish() completes an archive, and it leaves fd_ at
// -1.
ZipWriter::~ZipWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void ZipWriter::write_failed(int err) const { throw not_written(path_.string(), err); }

void ZipWriter::write_block(const unsigned char* p, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd_, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && direct_) {
            // Direct I/O accepted at open but not for this write: buffered
            // from here on.
            direct_ = false;
            // On success the same bytes are tried again. If the flag cannot be cleared, the error
            // falls through to the check below; with direct_ now false this branch is not entered
            // twice.
            if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_DIRECT) == 0) continue;
        }
        if (n < 0) write_failed(errno);
        // A write that moves nothing and reports no error would loop forever, so it counts as a
        // full disk.
        if (n == 0) write_failed(ENOSPC);
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Writes the full buffer out; only ever called when it is full, so every
// write is whole blocks at a block offset.
void ZipWriter::drain() {
    write_block(out_.get(), fill_);
    out_start_ += fill_;
    fill_ = 0;
}

void ZipWriter::append(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // The buffer is drained only when more bytes are waiting, so it may stay exactly full
        // between calls.
        if (fill_ == OUT_BYTES) drain();
        const size_t n = std::min(bytes.size() - at, OUT_BYTES - fill_);
        std::memcpy(out_.get() + fill_, bytes.data() + at, n);
        fill_ += n;
        at += n;
    }
}

// Returns false when `stop` asks for it, possibly with part of the entry already written and no
// record kept; the archive must then be dropped.
bool ZipWriter::add_file(const fs::path& source, const std::string& name, std::time_t mtime,
                         const std::function<bool()>& stop) {
    Fd in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw not_written(source.string(), errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw not_written(source.string(), errno);
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // This size goes into the header before stored data are read, so the data must match it
    // exactly; both branches check that.
    const auto size = static_cast<uint64_t>(st.st_size);
    const auto changed = [&] {
        return BackupError(Msg("geotag.backup_not_written",
                               {{"reason", MsgValue::forms(source.string() + ": während des Kopierens verändert",
                                                           source.string() + ": changed while being copied")}}));
    };

    Record r;
    r.name = name;
    r.size = size;
    std::tie(r.dos_time, r.dos_date) = dos_stamp(mtime);
    std::string body;  // a deflated entry's data, compressed whole
    const bool deflate = _entry_method(source, size) == EntryMethod::deflate;
    if (deflate) {
        std::string raw(size, '\0');
        uint64_t got = 0;
        for (;;) {
            if (stop && stop()) return false;
            const ssize_t n = read_full(in.fd, raw.data() + got, std::min<uint64_t>(BACKUP_CHUNK_BYTES, size - got));
            if (n < 0) throw not_written(source.string(), errno);
            got += static_cast<uint64_t>(n);
            // A count of 0 is either an empty file or one that has shrunk; the check after the
            // loop tells them apart.
            if (n == 0 || got == size) break;
        }
        char extra = 0;
        // Trying to read one byte past the expected end catches a file that has grown.
        if (got != size || read_full(in.fd, &extra, 1) != 0) throw changed();
        r.crc = static_cast<uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
        std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
            libdeflate_alloc_compressor(6), libdeflate_free_compressor);
        if (!c) throw not_written(source.string(), ENOMEM);
        body.resize(libdeflate_deflate_compress_bound(c.get(), raw.size()));
        const size_t packed = libdeflate_deflate_compress(c.get(), raw.data(), raw.size(), body.data(), body.size());
        // libdeflate returns 0 when the result does not fit. If nothing is gained, the raw bytes
        // are stored; an empty file ends up here too, since no output is smaller than 0 bytes.
        if (packed > 0 && packed < raw.size()) {
            body.resize(packed);
            r.method = METHOD_DEFLATE;
        } else {
            body = std::move(raw);
        }
        r.packed = body.size();
    } else {
        r.packed = size;
    }

    // A stored entry's CRC is known only after its data: the header goes out
    // with zero and is mended in place (sizes are known from the start).
    const bool zip64 = r.size >= MAX32;
    r.offset = position();
    std::string header;
    le32(header, LOCAL_HEADER);
    le16(header, zip64 ? NEEDS_ZIP64 : NEEDS_PLAIN);
    le16(header, FLAG_UTF8);
    le16(header, r.method);
    le16(header, r.dos_time);
    le16(header, r.dos_date);
    le32(header, r.crc);
    // The packed size never exceeds the plain size, so testing the plain size alone covers both
    // fields.
    le32(header, zip64 ? MAX32 : static_cast<uint32_t>(r.packed));
    le32(header, zip64 ? MAX32 : static_cast<uint32_t>(r.size));
    le16(header, static_cast<uint16_t>(name.size()));
    // 20 is the extra field's 4-byte head plus two 8-byte sizes.
    le16(header, zip64 ? 20 : 0);
    header += name;
    if (zip64) {
        le16(header, ZIP64_EXTRA);
        le16(header, 16);
        le64(header, r.size);
        le64(header, r.packed);
    }

    append(header);
    if (deflate) {
        append(body);
    } else {
        uint32_t crc = 0;
        uint64_t got = 0;
        for (;;) {
            if (stop && stop()) return false;
            if (fill_ == OUT_BYTES) drain();
            // Straight into the archive's buffer: the only copy of the data.
            unsigned char* at = out_.get() + fill_;
            // Reading at most up to the buffer's end realigns the flow: with 100 bytes pending the
            // first read takes 8388508, fills the buffer, and later reads take full chunks.
            const ssize_t n = read_full(in.fd, reinterpret_cast<char*>(at),
                                        std::min<size_t>(OUT_BYTES - fill_, BACKUP_CHUNK_BYTES));
            if (n < 0) throw not_written(source.string(), errno);
            if (n == 0) break;
            got += static_cast<uint64_t>(n);
            if (got > size) throw changed();
            crc = static_cast<uint32_t>(libdeflate_crc32(crc, at, static_cast<size_t>(n)));
            fill_ += static_cast<size_t>(n);
        }
        if (got != size) throw changed();
        r.crc = crc;
        // A header that starts in the buffer lies in it whole, because one that crossed the end
        // would have caused a drain and moved out_start_ past it. The CRC sits 14 bytes in, after
        // the signature (4) and five 2-byte fields.
        if (r.offset >= out_start_) {
            std::string crc_bytes;
            le32(crc_bytes, crc);
            std::memcpy(out_.get() + (r.offset - out_start_) + 14, crc_bytes.data(), 4);
        } else {
            late_crcs_.emplace_back(r.offset + 14, crc);
        }
    }
    records_.push_back(std::move(r));
    return true;
}

void ZipWriter::finish() {
    const uint64_t cd_offset = position();
    std::string cd;
    for (const Record& r : records_) {
        std::string extra;
        // Only fields that overflow are listed, in this fixed order. A small photo at offset
        // 5000000000 gets 8 bytes here, and an extra length of 12 with the 4-byte head.
        if (r.size >= MAX32) le64(extra, r.size);
        if (r.packed >= MAX32) le64(extra, r.packed);
        if (r.offset >= MAX32) le64(extra, r.offset);
        le32(cd, CENTRAL_HEADER);
        le16(cd, MADE_ON_UNIX);
        le16(cd, extra.empty() ? NEEDS_PLAIN : NEEDS_ZIP64);
        le16(cd, FLAG_UTF8);
        le16(cd, r.method);
        le16(cd, r.dos_time);
        le16(cd, r.dos_date);
        le32(cd, r.crc);
        le32(cd, clamp32(r.packed));
        le32(cd, clamp32(r.size));
        le16(cd, static_cast<uint16_t>(r.name.size()));
        le16(cd, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
        le16(cd, 0);                  // comment
        le16(cd, 0);                  // disk
        le16(cd, 0);                  // internal attributes
        le32(cd, 0100644u << 16);     // rw-r--r--, a regular file
        le32(cd, clamp32(r.offset));
        cd += r.name;
        if (!extra.empty()) {
            le16(cd, ZIP64_EXTRA);
            le16(cd, static_cast<uint16_t>(extra.size()));
            cd += extra;
        }
        if (cd.size() >= PENDING_FLUSH) {
            append(cd);
            cd.clear();
        }
    }
    // Earlier pieces may already be appended, so the end is the position plus what is still in
    // `cd`. The ZIP64 end record, if needed, starts right there, and its locator points to it.
    const uint64_t cd_end = position() + cd.size();
    const uint64_t cd_size = cd_end - cd_offset, count = records_.size();
    if (count >= MAX16 || cd_size >= MAX32 || cd_offset >= MAX32) {
        le32(cd, ZIP64_END_RECORD);
        // Four 2- and 4-byte fields (12 bytes) and four 8-byte ones (32) make 44.
        le64(cd, 44);  // the record's size after this field
        le16(cd, MADE_ON_UNIX);
        le16(cd, NEEDS_ZIP64);
        le32(cd, 0);
        le32(cd, 0);
        le64(cd, count);
        le64(cd, count);
        le64(cd, cd_size);
        le64(cd, cd_offset);
        le32(cd, ZIP64_LOCATOR);
        le32(cd, 0);
        le64(cd, cd_end);
        le32(cd, 1);
    }
    le32(cd, END_RECORD);
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, count >= MAX16 ? MAX16 : static_cast<uint16_t>(count));
    le16(cd, count >= MAX16 ? MAX16 : static_cast<uint16_t>(count));
    le32(cd, clamp32(cd_size));
    le32(cd, clamp32(cd_offset));
    le16(cd, 0);
    append(cd);
    // The last block goes out whole, zero-padded, and the file is cut back to
    // the archive's end.
    const uint64_t end = position();
    // Rounds up to whole blocks: 10000 bytes become 3 blocks, 12288. The buffer is a multiple of
    // the block, so the padding always fits.
    const size_t padded = (fill_ + BLOCK - 1) / BLOCK * BLOCK;
    std::memset(out_.get() + fill_, 0, padded - fill_);
    write_block(out_.get(), padded);
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) write_failed(errno);
    if (!late_crcs_.empty()) {
        // Four bytes at an arbitrary offset break the alignment direct I/O requires, so the flag
        // goes before the CRCs are mended.
        if (direct_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_DIRECT);
        for (const auto& [at, crc] : late_crcs_) {
            std::string bytes;
            le32(bytes, crc);
            if (::pwrite(fd_, bytes.data(), 4, static_cast<off_t>(at)) != 4) write_failed(errno ? errno : EIO);
        }
    }
    // fd_ is cleared first so the destructor cannot close the descriptor again when close() fails;
    // such a failure can be a delayed write error and is reported.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) write_failed(errno);
}

}  // namespace lt::backup
