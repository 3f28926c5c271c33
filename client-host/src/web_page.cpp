#include "client_host/web_page.hpp"
#include "zq/ui/page.hpp"
#include "zq/ui/ui_server.hpp"

namespace quorblend::shell {

PageResponse serve_page(std::string_view uri, std::string_view page, std::string_view background_jpeg,
                        std::uint16_t ui_port) {
  // The path: after the scheme and authority, up to the query or fragment.
  std::string_view path = uri;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  if (path.find("__bg") != std::string_view::npos) {
    return {200, "image/jpeg", background_jpeg, zq::security_header_lines(zq::kBareContentPolicy)};
  }
  return {200, "text/html; charset=utf-8", page, zq::security_header_lines(zq::page_content_policy(ui_port))};
}

PageResponse serve_page(std::string_view uri, std::string_view page, std::uint16_t ui_port) {
  return serve_page(uri, page, zq::background_picture(), ui_port);
}

std::string startup_script(std::uint16_t ui_port, std::string_view ui_token) {
  // The beacons carry the key (the UI server refuses any call without it), so they are sent only from
  // the program's own page: the script runs in every document the web view creates.
  std::string s = "(function(){var b='http://127.0.0.1:" + std::to_string(ui_port) + "/__err?token=" +
                  std::string(ui_token) + "&';var own=location.origin==='" + std::string(zq::kWebViewOrigin) + "';";
  s += R"JS(function beacon(q){if(!own)return;try{(new Image()).src=b+q;}catch(e){}}
try{beacon('init='+Date.now());}catch(e){}
try{document.addEventListener('securitypolicyviolation',function(e){beacon('csp='+encodeURIComponent((e.violatedDirective||'')+' | '+(e.blockedURI||'')+' | '+(e.sourceFile||'')));});}catch(e){}
try{window.addEventListener('error',function(e){beacon('err='+encodeURIComponent((e.message||'')+' @'+(e.filename||'')+':'+(e.lineno||'')));});}catch(e){}
try{var w=window.chrome&&window.chrome.webview;var ipc=Object.freeze({postMessage:function(t){if(w)w.postMessage(String(t));}});
Object.defineProperty(window,'ipc',{value:ipc,writable:false,configurable:false,enumerable:false});}catch(e){}
})();)JS";
  return s;
}

std::string webview_browser_arguments(bool release) {
  return release ? "--disable-features=msWebOOUI,msPdfOOUI --autoplay-policy=no-user-gesture-required"
                 : "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";
}

}  // namespace quorblend::shell
