/*
 * Writes the track as KML text, and for KMZ packs that text with libzip into an archive held in
 * memory. The archive goes through one buffer source: zip_close writes it there, then the same
 * source is opened again and read into the result. A failing libzip step before that ends in a
 * thrown Error.
 */
#include "core/trackio/kml_writer.h"

#include <zip.h>

#include "base/error.h"

namespace lt::trackio {

std::string to_kml_string(const std::vector<ExportPoint>& points, const std::optional<std::string>& name) {
    const std::string n = xml_escape(name_or_default(name));
    std::string coords;
    for (const auto& p : points) {
        if (!p.lat || !p.lon) continue;
        if (!coords.empty()) coords += ' ';
        // Longitude comes first; a missing elevation is written as 0.00, so each tuple has three
        // values.
        coords += fixed(*p.lon, 7) + "," + fixed(*p.lat, 7) + "," + fixed(p.ele.value_or(0.0), 2);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n"
           "<name>" + n + "</name>\n"
           "<Placemark><name>" + n + "</name><LineString><tessellate>1</tessellate>\n"
           "<coordinates>" + coords + "</coordinates>\n"
           "</LineString></Placemark>\n"
           "</Document></kml>\n";
}

std::string to_kmz_bytes(const std::vector<ExportPoint>& points, const std::optional<std::string>& name) {
    const std::string kml = to_kml_string(points, name);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buffer) throw Error(Msg("track.kmz_not_created"));
    // The archive is built in the buffer source, which must outlive it.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
    // Throws, so no code after a call runs; an open archive must be discarded before the call.
    auto fail = [&](const std::string& what) {
        zip_source_free(buffer);
        zip_error_fini(&err);
        throw Error(Msg("track.kmz_not_created_reason", {{"reason", what}}));
    };
    if (!archive) fail(zip_error_strerror(&err));
    // The text is not copied: kml must stay alive until zip_close has read it.
    zip_source_t* entry = zip_source_buffer(archive, kml.data(), kml.size(), 0);
    const zip_int64_t index = entry ? zip_file_add(archive, "doc.kml", entry, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
        // zip_file_add takes over the entry only on success, so after a failed add it is freed
        // here.
        if (entry) zip_source_free(entry);
        // The message belongs to the archive, so it is copied before the discard.
        const std::string why = zip_strerror(archive);
        zip_discard(archive);
        fail(why);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    // A fixed time keeps the bytes the same for the same track.
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1577836800, 0);
    // A failed close leaves the archive open, so it still has to be discarded.
    if (zip_close(archive) != 0) {
        const std::string why = zip_strerror(archive);
        zip_discard(archive);
        fail(why);
    }
    std::string out;
    if (zip_source_open(buffer) == 0) {
        char buf[65536];
        zip_int64_t got;
        while ((got = zip_source_read(buffer, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&err);
    if (out.empty()) throw Error(Msg("track.kmz_not_created"));
    return out;
}

}  // namespace lt::trackio
