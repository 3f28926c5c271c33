#include <gtest/gtest.h>

#include "client_host/display_modes.hpp"

namespace quorblend::shell {
namespace {

TEST(DisplayModes, which_mode_the_arguments_ask_for) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::optional<DisplayMode>> cases[] = {
      {{}, std::nullopt},
      {{"--minimized"}, std::nullopt},
      {{"--guardian", "4242"}, GuardianMode{4242}},
      {{"--guardian", "+7"}, GuardianMode{7}},
      {{"--guardian", "4294967295"}, GuardianMode{4294967295u}},
      {{"--guardian", "4294967296"}, std::nullopt},
      {{"--guardian", "-1"}, std::nullopt},
      {{"--guardian", " 12"}, std::nullopt},
      {{"--guardian"}, std::nullopt},
      {{"--tray", "--restaurar-pantallas"}, RestoreDisplaysMode{}},
      {{"--guardian", "x", "--restaurar-pantallas"}, RestoreDisplaysMode{}},
      {{"--instalar-pantalla-virtual"}, InstallVirtualDisplayMode{}},
      {{"--quitar-pantalla-virtual"}, RemoveVirtualDisplayMode{}},
      // Only the fixed order counts, never the position.
      {{"--nvidia-undo", "--restaurar-pantallas"}, RestoreDisplaysMode{}},
      {{"--guardian", "42", "--restaurar-pantallas"}, RestoreDisplaysMode{}},
      {{"--nvidia-undo", "--guardian", "42"}, GuardianMode{42}},
      {{"--quitar-pantalla-virtual", "--instalar-pantalla-virtual"}, InstallVirtualDisplayMode{}},
      {{"--quitar-pantalla-virtual", "--nvidia-undo"}, NvidiaUndoMode{}},
      // Only the first "--guardian" counts.
      {{"--guardian", "abc", "--guardian", "7"}, std::nullopt},
      {{"--guardian", "+", "--nvidia-undo"}, NvidiaUndoMode{}},
      {{"--guardian", "--guardian", "7"}, std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(display_mode_from_args(args), expected) << (args.empty() ? "" : args[0]);
  }
}

}  // namespace
}  // namespace quorblend::shell
