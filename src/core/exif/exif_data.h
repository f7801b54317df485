#pragma once
// In-process EXIF structures through exiv2: loading them from JPEG, TIFF
// and HEIF files, looking tags up by number, and encoding them again. Used
// by the readers and the JPEG writer; callers outside this area use read.h
// and write.h.
#include <exiv2/exiv2.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/exif/values.h"

namespace lt::exif {

// Once per process: exiv2's XMP toolkit (not thread-safe to set up lazily)
// and its messages, which go to our debug log instead of standard error.
void init_exiv2();

struct ExifBlock {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::littleEndian;
    std::string raw;  // the TIFF-structured bytes it came from ("" when made fresh)
};

// TIFF-structured EXIF data decoded; nullopt when they are no such data.
std::optional<ExifBlock> decode_exif_block(std::string_view tiff);
// The structure encoded again, for a JPEG EXIF segment.
std::string encode_exif_block(const ExifBlock& block);

// The EXIF structure of a photo file: JPEG files (by content) through their
// EXIF segment, anything else exiv2 can open through exiv2. nullopt when it
// cannot be loaded; an empty structure when the file has none.
std::optional<ExifBlock> load_file_exif(const std::filesystem::path& path);

// The TIFF-structured EXIF block of a HEIF file's primary image (libheif),
// or nullopt when there is none or libheif cannot read the file.
std::optional<std::string> read_heif_exif(const std::filesystem::path& path);

// The tag `tag` of group `group` ("Image" for IFD0, "Photo" for the Exif
// IFD, "GPSInfo"), or nullptr.
const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& data, uint16_t tag, const char* group);
// A tag's value as text: ASCII with bad bytes dropped, trailing NULs removed.
std::string tag_text(const Exiv2::Exifdatum& d);
// The first three (or the first) unsigned rational components of a tag;
// nullopt when it has fewer or holds no rationals.
std::optional<std::array<URational, 3>> tag_rationals3(const Exiv2::Exifdatum& d);
std::optional<URational> tag_rational(const Exiv2::Exifdatum& d);

}  // namespace lt::exif
