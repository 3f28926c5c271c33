/*
 * Drives the NVIDIA power-mode profile step against a fake driver settings database and compares
 * the Spanish outcome line, the stored profiles and the recorded driver calls. The fake is one
 * shared state: the fixture resets it with the driver present before a test and absent after it,
 * and the table tests reset it again for each case. The table and undo tests go through run, which
 * turns a result or an error into one string. The last test calls the step itself, from two
 * threads at once, to show that the runs take turns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "nvidia/win32/nvapi_interface.hpp"
#include "stream_host/pc/nvidia_profile.hpp"
#include "stream_host/pc/sim/nvidia_drs.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
namespace s = sim;

constexpr const char* kProgram = "Quorblend.exe";

class NvidiaProfile : public ::testing::Test {
 protected:
  void SetUp() override { s::reset_fake_drs(true); }
  void TearDown() override { s::reset_fake_drs(false); }

  static std::string run(bool apply) {
    const auto out = nvidia_profile_apply_with(s::fake_nvapi_query(), kProgram, apply);
    return out ? describe_nvidia_outcome(*out, kProgram) : "error: " + out.error();
  }
  static std::vector<std::string> calls_and_clear() {
    std::vector<std::string> calls;
    // The list is emptied as it is read, so the next one holds only the calls of the run that
    // follows.
    s::with_fake_drs([&](s::FakeDrs& d) { calls = std::exchange(d.calls, {}); });
    return calls;
  }
};

TEST_F(NvidiaProfile, create_then_already_there_then_undo) {
  EXPECT_EQ(run(true), "NVIDIA, máximo rendimiento: perfil «Quorblend» creado (Quorblend.exe, preferir el máximo rendimiento)");
  // The order is part of the check: settings are loaded before the searches, both searches come
  // before a creation, and SaveSettings comes after the last change but before the session is
  // closed.
  EXPECT_EQ(calls_and_clear(), (std::vector<std::string>{"CreateSession", "LoadSettings", "FindProfileByName Quorblend",
                                                         "FindApplicationByName Quorblend.exe", "CreateProfile Quorblend",
                                                         "CreateApplication Quorblend.exe / Quorblend", "SetSetting",
                                                         "SaveSettings", "DestroySession"}));
  const auto saved = s::fake_drs().profiles;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].programs, std::vector<std::string>{"Quorblend.exe"});
  EXPECT_EQ(saved[0].settings.at(nvapi::kPowerManagementModeId).value, 1u);

  EXPECT_EQ(run(true), "NVIDIA, máximo rendimiento: el perfil «Quorblend» ya estaba");
  const auto second = calls_and_clear();
  EXPECT_EQ(std::count(second.begin(), second.end(), "SaveSettings"), 0) << "nothing to do saves nothing";

  EXPECT_EQ(run(false), "NVIDIA, máximo rendimiento apagado: perfil «Quorblend» deshecho");
  EXPECT_TRUE(s::fake_drs().profiles.empty());
  EXPECT_EQ(run(false), "NVIDIA, máximo rendimiento apagado: no hay perfil «Quorblend» que deshacer");
}

TEST_F(NvidiaProfile, what_the_database_already_holds) {
  struct Case {
    const char* what;
    std::vector<s::FakeDrsProfile> profiles;
    const char* line;
    std::uint32_t setting_after;  // in the profile holding the program; 0: unchanged/none
  };
  const std::uint32_t id = nvapi::kPowerManagementModeId;
  // In a setting's pair the second value says whether the profile sets the mode itself: {1, false}
  // has the right value but only inherits it, so it is still corrected. Letter case in the profile
  // name makes no difference. A program held by a profile of another name is left there.
  const Case cases[] = {
      {"the user changed the mode", {{"Quorblend", {kProgram}, {{id, {0, true}}}}},
       "NVIDIA, máximo rendimiento: el perfil «Quorblend» tenía otro valor; corregido", 1},
      {"the mode only inherited", {{"Quorblend", {kProgram}, {{id, {1, false}}}}},
       "NVIDIA, máximo rendimiento: el perfil «Quorblend» tenía otro valor; corregido", 1},
      {"the mode missing", {{"Quorblend", {kProgram}, {}}},
       "NVIDIA, máximo rendimiento: el perfil «Quorblend» tenía otro valor; corregido", 1},
      {"another letter case is ours", {{"QUORBLEND", {kProgram}, {{id, {1, true}}}}},
       "NVIDIA, máximo rendimiento: el perfil «Quorblend» ya estaba", 1},
      {"the user's own profile", {{"Mis juegos", {"x.exe", kProgram}, {{id, {0, true}}}}},
       "NVIDIA, máximo rendimiento: Quorblend.exe está en el perfil «Mis juegos» del usuario; no se toca", 0},
      {"our profile exists without the program", {{"Quorblend", {}, {}}},
       "NVIDIA, máximo rendimiento: perfil «Quorblend» creado (Quorblend.exe, preferir el máximo rendimiento)", 1},
  };
  for (const Case& c : cases) {
    s::reset_fake_drs(true);
    s::with_fake_drs([&](s::FakeDrs& d) { d.profiles = c.profiles; });
    EXPECT_EQ(run(true), c.line) << c.what;
    const auto after = s::fake_drs().profiles;
    // One profile must remain in each case: ours is reused even when it lacks the program, and no
    // second one is made beside the user's.
    ASSERT_EQ(after.size(), 1u) << c.what;
    const auto it = after[0].settings.find(id);
    EXPECT_EQ(it == after[0].settings.end() ? 0u : it->second.value, c.setting_after) << c.what;
    if (c.setting_after == 0) {
      // The comparison above also gives 0 for a missing setting. at() throws if the entry is gone,
      // so this line tells a kept 0 from a deleted setting.
      EXPECT_EQ(after[0].settings.at(id).value, 0u) << "the user's profile keeps its settings";
    }
  }
}

TEST_F(NvidiaProfile, failures_and_missing_functions) {
  struct Case {
    const char* what;
    std::function<void(s::FakeDrs&)> setup;
    const char* error;
  };
  // missing takes a function away from the fake driver by its id, and failures makes the named
  // call return that status. The later cases fail after the earlier steps have worked. When the
  // driver cannot supply error texts, the line falls back to the number alone: "código -3" instead
  // of "NVAPI_ERROR (-3)".
  const Case cases[] = {
      {"no sessions", [](s::FakeDrs& d) { d.missing.insert(0x0694D52E); }, "este controlador no tiene perfiles"},
      {"session refused", [](s::FakeDrs& d) { d.failures["CreateSession"] = -3; },
       "no se pudo abrir la base de perfiles: NVAPI_ERROR (-3)"},
      {"settings unreadable", [](s::FakeDrs& d) { d.failures["LoadSettings"] = -3; },
       "no se pudo leer la base de perfiles: NVAPI_ERROR (-3)"},
      {"no error messages either",
       [](s::FakeDrs& d) {
         d.failures["LoadSettings"] = -3;
         d.missing.insert(0x6C2D048C);
       },
       "no se pudo leer la base de perfiles: código -3"},
      {"profile search fails", [](s::FakeDrs& d) { d.failures["FindProfileByName"] = -5; },
       "no se pudo buscar el perfil «Quorblend»: NVAPI_ERROR (-5)"},
      {"cannot create profiles", [](s::FakeDrs& d) { d.missing.insert(0xCC176068); }, "este controlador no sabe crear perfiles"},
      {"creation fails", [](s::FakeDrs& d) { d.failures["CreateProfile"] = -5; },
       "no se pudo crear el perfil «Quorblend»: NVAPI_ERROR (-5)"},
      {"adding fails", [](s::FakeDrs& d) { d.failures["CreateApplication"] = -5; },
       "no se pudo añadir Quorblend.exe al perfil: NVAPI_ERROR (-5)"},
      {"setting fails", [](s::FakeDrs& d) { d.failures["SetSetting"] = -5; }, "no se pudo poner el ajuste: NVAPI_ERROR (-5)"},
      {"saving fails", [](s::FakeDrs& d) { d.failures["SaveSettings"] = -5; },
       "no se pudo guardar en la base de perfiles: NVAPI_ERROR (-5)"},
  };
  for (const Case& c : cases) {
    s::reset_fake_drs(true);
    s::with_fake_drs(c.setup);
    EXPECT_EQ(run(true), std::string("error: ") + c.error) << c.what;
    // In the later cases the session had already created a profile. It must not appear here,
    // because changes reach the stored profiles only through SaveSettings.
    EXPECT_TRUE(s::fake_drs().profiles.empty()) << c.what << ": nothing is saved after a failure";
    const auto calls = s::fake_drs().calls;
    // A refused CreateSession leaves no session to close. Its error is the only one in the table
    // with the word "abrir", which is how that case is left out.
    const bool opened = std::find(calls.begin(), calls.end(), "CreateSession") != calls.end() &&
                        std::string(c.error).find("abrir") == std::string::npos;
    if (opened) {
      EXPECT_EQ(calls.back(), "DestroySession") << c.what << ": the session is always closed";
    }
  }
}

#ifndef _WIN32
// The simulated PC's driver: absent, or the fake settings database.
TEST_F(NvidiaProfile, the_step_is_silent_without_a_driver_and_runs_never_overlap) {
  s::reset_fake_drs(false);
  EXPECT_EQ(nvidia_profile_apply(kProgram, true).error().rfind("no se pudo cargar nvapi64.dll: ", 0), 0u);
  run_nvidia_profile_step(true);
  EXPECT_TRUE(s::fake_drs().calls.empty());

  s::reset_fake_drs(true);
  // The slow creation stretches the time between the search and the save. If the two runs
  // overlapped, both would find no profile and both would create one.
  s::with_fake_drs([](s::FakeDrs& d) { d.create_profile_takes = 100ms; });
  std::thread first([] { run_nvidia_profile_step(true); });
  std::thread second([] { run_nvidia_profile_step(true); });
  first.join();
  second.join();
  const auto drs = s::fake_drs();
  // The list holds the calls of both runs, and an entry carries the profile name after the
  // function name, hence the match on the start.
  EXPECT_EQ(std::count_if(drs.calls.begin(), drs.calls.end(), [](const std::string& c) { return c.starts_with("CreateProfile"); }), 1);
  ASSERT_EQ(drs.profiles.size(), 1u);
  EXPECT_EQ(drs.profiles[0].programs.size(), 1u);
}
#endif

}  // namespace
}  // namespace quorblend::host
