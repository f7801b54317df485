#pragma once
// FIT activity files: the `record` messages with a position become points.
#include <filesystem>
#include <string_view>

#include "core/imports/imported_track.h"

namespace lt::imports {

// The warning of a file whose checksum is wrong or missing, cut-off files
// among them.
inline constexpr const char* FIT_CHECKSUM_WARNING = "Prüfsumme falsch – Daten können beschädigt sein";

ImportedTrack read_fit(const std::filesystem::path& path);
// The same from the file's bytes; `label` names the file in log lines.
ImportedTrack parse_fit_bytes(std::string_view bytes, const std::string& label);

}  // namespace lt::imports
