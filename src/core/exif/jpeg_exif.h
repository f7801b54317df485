#pragma once
// The EXIF segment of JPEG files (APP1 starting with "Exif\0\0"), found and
// replaced without touching anything else: the image data are never decoded
// or re-encoded.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lt::exif {

// Where the EXIF segment lies in a JPEG file, or where one belongs.
struct JpegExifLayout {
    bool is_jpeg = false;       // starts with SOI and its header segments are well formed
    bool has_exif = false;
    size_t segment_begin = 0;   // offset of the segment's 0xFF marker byte
    size_t segment_end = 0;     // one past the segment
    size_t tiff_begin = 0;      // offset of the TIFF-structured data inside it
    size_t insert_at = 0;       // where a new segment goes: after SOI and any APP0
};

// The layout of the header segments of `jpeg` (up to the start of scan).
JpegExifLayout _jpeg_exif_layout(std::string_view jpeg);

// The TIFF-structured EXIF data of a JPEG file, reading no more of the file
// than its header segments: "" when the file has no EXIF segment, nullopt
// when it is no JPEG or cannot be read.
std::optional<std::string> read_jpeg_exif(const std::filesystem::path& path);

// `jpeg` with its EXIF segment holding `tiff` (replacing the first EXIF
// segment, or inserted where one belongs). Throws lt::Error when `jpeg` is
// no JPEG or `tiff` does not fit into one segment (64 KiB).
std::string splice_jpeg_exif(std::string_view jpeg, std::string_view tiff);

// What goes into the EXIF segment, given the TIFF-structured data it holds
// now (`had_exif` false: the file has no segment, `old_tiff` is empty), or
// nullopt to leave the file alone.
using ExifSegmentEdit = std::function<std::optional<std::string>(std::string_view old_tiff, bool had_exif)>;

// Replaces the EXIF segment of the JPEG file at `path` by what `edit` gives,
// reading only the header segments into memory: the new file, beside the
// old one, is the old header with the new segment and the image data copied
// by the kernel, and is renamed over the original (permission bits and
// owner kept). The new data are not flushed before the rename (see
// ReplaceFlush::none): a batch of photos is not held up by the disk. The
// old file is let go in the background (close_in_background).
// Returns false, touching nothing, when the file is no JPEG; throws
// lt::Error when it cannot be read or written (the original is then
// unchanged) and whatever `edit` throws.
bool rewrite_jpeg_exif(const std::filesystem::path& path, const ExifSegmentEdit& edit);

}  // namespace lt::exif
