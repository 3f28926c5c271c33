#pragma once
// The page's assets, generated into the build from client-zq/src/ui when the program is built.
#include <string_view>

namespace quorblend::zq::page_assets {
extern const std::string_view kPageTemplate;
extern const std::string_view kMessageScript;
extern const std::string_view kI18nScript;
extern const std::string_view kTransportScript;
extern const std::string_view kAppScript;
extern const std::string_view kFontStyles;
extern const std::string_view kGamepadDrawing;
extern const std::string_view kBackgroundJpeg;
}  // namespace quorblend::zq::page_assets
