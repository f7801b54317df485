#pragma once
// Taking in a track file's bytes and the checks over all of them (text
// encoding, forbidden bytes, a count of point tags). Internal to the track
// area.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace lt::gpx {

// The file's bytes in one anonymous mapping: exactly sized, never copied,
// populated in one go (and backed by huge pages where the system allows),
// which saves most of the page-fault work of taking in a long recording.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { release(); }

    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }

    // `populate` false leaves the pages to be taken in by whoever writes
    // them first, for filling the mapping from two threads.
    void reserve(size_t cap, bool populate = true);
    char* end() { return data_ + size_; }
    char* data() { return data_; }
    size_t room() const { return cap_ - size_; }
    void grow(size_t n) { size_ += n; }

private:
    void release();
    char* data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

// Reads the whole file into `out`. Throws GpxError.
void read_gpx_bytes(const std::filesystem::path& path, FileBytes& out);

enum class ByteFault {
    not_utf8,
    control,          // a control byte other than tab, line feed, carriage return
    not_a_character,  // U+FFFE or U+FFFF
};

struct Prescan {
    size_t bad = std::string_view::npos;  // the first faulty byte
    ByteFault fault = ByteFault::not_utf8;
    size_t point_tags = 0;  // an upper bound of the number of points
};

// The byte check and the point count over the whole file, each half of a
// long file on its own core.
Prescan prescan(std::string_view buf);

}  // namespace lt::gpx
