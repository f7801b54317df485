#include "cli/commands.h"

namespace lt::cli {

// Each job command lives in its own cmd_<name>.cpp and is listed here.
const std::vector<JobCommand>& job_commands() {
    static const std::vector<JobCommand> table = {};
    return table;
}

}  // namespace lt::cli
