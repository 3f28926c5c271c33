// The real Windows calls of the display seam, on the PC the tests run on (under Wine: Wine's own
// displays). What a PC has differs, so these check what Windows promises of any PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/process.hpp"
#include "stream_host/pc/displays.hpp"

namespace quorblend::host {
namespace {

// These tests run the host's display queries against the real system and check that the answers
// agree with each other, since no particular monitor can be assumed. Devices, active targets and
// display entries are compared by rule, not by value. The mode test asks only for the size already
// in force, so the desktop is left alone. The last test needs no display: it checks how arguments
// are quoted.
TEST(DisplaysOnThisPc, devices_configuration_and_entries_agree) {
  const auto devices = enumerate_displays();
  ASSERT_LE(devices.size(), 64u);
  for (const DisplayDevice& d : devices) {
    EXPECT_FALSE(d.device_name.empty());
    EXPECT_FALSE(d.description.empty());
    if (d.attached) {
      EXPECT_GT(d.width, 0u) << d.device_name;
    }
  }
  // At most one, because a PC with nothing attached has no primary.
  EXPECT_LE(std::count_if(devices.begin(), devices.end(), [](const DisplayDevice& d) { return d.primary; }), 1);
  const auto config = query_display_config();
  std::printf("this PC: %zu display devices, %zu attached, %zu display paths\n", devices.size(),
              static_cast<std::size_t>(std::count_if(devices.begin(), devices.end(), [](const DisplayDevice& d) { return d.attached; })),
              config ? config->paths.size() : 0u);
  if (!config) {
    // Only the two texts of a failed query, with Windows' code.
    EXPECT_NE(config.error().find(": código "), std::string::npos) << config.error();
    return;
  }
  for (const ActiveTarget& t : list_active_targets()) {
    EXPECT_FALSE(t.gdi_name.empty());
    EXPECT_FALSE(t.device_path.empty());
  }
  for (const DisplayEntry& e : collect_display_entries()) {
    EXPECT_EQ(e.id.size(), 16u);
    EXPECT_TRUE(std::all_of(e.id.begin(), e.id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // Each entry must name a device from the first enumeration, so a display plugged in or removed
    // in between would fail this.
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const DisplayDevice& d) { return d.device_name == e.gdi_name; });
    EXPECT_NE(device, devices.end()) << e.gdi_name;
  }
}

TEST(DisplaysOnThisPc, asking_for_the_current_mode_changes_nothing) {
  for (const DisplayDevice& d : enumerate_displays()) {
    if (!d.attached || d.width == 0) continue;
    // A refresh rate of 0 asks for no particular rate, so matching width and height is enough for
    // AlreadyThere.
    EXPECT_TRUE(std::holds_alternative<mode_change::AlreadyThere>(change_display_mode(d.device_name, d.width, d.height, 0)))
        << d.device_name;
    const auto modes = list_display_modes(d.device_name);
    EXPECT_LE(modes.size(), 4096u);
    const auto placement = current_display_placement(d.device_name);
    ASSERT_TRUE(placement.has_value());
    EXPECT_EQ(placement->width, d.width);
  }
}

TEST(DisplaysOnThisPc, command_lines_split_back_the_way_they_were_given) {
  EXPECT_EQ(platform::windows_command_line({"C:\\Windows\\System32\\reg.exe", "add", "/d", "\"C:\\Program Files\\Q\\q.exe\" --restaurar-pantallas"}),
            "C:\\Windows\\System32\\reg.exe add /d \"\\\"C:\\Program Files\\Q\\q.exe\\\" --restaurar-pantallas\"");
  // The trailing backslash is doubled so that it does not escape the closing quote, and the empty
  // argument needs its quotes or it would vanish.
  EXPECT_EQ(platform::windows_command_line({"a b\\", ""}), "\"a b\\\\\" \"\"");
}

}  // namespace
}  // namespace quorblend::host
