#pragma once
// The pieces of the Mapbox client: map matching in chunks and the JSON request.
#include "core/route/mapbox.h"

namespace lt::route {

// Points per map-matching request, and the points two neighbouring
// requests share.
inline constexpr int _MATCH_MAX = 100;
inline constexpr int _MATCH_OVERLAP = 2;

// One map-matching window (at most 100 points) with the API profile and the
// search radius clamped to 1..50 m.
MatchedLine _match_chunk(const Line& points, const std::string& token, const std::string& api_profile,
                         double radius_m, const ServiceOptions& options = {});

// GETs `url` and parses the answer as JSON (invalid UTF-8 replaced). Throws
// lt::Error for a failed transfer, an HTTP error status (with the service's
// own message when it sent one) or a body that is not JSON. Plain http is
// refused except to this machine, so a token never travels unencrypted.
Json _http_get_json(const std::string& url, const ServiceOptions& options = {});

}  // namespace lt::route
