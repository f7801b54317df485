// Messages of the route services: place search, road routes, matching.
#include "base/messages_tables.h"

namespace lt::messages {

const std::vector<MessageEntry>& route_messages() {
    static const std::vector<MessageEntry> table = {
    };
    return table;
}

}  // namespace lt::messages
