// Where the web view's methods sit in its interface's table of functions: hand-declared interfaces go
// wrong silently when one placeholder is missing, so the places of the methods the shell calls are
// checked against their positions in the published interface order (three IUnknown methods first).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "win32/webview2_api.hpp"

namespace quorblend::shell {
namespace {

// GCC's pointer to a virtual member function holds one plus the method's byte offset in the table.
template <class Method>
std::size_t slot_of(Method method) {
  static_assert(sizeof(Method) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  std::memcpy(raw, &method, sizeof raw);
  EXPECT_EQ(raw[0] % sizeof(void*), 1u) << "not a virtual method";
  return (raw[0] - 1) / sizeof(void*);
}

TEST(WebView2Layout, the_called_methods_sit_in_their_published_places) {
  using W = wv2::ICoreWebView2_19;
  EXPECT_EQ(slot_of(&W::get_Settings), 3u);
  EXPECT_EQ(slot_of(&W::Navigate), 5u);
  EXPECT_EQ(slot_of(&W::add_ProcessFailed), 25u);
  EXPECT_EQ(slot_of(&W::AddScriptToExecuteOnDocumentCreated), 27u);
  EXPECT_EQ(slot_of(&W::ExecuteScript), 29u);
  EXPECT_EQ(slot_of(&W::add_WebMessageReceived), 34u);
  EXPECT_EQ(slot_of(&W::add_WebResourceRequested), 55u);
  EXPECT_EQ(slot_of(&W::AddWebResourceRequestedFilter), 57u);
  // The base interface has 58 methods, revisions 2 to 18 add 58 more: the memory target comes next.
  EXPECT_EQ(slot_of(&W::get_MemoryUsageTargetLevel), 3u + 58u + 58u);
  EXPECT_EQ(slot_of(&W::put_MemoryUsageTargetLevel), 3u + 58u + 58u + 1u);
}

TEST(WebView2Layout, the_controller_environment_and_options_in_their_published_places) {
  using C = wv2::ICoreWebView2Controller;
  EXPECT_EQ(slot_of(&C::put_IsVisible), 4u);
  EXPECT_EQ(slot_of(&C::put_Bounds), 6u);
  EXPECT_EQ(slot_of(&C::Close), 24u);
  EXPECT_EQ(slot_of(&C::get_CoreWebView2), 25u);
  using E = wv2::ICoreWebView2Environment;
  EXPECT_EQ(slot_of(&E::CreateCoreWebView2Controller), 3u);
  EXPECT_EQ(slot_of(&E::CreateWebResourceResponse), 4u);
  using O = wv2::ICoreWebView2EnvironmentOptions;
  EXPECT_EQ(slot_of(&O::get_AdditionalBrowserArguments), 3u);
  EXPECT_EQ(slot_of(&O::get_Language), 5u);
  EXPECT_EQ(slot_of(&O::get_TargetCompatibleBrowserVersion), 7u);
  EXPECT_EQ(slot_of(&O::put_AllowSingleSignOnUsingOSPrimaryAccount), 10u);
  EXPECT_EQ(slot_of(&wv2::ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind), 3u);
}

TEST(WebView2Layout, revision_19_has_its_published_identifier) {
  const GUID expected = {0x6921F954, 0x79B0, 0x437F, {0xA9, 0x97, 0xC8, 0x58, 0x11, 0x89, 0x7C, 0x68}};
  EXPECT_TRUE(IsEqualGUID(wv2::kIidCoreWebView2_19, expected));
}

}  // namespace
}  // namespace quorblend::shell
