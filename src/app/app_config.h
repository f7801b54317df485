#pragma once
// Values of our own choosing that the interface and the bug report use.

namespace lt::app {

inline constexpr const char* BUG_REPORT_RECIPIENT = "support@lumotrek.app";
inline constexpr const char* MAKER_YOUTUBE_URL = "https://www.youtube.com/@lumotrek";
inline constexpr const char* MAKER_WEBSITE_URL = "https://lumotrek.app";
inline constexpr const char* MAKER_WEBSITE_DOMAIN = "lumotrek.app";

}  // namespace lt::app
