#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "client_host/web_page.hpp"
#include "loopback_client.hpp"
#include "loopback_ui_server.hpp"
#include "zq/ui/page.hpp"
#include "zq/ui/ui_server.hpp"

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
    const PageResponse r = serve_page(c.uri, page, jpeg, 7581);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.content_type, c.picture ? "image/jpeg" : "text/html; charset=utf-8") << c.uri;
    EXPECT_EQ(r.body, c.picture ? jpeg : page) << c.uri;
    // The web view's answers refuse framing as the UI server's do; the page's policy lets it call the server.
    EXPECT_EQ(r.security_headers, zq::security_header_lines(c.picture ? zq::kBareContentPolicy
                                                                      : zq::page_content_policy(7581)))
        << c.uri;
  }
}

// The web view's picture is the one built into the program: the committed file, byte for byte (the UI
// server's "/__bg" is held to the same file by its own test).
TEST(WebPage, the_web_view_gets_the_built_in_background) {
  std::ifstream in(QB_BACKGROUND_JPEG, std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(file.size(), 1000u);
  const PageResponse r = serve_page("http://kj.localhost/assets/__bg.jpg?x=1", "<html></html>", 7580);
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_TRUE(r.body == file) << r.body.size() << " bytes served, " << file.size() << " in the file";
}

TEST(WebPage, start_up_script_and_browser_arguments) {
  const std::string script = startup_script(7581, "0123456789abcdef0123456789abcdef");
  EXPECT_NE(script.find("'http://127.0.0.1:7581/__err?token=0123456789abcdef0123456789abcdef&'"), std::string::npos);
  for (const char* part : {"'init='+Date.now()", "securitypolicyviolation", "' @'", "Object.freeze", "'ipc'",
                           "location.origin==='http://kj.localhost'", "if(!own)return;"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(webview_browser_arguments(false),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(webview_browser_arguments(true).find("SmartScreen"), std::string::npos);
}

// The beacon address as the script builds it, sent to the real UI server: the start-up beacon counts in
// the technical report (without the token it was refused and the count stayed put).
TEST(WebPage, the_start_up_beacon_reaches_the_ui_server_with_its_key) {
  qbtest::IoThreads ctx{2};
  auto bus = std::make_shared<zq::UiBus>(ctx.io().get_executor(), true);
  const std::string token = zq::new_ui_token();
  auto served = qbtest::serve_ui_on_loopback(ctx.io(), bus, token);
  const std::string script = startup_script(served.port, token);
  const std::string origin = "http://127.0.0.1:" + std::to_string(served.port);
  const auto from = script.find("'" + origin);
  ASSERT_NE(from, std::string::npos) << script;
  const std::string base = script.substr(from + 1 + origin.size(), script.find('\'', from + 1) - from - 1 - origin.size());
  const auto counter = [&] {
    const std::string report =
        qbtest::body_of(qbtest::http_exchange(served.port, qbtest::get_request(served.port, "/__diag?token=" + token)));
    const auto at = report.find("init=");
    return at == std::string::npos ? -1 : std::stoll(report.substr(at + 5));
  };
  const auto before = counter();
  ASSERT_GE(before, 0);
  const std::string reply = qbtest::http_exchange(
      served.port, qbtest::get_request(served.port, base + "init=1700000000000", "Origin: http://kj.localhost\r\n"));
  EXPECT_EQ(qbtest::status_line(reply), "HTTP/1.1 204 No Content");
  EXPECT_EQ(counter(), before + 1);
  served.task.cancel();
}

}  // namespace
}  // namespace quorblend::shell
