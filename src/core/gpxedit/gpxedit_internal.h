#pragma once
// How an edited point's time is read.
#include "core/gpxedit/gpxedit.h"

namespace lt::gpxedit {

// An edited point's time: "Z" read as UTC, no offset counts as UTC; nullopt
// for no, empty or unreadable text. Microseconds since 1970 UTC.
std::optional<int64_t> _parse_iso(const std::optional<std::string>& text);

}  // namespace lt::gpxedit
