#pragma once
// A ZIP archive written front to back onto one new file, for the photo
// backups: each entry's data read once into a large aligned buffer, its
// CRC-32 taken there (libdeflate's, which runs at memory speed), and the
// buffer written with O_DIRECT where the file system allows it, so a backup
// of gigabytes neither copies its bytes a second time into the page cache
// nor pushes the photos out of it; stored when the
// file is compressed already (photos, videos, RAW files) and deflated when it
// is small and compressible (sidecars); ZIP64 wherever a size, an offset or
// the number of entries needs it. Readable by any unzip.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lt::backup {

enum class EntryMethod { store, deflate };

// Deflated entries are compressed whole in memory; larger files are stored.
inline constexpr uint64_t DEFLATE_MAX_BYTES = 16 * 1024 * 1024;

// Stored for the formats that are compressed already and for anything past
// DEFLATE_MAX_BYTES; deflated otherwise (a deflated entry that does not get
// smaller is stored after all).
EntryMethod _entry_method(const std::filesystem::path& file, uint64_t size);

class ZipWriter {
public:
    // Creates `archive`, which must not exist yet. Throws BackupError.
    explicit ZipWriter(const std::filesystem::path& archive);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Appends `source` as the entry `name` (UTF-8), dated `mtime`.
    // `stop` is asked before every chunk read; true abandons the entry and
    // returns false. Throws BackupError when the file cannot be read, changes
    // size while it is copied, or the archive cannot be written.
    bool add_file(const std::filesystem::path& source, const std::string& name, std::time_t mtime,
                  const std::function<bool()>& stop);
    // The central directory and the end records; the file is closed after.
    void finish();

private:
    struct Record {
        std::string name;
        uint64_t offset = 0, size = 0, packed = 0;
        uint32_t crc = 0;
        uint16_t method = 0, dos_time = 0, dos_date = 0;
    };
    uint64_t position() const { return out_start_ + fill_; }
    void append(const std::string& bytes);
    void drain();
    void write_block(const unsigned char* data, size_t len);
    [[noreturn]] void write_failed(int err) const;

    std::filesystem::path path_;
    int fd_ = -1;
    bool direct_ = false;
    // The archive's next bytes, from file offset out_start_ (a multiple of
    // the block size); aligned for O_DIRECT.
    std::unique_ptr<unsigned char, void (*)(void*)> out_{nullptr, nullptr};
    size_t fill_ = 0;
    uint64_t out_start_ = 0;
    std::vector<Record> records_;
    // CRCs of entries whose header left the buffer before their data ended.
    std::vector<std::pair<uint64_t, uint32_t>> late_crcs_;
};

}  // namespace lt::backup
