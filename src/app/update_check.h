#pragma once
// The release check: asks the code host's REST API for the latest release at
// most every 12 hours, remembers the answer in the settings document and
// tells the interface whether a newer version exists. It never updates
// anything itself.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lt::app {

// Minimum seconds between two automatic network checks.
inline constexpr long long UPDATE_CHECK_THROTTLE_S = 43200;

// Owner and repository of the releases, and the pages the notice links to.
inline constexpr const char* UPDATE_REPOSITORY = "lumotrek/lumotrek-studio";
inline constexpr const char* UPDATE_API_BASE_DEFAULT = "https://api.github.com";
inline constexpr const char* UPDATE_PAGE_URL = "https://github.com/lumotrek/lumotrek-studio/releases/latest";
inline constexpr const char* UPDATE_CHANGELOG_URL = "https://lumotrek.app/changelog";

// Where the request goes and how it is checked.
struct UpdateEndpoint {
    // Scheme and host of the REST API, without a trailing "/".
    std::string api_base = UPDATE_API_BASE_DEFAULT;
    // PEM bundle of trusted CAs; empty: the system trust store.
    std::string ca_file;
    std::chrono::milliseconds timeout{5000};
};

// The endpoint from the settings members `update_api_base` (default GitHub's
// API host; tests point it at a local server; plain http only to this
// machine) and `update_ca_bundle` (a PEM file; default the system trust
// store). Neither is part of the factory settings.
UpdateEndpoint update_endpoint();

// GET {api_base}/repos/{owner}/{repo}/releases/latest.
std::string releases_url(const std::string& api_base);

// The whole check with its answer record (see check_for_update at the
// bridge); reads and writes the settings document.
Json check_for_update(bool force, const UpdateEndpoint& endpoint);

}  // namespace lt::app
