#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "client_host/web_page.hpp"

namespace quorblend::shell {
namespace {

TEST(WebPage, the_background_by_name_and_the_page_for_everything_else) {
  const std::string page = "<html>pagina</html>";
  const std::string jpeg = "\xFF\xD8\xFF";
  struct Case {
    const char* uri;
    bool picture;
  };
  const Case cases[] = {
      {"http://kj.localhost/", false},
      {"http://kj.localhost/assets/__bg.jpg?x=1", true},
      {"http://kj.localhost/__bg", true},
      {"http://kj.localhost/app.js", false},
      {"http://kj.localhost/?q=__bg", false},  // the query does not count
      {"http://kj.localhost", false},
      {"http://kj.localhost/a#__bg", false},
  };
  for (const auto& c : cases) {
    const PageResponse r = serve_page(c.uri, page, jpeg);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.content_type, c.picture ? "image/jpeg" : "text/html; charset=utf-8") << c.uri;
    EXPECT_EQ(r.body, c.picture ? jpeg : page) << c.uri;
  }
}

// The web view's picture is the one built into the program: the committed file, byte for byte (the UI
// server's "/__bg" is held to the same file by its own test).
TEST(WebPage, the_web_view_gets_the_built_in_background) {
  std::ifstream in(QB_BACKGROUND_JPEG, std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(file.size(), 1000u);
  const PageResponse r = serve_page("http://kj.localhost/assets/__bg.jpg?x=1", "<html></html>");
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_TRUE(r.body == file) << r.body.size() << " bytes served, " << file.size() << " in the file";
}

TEST(WebPage, start_up_script_and_browser_arguments) {
  const std::string script = startup_script(7581);
  EXPECT_NE(script.find("'http://127.0.0.1:7581/__err?'"), std::string::npos);
  for (const char* part : {"'init='+Date.now()", "securitypolicyviolation", "' @'", "Object.freeze", "'ipc'"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(webview_browser_arguments(false),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(webview_browser_arguments(true).find("SmartScreen"), std::string::npos);
}

}  // namespace
}  // namespace quorblend::shell
