#pragma once
// The page's assets, generated into the build from client-zq/src/ui when the program is built (the
// message table is the shared records': zq/bus/messages.hpp).
#include <string_view>

namespace quorblend::zq::page_assets {
extern const std::string_view kPageTemplate;
extern const std::string_view kI18nScript;
extern const std::string_view kTransportScript;
extern const std::string_view kAppScript;
extern const std::string_view kFontStyles;
extern const std::string_view kGamepadDrawing;
extern const std::string_view kBackgroundJpeg;
// The content policy's sources for the inline scripts and style elements: "'sha256-…'" each, blank-separated.
extern const std::string_view kScriptHashes;
extern const std::string_view kStyleHashes;
}  // namespace quorblend::zq::page_assets
