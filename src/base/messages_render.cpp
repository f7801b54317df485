// Messages of the renderers: route videos, tour maps, elevation videos,
// clip overlays, the browser and the encoder.
#include "base/messages_tables.h"

namespace lt::messages {

const std::vector<MessageEntry>& render_messages() {
    static const std::vector<MessageEntry> table = {
        {"render.done", "Fertig", "Done"},
        {"render.no_token_offline", "Kein Mapbox-Token gesetzt — verwende den Offline-Stil.",
         "No Mapbox token set — using the offline style."},
        {"render.tourmap_needs_token", "Tour-Karten brauchen einen Mapbox-Token (Settings → Mapbox-Token).",
         "Tour maps need a Mapbox token (Settings → Mapbox token)."},
    };
    return table;
}

}  // namespace lt::messages
