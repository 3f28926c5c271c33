/*
 * Assembles the page by plain text substitution and builds the address, content policy and header
 * lines that go with it. The page starts as the template, takes the scripts in first and then has
 * its remaining placeholders filled, each pass scanning the whole result of the one before. The
 * script bundle goes through the same substitution with an empty token. Built texts are fresh
 * strings; the picture and font styles are views of the program's own assets.
 */
#include "zq/ui/page.hpp"

#include "page_assets.hpp"
#include "platform/version.hpp"
#include "zq/bus/messages.hpp"

namespace quorblend::zq {
namespace {

constexpr std::string_view kScriptTag = "<script src=\"/app.js\"></script>";
constexpr std::string_view kTokenPlaceholder = "__UITOKEN__";

// Every occurrence, left to right; inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + to.size());
  std::size_t pos = 0;
  for (;;) {
    // `from` must not be empty, or find would hit at pos forever. With "__UIPORT__" and "7580",
    // "a__UIPORT__b" gives "a7580", pos moves to 11 and the tail adds "b".
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string inline_scripts() {
  std::string out;
  out.reserve(message_script().size() + page_assets::kI18nScript.size() +
              page_assets::kTransportScript.size() + page_assets::kAppScript.size() + 64);
  // The policy's hashes cover an element's exact text, including the line breaks next to the tags,
  // so kScriptHashes must be computed over the same separators as written here.
  out += "<script>\n";
  out += message_script();
  out += "\n</script>\n<script>\n";
  out += page_assets::kI18nScript;
  out += "\n</script>\n<script>\n";
  out += page_assets::kTransportScript;
  out += "\n</script>\n<script>\n";
  out += page_assets::kAppScript;
  out += "\n</script>";
  return out;
}

}  // namespace

std::string build_page(std::uint16_t ui_port, std::string_view token) {
  const std::string port = std::to_string(ui_port);
  std::string fonts = "<style>\n";
  fonts += page_assets::kFontStyles;
  fonts += "\n</style>";
  std::string page = replace_all(page_assets::kPageTemplate, kScriptTag, inline_scripts());
  page = replace_all(page, "<!--FONTS-->", fonts);
  page = replace_all(page, "<!--GAMEPAD-->", page_assets::kGamepadDrawing);
  page = replace_all(page, "__VERSION__", platform::program_version());
  page = replace_all(page, "__UIPORT__", port);
  // The token goes in last, so no later pass scans it.
  return replace_all(page, kTokenPlaceholder, token);
}

std::string page_address(std::uint16_t ui_port, std::string_view token) {
  std::string out = "http://127.0.0.1:" + std::to_string(ui_port) + "/";
  if (!token.empty()) {
    out += kPageKeyFragment;
    out += token;
  }
  return out;
}

std::string page_content_policy(std::uint16_t ui_port) {
  // Named in full because in the web view the page's origin is kWebViewOrigin, where 'self' would
  // not cover the loopback server.
  const std::string server = "http://127.0.0.1:" + std::to_string(ui_port);
  // Scripts and style elements only by the hashes of the page's own, fixed when the program is built;
  // style attributes stay open, since the scripts place and size elements through them.
  std::string out = "default-src 'none'; script-src ";
  out += page_assets::kScriptHashes;
  out += "; style-src ";
  out += page_assets::kStyleHashes;
  out += "; style-src-attr 'unsafe-inline'; font-src data:; img-src 'self' data: blob: " + server +
         "; media-src 'self' data: blob:; connect-src " + server +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return out;
}

std::string security_header_lines(std::string_view content_policy) {
  std::string out = "Content-Security-Policy: ";
  out += content_policy;
  out += "\r\nX-Frame-Options: DENY\r\n";
  return out;
}

std::string build_script_bundle(std::uint16_t ui_port) {
  std::string joined(page_assets::kTransportScript);
  // The line break keeps a line comment at the transport's end from swallowing the main script's
  // start.
  joined += '\n';
  joined += page_assets::kAppScript;
  return replace_all(replace_all(joined, "__UIPORT__", std::to_string(ui_port)), kTokenPlaceholder, "");
}

std::string_view background_picture() { return page_assets::kBackgroundJpeg; }

std::string_view font_styles() { return page_assets::kFontStyles; }

}  // namespace quorblend::zq
