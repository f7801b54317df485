#pragma once
// The look every renderer shares where nobody chose another: the track's
// colour (the route video's line, marker, ghost, signs and tours, the
// elevation video's profile, the interface's defaults through the bridge).

namespace lt::media {

inline constexpr const char* DEFAULT_TRACK_COLOR = "#ff6b35";

}  // namespace lt::media
