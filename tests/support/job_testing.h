#pragma once
// Waiting for a long job of the bridge object (route video, tour map,
// elevation video) in tests of its methods.
#include <chrono>
#include <string>

#include "app/api.h"

namespace lt::testing {

// Polls `status_method` until its record no longer says `running` or
// `limit` has passed, then waits for the worker of `slot` and returns the
// record the job left.
Json wait_for_job(app::Api& api, const std::string& status_method, app::JobSlot& slot,
                  std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace lt::testing
