// Messages of the route services: place search, road routes, matching.
#include "base/messages_tables.h"

namespace lt::messages {

const std::vector<MessageEntry>& route_messages() {
    static const std::vector<MessageEntry> table = {
        {"route.answer_not_json", "Antwort ist kein gültiges JSON", "The answer is not valid JSON"},
        {"route.invalid_coordinate", "Ungültige Koordinate", "Invalid coordinate"},
        {"route.invalid_coordinates", "Route enthält ungültige Koordinaten", "Route holds invalid coordinates"},
        {"route.invalid_point", "Ungültiger Punkt: [lon, lat] erwartet", "Invalid point: [lon, lat] expected"},
        {"route.match_two_points", "Mindestens 2 Punkte zum Matchen nötig", "At least 2 points needed for matching"},
        {"route.max_waypoints", "Maximal 25 Wegpunkte", "At most 25 waypoints"},
        {"route.no_route", "Keine Route gefunden", "No route found"},
        {"route.no_route_reason", "Keine Route gefunden ({reason})", "No route found ({reason})"},
        {"route.no_token", "Mapbox-Token nicht konfiguriert", "Mapbox token not configured"},
        {"route.start_and_end_needed", "Mindestens Start und Ziel nötig", "At least a start and an end needed"},
        {"route.too_few_points", "Route enthält zu wenige Punkte", "Route holds too few points"},
        {"route.unsafe_api_url",
         "Unsichere oder ungültige API-Adresse (nur HTTPS erlaubt)",
         "Unsafe or invalid API address (only HTTPS allowed)"},
    };
    return table;
}

}  // namespace lt::messages
