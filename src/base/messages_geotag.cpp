// Messages of geotagging: metadata reading and writing, matching, backups.
#include "base/messages_tables.h"

namespace lt::messages {

const std::vector<MessageEntry>& geotag_messages() {
    static const std::vector<MessageEntry> table = {
    };
    return table;
}

}  // namespace lt::messages
