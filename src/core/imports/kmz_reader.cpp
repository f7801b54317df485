#include "core/imports/kmz_reader.h"

#include <zip.h>

#include <memory>
#include <string>

#include "core/imports/kml_reader.h"
#include "base/text.h"

namespace lt::imports {
namespace {

// A KML document inside a KMZ is small (a day's recording at one point a
// second is some megabytes); a member that unpacks to more is a damaged or
// hostile archive (a few hundred kilobytes can unpack to gigabytes), not a
// track.
constexpr zip_uint64_t kMaxMemberBytes = zip_uint64_t{256} << 20;

// `bytes` 0: the size is not known, only that it is too much.
Msg too_large(zip_uint64_t bytes) {
    const std::string limit = std::to_string(kMaxMemberBytes >> 20);
    if (!bytes) return Msg("track.kmz_too_large", {{"limit", limit}});
    return Msg("track.kmz_too_large_size", {{"limit", limit}, {"size", std::to_string((bytes + (1u << 20) - 1) >> 20)}});
}

// The message belongs to the zip_error_t, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_error_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return text;
}

// Discarding closes the handle without writing anything back, which suits an archive opened
// read-only.
struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct MemberCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

ImportedTrack read_kmz(const std::filesystem::path& path) {
    int err = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &err));
    if (!archive) throw TrackImportError(Msg("track.kmz_not_zip", {{"reason", zip_error_text(err)}}));

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    zip_int64_t member = zip_name_locate(archive.get(), "doc.kml", ZIP_FL_ENC_GUESS);
    if (member < 0) {
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            if (name && ends_with(to_lower(name), ".kml")) {
                member = i;
                break;
            }
        }
    }
    if (member < 0) throw TrackImportError(Msg("track.kmz_no_kml"));

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(member), 0, &st) != 0)
        throw TrackImportError(Msg("track.kmz_damaged", {{"reason", std::string(zip_strerror(archive.get()))}}));
    const bool sized = st.valid & ZIP_STAT_SIZE;
    if (sized && st.size > kMaxMemberBytes) throw TrackImportError(too_large(st.size));
    std::unique_ptr<zip_file_t, MemberCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(member), 0));
    if (!file) throw TrackImportError(Msg("track.kmz_damaged", {{"reason", std::string(zip_strerror(archive.get()))}}));
    // Unpacked straight into one buffer of the size the archive states,
    // which is only a claim: a member holding more than it states is a
    // damaged or crafted archive and refused as soon as it shows, so the
    // buffer never grows (and is never copied). Without a stated size it
    // doubles up to the limit.
    std::string bytes(sized ? static_cast<size_t>(st.size) + 1 : size_t{65536}, '\0');
    size_t have = 0;
    while (true) {
        if (have == bytes.size()) {
            if (sized) throw TrackImportError(Msg("track.kmz_member_larger"));
            if (have > kMaxMemberBytes) throw TrackImportError(too_large(0));
            bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxMemberBytes + 1));
        }
        const zip_int64_t got = zip_fread(file.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0)
            throw TrackImportError(Msg("track.kmz_damaged", {{"reason", std::string(zip_file_strerror(file.get()))}}));
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    file.reset();
    archive.reset();
    bytes.resize(have);  // keeps the buffer: shrinking it would copy it
    // Only broken text is copied: the in-place parse then works on this one
    // copy of the document.
    if (!is_valid_utf8(bytes)) bytes = utf8_replace_invalid(bytes);
    return parse_kml_text(std::move(bytes), "KMZ");
}

}  // namespace lt::imports
