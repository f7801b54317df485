#pragma once
// A KMZ whose doc.kml unpacks to a given size of coordinates, made without
// ever holding that text: libzip pulls it from a generating source as it
// compresses (fast deflate), so some hundred kilobytes stand for hundreds of
// megabytes. For the refusal tests and the memory benchmark.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lt::testing {

inline void write_kmz_bomb(const std::filesystem::path& file, uint64_t unpacked_bytes) {
    struct Gen {
        zip_uint64_t size, at = 0;
    };
    static const std::string head = "<kml><LineString><coordinates>";
    zip_source_callback cb = [](void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
        Gen& g = *static_cast<Gen*>(ud);
        switch (cmd) {
            case ZIP_SOURCE_OPEN: g.at = 0; return 0;
            case ZIP_SOURCE_READ: {
                const zip_uint64_t n = std::min(len, g.size - g.at);
                char* out = static_cast<char*>(data);
                for (zip_uint64_t i = 0; i < n; ++i, ++g.at)
                    out[i] = g.at < head.size() ? head[g.at] : "11.5,47.1 "[(g.at - head.size()) % 10];
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = g.size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
            case ZIP_SOURCE_FREE: delete &g; return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default: return -1;
        }
    };
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("cannot create " + file.string());
    zip_source_t* src = zip_source_function(z, cb, new Gen{unpacked_bytes});
    zip_file_add(z, "doc.kml", src, 0);
    zip_set_file_compression(z, 0, ZIP_CM_DEFLATE, 1);
    if (zip_close(z) != 0) throw std::runtime_error("cannot write " + file.string());
}

// The archive's stated size of its first member (local and central header)
// set to `claimed`: a crafted archive that holds more than it says.
inline std::string with_claimed_size(std::string kmz, uint32_t claimed) {
    auto put32 = [&](size_t at) {
        for (int i = 0; i < 4; ++i) kmz[at + i] = static_cast<char>(claimed >> (8 * i) & 0xFF);
    };
    const size_t local = kmz.find("PK\x03\x04"), central = kmz.find("PK\x01\x02");
    if (local == std::string::npos || central == std::string::npos) throw std::runtime_error("no zip headers");
    put32(local + 22);
    put32(central + 24);
    return kmz;
}

}  // namespace lt::testing
