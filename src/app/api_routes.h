#pragma once
// Route methods of the bridge (route builder and GPX inspector): pieces
// that tests and the command line reach directly.
#include <string>

#include "core/route/geometry.h"
#include "core/route/mapbox.h"

namespace lt::app {

// Where the web services are: the settings members `mapbox_api_base`
// (default the Mapbox host) and `mapbox_ca_bundle` (a PEM file; default the
// system trust store).
route::ServiceOptions route_service_options();

// File name of a synthetic route: the name with every character other than
// a letter, digit, "-" or "_" made "_", cut to 40 characters ("route" when
// empty), then "_{mode}_" and the first 10 hex digits of the SHA-1 of the
// coordinates as compact JSON, and ".gpx".
std::string route_file_name(const std::string& name, const std::string& mode, const route::Line& coords);

}  // namespace lt::app
