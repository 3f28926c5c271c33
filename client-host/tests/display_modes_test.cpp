/*
 * Tests how command-line arguments select a display mode, and what the NVIDIA undo reports. The
 * first part is a table of argument lists run through display_mode_from_args. The second drives
 * nvidia_undo_report against a simulated driver or, on Windows, against a PC without one; the
 * simulated driver is shared state, so its test resets it at both ends.
 */
#include <gtest/gtest.h>

#include "client_host/display_modes.hpp"
#include "stream_host/pc/nvidia_profile.hpp"
#ifndef _WIN32
#include "stream_host/pc/sim/nvidia_drs.hpp"
#endif

namespace quorblend::shell {
namespace {

TEST(DisplayModes, which_mode_the_arguments_ask_for) {
  using Args = std::vector<std::string>;
  // The number after "--guardian" must fit 32 bits: 4294967295 is accepted and 4294967296 is not.
  // A leading plus is allowed; a minus or a space is refused, and the search then goes on to the
  // other modes.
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
    // The first argument labels a failure; an empty list has none, so it is checked before
    // indexing.
    EXPECT_EQ(display_mode_from_args(args), expected) << (args.empty() ? "" : args[0]);
  }
}

#ifndef _WIN32
// The simulated PC's driver settings: absent, then with the program's profile applied by the host.
TEST(DisplayModes, nvidia_undo_takes_the_profile_out_and_says_so) {
  host::sim::reset_fake_drs(false);
  // rfind from position 0 tests for a prefix, as the reason that follows depends on the loader.
  EXPECT_EQ(nvidia_undo_report().rfind("NVIDIA: no se pudo cargar nvapi64.dll: ", 0), 0u) << nvidia_undo_report();

  host::sim::reset_fake_drs(true);
  const std::string program = host::nvidia_program_name();
  ASSERT_TRUE(host::nvidia_profile_apply(program, true));
  ASSERT_EQ(host::sim::fake_drs().profiles.size(), 1u);
  EXPECT_EQ(nvidia_undo_report(), "NVIDIA, máximo rendimiento apagado: perfil «Quorblend» deshecho");
  EXPECT_TRUE(host::sim::fake_drs().profiles.empty());
  // A second undo finds nothing and says so, which shows that repeating it does no harm.
  EXPECT_EQ(nvidia_undo_report(), "NVIDIA, máximo rendimiento apagado: no hay perfil «Quorblend» que deshacer");

  // A driver call that fails is reported, not taken for success.
  ASSERT_TRUE(host::nvidia_profile_apply(program, true));
  host::sim::with_fake_drs([](host::sim::FakeDrs& d) { d.failures["LoadSettings"] = -3; });
  EXPECT_EQ(nvidia_undo_report().rfind("NVIDIA: no se pudo leer la base de perfiles: ", 0), 0u) << nvidia_undo_report();
  // The failed load must leave the profile in place, so that a later undo can still find it.
  EXPECT_EQ(host::sim::fake_drs().profiles.size(), 1u);
  host::sim::reset_fake_drs(false);
}
#else
// Without an NVIDIA driver (Wine has none): the loader's reason, after "NVIDIA: ".
TEST(DisplayModes, nvidia_undo_without_a_driver_gives_the_reason) {
  // With a real driver the report would act on this PC's own profiles, so the test is skipped
  // there.
  const auto driver = host::load_nvapi();
  if (driver) GTEST_SKIP() << "this PC has an NVIDIA driver";
  EXPECT_EQ(nvidia_undo_report(), "NVIDIA: " + driver.error());
}
#endif

}  // namespace
}  // namespace quorblend::shell
