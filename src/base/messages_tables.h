#pragma once
// The catalogue's tables, one per area, each in its messages_<area>.cpp.
#include <vector>

#include "base/messages.h"

namespace lt::messages {

const std::vector<MessageEntry>& frame_messages();
const std::vector<MessageEntry>& track_messages();
const std::vector<MessageEntry>& render_messages();
const std::vector<MessageEntry>& route_messages();
const std::vector<MessageEntry>& geotag_messages();
const std::vector<MessageEntry>& map_messages();
const std::vector<MessageEntry>& cli_messages();
const std::vector<MessageEntry>& batch_messages();

// All of them in catalogue order.
const std::vector<const std::vector<MessageEntry>*>& area_tables();

}  // namespace lt::messages
