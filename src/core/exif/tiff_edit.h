#pragma once
// Changes to the TIFF-structured data of a JPEG's EXIF segment that leave
// every byte of the original where it was. Maker notes hold offsets that
// only their camera's firmware knows how to read, so nothing they might
// point at may move: changed values are written over the old ones when they
// have the same type and size, and an IFD that gains or loses entries is
// written anew behind the old data, with the pointer to it (the header for
// IFD0, IFD0's entry for the Exif and GPS IFDs) changed in place. The old
// IFD stays behind unused. An IFD this editor appended itself and that ends
// the data is cut off before it is written again, so repeated writes do not
// make the segment grow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/exif/values.h"

namespace lt::exif {

enum class TiffIfd { ifd0, exif, gps };

// An IFD that cannot be changed in place: its pointer leads outside the data.
LT_DECLARE_ERROR(TiffLayoutError);

// A field's value: its TIFF type, its count and its bytes in the byte order
// of the data it belongs to.
struct TiffValue {
    uint16_t type = 0;
    uint32_t count = 0;
    std::string bytes;
};

class TiffEditor {
public:
    // nullopt when `tiff` is no TIFF structure whose IFD0 lies inside it.
    // An Exif or GPS pointer that leads outside the data counts as absent
    // for reading; editing that IFD then fails.
    static std::optional<TiffEditor> open(std::string_view tiff);
    // A structure holding an empty IFD0 (little-endian).
    static TiffEditor empty();

    bool big_endian() const { return big_; }

    // Values in this structure's byte order.
    TiffValue ascii(std::string_view text) const;  // NUL appended
    TiffValue bytes(const std::vector<uint8_t>& b) const;
    TiffValue rationals(const std::vector<URational>& r) const;
    TiffValue long_value(uint32_t v) const;

    // The stored value of `tag`, nullopt when absent or unreadable.
    std::optional<TiffValue> get(TiffIfd ifd, uint16_t tag) const;
    // Sets `tag` to `v` (the value replaces the old one in place when type
    // and count are unchanged). Throws lt::Error when the IFD cannot be
    // edited (its pointer leads outside the data).
    void set(TiffIfd ifd, uint16_t tag, TiffValue v);
    // Drops every entry of the IFD (so that `set` builds it anew).
    void clear(TiffIfd ifd);

    // The edited structure. Unchanged when nothing was set.
    std::string result() const;

private:
    struct Entry {
        uint16_t tag = 0;
        uint16_t type = 0;
        uint32_t count = 0;
        uint32_t field = 0;              // the 4-byte value field as stored (in the data's order)
        std::optional<std::string> value;  // a new value for it
    };
    struct Ifd {
        bool present = false;   // found in the data (or, for a new one, not yet written)
        bool readable = true;   // its pointer leads inside the data
        uint32_t offset = 0;
        std::vector<Entry> original;
        std::vector<Entry> entries;
        uint32_t next = 0;
        bool rebuilt = false;   // the entries differ in tags, types or counts
    };

    TiffEditor() = default;
    Ifd& at(TiffIfd ifd);
    const Ifd& at(TiffIfd ifd) const;
    bool parse_ifd(uint32_t offset, Ifd& out) const;
    uint16_t u16(size_t at) const;
    uint32_t u32(size_t at) const;
    std::string put16(uint16_t v) const;
    std::string put32(uint32_t v) const;
    void patch32(std::string& data, size_t at, uint32_t v) const;
    bool shared_offset(uint32_t offset, const Entry* self) const;
    bool fits_in_place(const Ifd& ifd) const;
    std::string value_bytes(const Entry& e) const;

    std::string data_;
    bool big_ = false;
    Ifd ifd0_, exif_, gps_;
};

// The size in bytes of one component of TIFF field type `type`, 0 when the
// type is unknown.
uint32_t tiff_type_size(uint16_t type);

}  // namespace lt::exif
