#include "core/imports/kmz_reader.h"

#include <zip.h>

#include <memory>
#include <string>

#include "core/imports/kml_reader.h"
#include "base/text.h"

namespace lt::imports {
namespace {

// A KML document inside a KMZ is small; a member claiming more is a
// damaged or hostile archive, not a track.
constexpr zip_uint64_t kMaxMemberBytes = zip_uint64_t{1} << 30;

std::string zip_error_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return text;
}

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
    if (!archive) throw TrackImportError("KMZ-Datei ist kein lesbares ZIP-Archiv: " + zip_error_text(err));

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
    if (member < 0) throw TrackImportError("KMZ enthält keine KML-Datei.");

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(member), 0, &st) != 0)
        throw TrackImportError("KMZ-Datei ist beschädigt: " + std::string(zip_strerror(archive.get())));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxMemberBytes)
        throw TrackImportError("KMZ-Datei ist beschädigt: die KML-Datei darin wäre " + std::to_string(st.size >> 20) +
                               " MB groß");
    std::unique_ptr<zip_file_t, MemberCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(member), 0));
    if (!file) throw TrackImportError("KMZ-Datei ist beschädigt: " + std::string(zip_strerror(archive.get())));
    std::string bytes;
    char buf[65536];
    while (true) {
        const zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
        if (got < 0)
            throw TrackImportError("KMZ-Datei ist beschädigt: " + std::string(zip_file_strerror(file.get())));
        if (got == 0) break;
        bytes.append(buf, static_cast<size_t>(got));
        if (bytes.size() > kMaxMemberBytes) throw TrackImportError("KMZ-Datei ist beschädigt: die KML-Datei darin ist zu groß");
    }
    return parse_kml_text(utf8_replace_invalid(bytes), "KMZ");
}

}  // namespace lt::imports
