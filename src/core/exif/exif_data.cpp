/*
 * Turns EXIF data from files into exiv2 structures and back, and reads single tag values out of
 * them. A JPEG's segment goes through decode_exif_block, which keeps the source bytes in raw;
 * other formats are opened by exiv2 and leave raw empty. That difference decides later how
 * encode_exif_block works: patching the old bytes or building new ones. HEIF files yield only the
 * TIFF bytes, which a caller can pass to decode_exif_block. Exceptions caught while loading are
 * logged and become nullopt.
 */
#include "core/exif/exif_data.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/exif/jpeg_exif.h"
#include "base/logger.h"
#include "platform/imaging/imaging.h"

namespace lt::exif {

namespace {

void exiv2_message(int level, const char* msg) {
    std::string text = msg ? msg : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    logger::get_logger("lumotrek.exif")->debug("exiv2 ({}): {}", level, text);
}

// The explicit length 4 matters: the marks contain a NUL, and "MM\0*" would otherwise end after
// two characters. Eight bytes are the whole TIFF header: byte order, the number 42 and the offset
// of the first directory.
bool starts_tiff(std::string_view s) {
    return s.size() >= 8 && (s.substr(0, 4) == std::string_view("II*\0", 4) || s.substr(0, 4) == std::string_view("MM\0*", 4));
}

}  // namespace

void init_exiv2() {
    static std::once_flag once;
    // Concurrent first callers wait here until the setup is complete, so functions can call this
    // at their start at little cost.
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setHandler(exiv2_message);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
    });
}

std::optional<ExifBlock> decode_exif_block(std::string_view tiff) {
    init_exiv2();
    // The size limit keeps the cast to uint32_t below from cutting the length.
    if (!starts_tiff(tiff) || tiff.size() > UINT32_MAX) return std::nullopt;
    try {
        ExifBlock b;
        b.order = Exiv2::ExifParser::decode(b.data, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                                            static_cast<uint32_t>(tiff.size()));
        if (b.order == Exiv2::invalidByteOrder) return std::nullopt;
        b.raw.assign(tiff);
        return b;
    } catch (const std::exception& e) {
        logger::get_logger("lumotrek.exif")->debug("EXIF-Block nicht lesbar: {}", e.what());
        return std::nullopt;
    }
}

std::string encode_exif_block(const ExifBlock& block) {
    init_exiv2();
    Exiv2::Blob blob;
    // Without source bytes there is no layout to keep, so the structure is built from scratch.
    if (block.raw.empty()) {
        Exiv2::ExifParser::encode(blob, block.order, block.data);
        return std::string(blob.begin(), blob.end());
    }
    // In-place updating keeps the original layout (maker notes with absolute
    // offsets survive) whenever the change allows it.
    std::vector<Exiv2::byte> copy(block.raw.begin(), block.raw.end());
    Exiv2::WriteMethod wm = Exiv2::ExifParser::encode(blob, copy.data(), static_cast<uint32_t>(copy.size()),
                                                      block.order, block.data);
    // After a non-intrusive write the result is in the patched copy and blob holds nothing;
    // otherwise blob holds the newly built structure.
    if (wm == Exiv2::wmNonIntrusive) return std::string(copy.begin(), copy.end());
    return std::string(blob.begin(), blob.end());
}

std::optional<ExifBlock> load_file_exif(const std::filesystem::path& path) {
    init_exiv2();
    if (auto tiff = read_jpeg_exif(path)) {
        // Empty bytes mean a JPEG without EXIF, which is a success with an empty block. Only
        // nullopt leads on to exiv2; a segment that fails to decode is not tried again there.
        if (tiff->empty()) return ExifBlock{};
        return decode_exif_block(*tiff);
    }
    try {
        auto image = Exiv2::ImageFactory::open(path.string(), false);
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        ExifBlock b;
        b.data = image->exifData();
        // When exiv2 reports no byte order, the block's little-endian default stays.
        if (image->byteOrder() != Exiv2::invalidByteOrder) b.order = image->byteOrder();
        return b;
    } catch (const std::exception& e) {
        logger::get_logger("lumotrek.exif")->debug("EXIF nicht lesbar ({}): {}", path.string(), e.what());
        return std::nullopt;
    }
}

std::optional<std::string> read_heif_exif(const std::filesystem::path& path) {
    std::string data;
    try {
        data = imaging::heif_exif(path);
    } catch (const std::exception& e) {
        // Without the image module HEIF metadata come from exiftool.
        static std::once_flag once;
        std::call_once(once, [&] { logger::get_logger("lumotrek.exif")->warn("{}", e.what()); });
        return std::nullopt;
    }
    if (data.empty()) return std::nullopt;
    // The item starts with the offset of the TIFF header behind a 4-byte
    // field (usually pointing past "Exif\0\0"); some writers leave the field
    // out and start with "Exif\0\0" or the header itself.
    if (data.size() > 4) {
        uint32_t off = (static_cast<uint8_t>(data[0]) << 24) | (static_cast<uint8_t>(data[1]) << 16) |
                       (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
        // For example, 00 00 00 06 followed by "Exif\0\0" gives off = 6 and a header at byte 10.
        // The size check above keeps size() - 4 from wrapping.
        if (off < data.size() - 4 && starts_tiff(std::string_view(data).substr(4 + off))) return data.substr(4 + off);
    }
    static const std::string_view exif_id("Exif\0\0", 6);
    size_t at = std::string_view(data).substr(0, 64).find(exif_id);
    if (at != std::string::npos && starts_tiff(std::string_view(data).substr(at + 6))) return data.substr(at + 6);
    if (starts_tiff(data)) return data;
    return std::nullopt;
}

// The pointer refers into data and is valid only while that entry exists there.
const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& data, uint16_t tag, const char* group) {
    auto it = data.findKey(Exiv2::ExifKey(tag, group));
    return it == data.end() ? nullptr : &*it;
}

std::string tag_text(const Exiv2::Exifdatum& d) {
    std::string out;
    switch (d.typeId()) {
        // These types are copied byte for byte, because toString would print undefined bytes 65 66
        // as numbers instead of "AB".
        case Exiv2::asciiString:
        case Exiv2::undefined:
        case Exiv2::unsignedByte: {
            out.resize(d.size());
            if (!out.empty()) d.copy(reinterpret_cast<Exiv2::byte*>(out.data()), Exiv2::littleEndian);
            break;
        }
        default:
            out = d.toString();
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::optional<std::array<URational, 3>> tag_rationals3(const Exiv2::Exifdatum& d) {
    if (d.count() < 3) return std::nullopt;
    std::array<URational, 3> out;
    if (const auto* u = dynamic_cast<const Exiv2::URationalValue*>(&d.value())) {
        for (int i = 0; i < 3; ++i) out[i] = u->value_[i];
        return out;
    }
    if (d.typeId() != Exiv2::signedRational) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        auto r = d.toRational(i);
        // A negative part would become a huge number in the unsigned cast. Zero denominators pass,
        // so callers must check before dividing.
        if (r.first < 0 || r.second < 0) return std::nullopt;
        out[i] = {static_cast<uint32_t>(r.first), static_cast<uint32_t>(r.second)};
    }
    return out;
}

std::optional<URational> tag_rational(const Exiv2::Exifdatum& d) {
    // Checking the count first also covers a tag without a value, for which value() would throw.
    if (d.count() < 1) return std::nullopt;
    if (const auto* u = dynamic_cast<const Exiv2::URationalValue*>(&d.value())) return u->value_[0];
    if (d.typeId() != Exiv2::signedRational) return std::nullopt;
    auto r = d.toRational(0);
    if (r.first < 0 || r.second < 0) return std::nullopt;
    return URational{static_cast<uint32_t>(r.first), static_cast<uint32_t>(r.second)};
}

}  // namespace lt::exif
