// Messages of offline maps and map files.
#include "base/messages_tables.h"

namespace lt::messages {

const std::vector<MessageEntry>& map_messages() {
    static const std::vector<MessageEntry> table = {
    };
    return table;
}

}  // namespace lt::messages
