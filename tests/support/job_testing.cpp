#include "support/job_testing.h"

#include <thread>

namespace lt::testing {

Json wait_for_job(app::Api& api, const std::string& status_method, app::JobSlot& slot, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (api.call(status_method).value("running", false) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slot.join();
    return api.call(status_method);
}

}  // namespace lt::testing
