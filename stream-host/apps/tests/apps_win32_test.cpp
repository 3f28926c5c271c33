// The app service's Windows side under the real system calls: our small child program started,
// supervised through its job, closed by WM_CLOSE and by terminate; lines run through the system's
// cmd.exe with their exit codes and limits; registry reads.

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/folders.hpp"
#include "platform/registry.hpp"
#include "stream_host/apps/app_service.hpp"
#include "stream_host/apps/game_library.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

std::string child() { return QB_APPS_TEST_CHILD; }

AppEntry child_entry(const std::string& args) {
  AppEntry e;
  e.id = 2;
  e.title = "Hijo";
  e.target = child();
  e.args = args;
  return e;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline catches a condition that came true during the final pause.
  return f();
}

TEST(AppsWin32, a_windowed_program_runs_in_its_job_and_closes_on_request) {
  HostAppService apps(nullptr);
  auto launched = apps.launch_app(child_entry("window"));
  ASSERT_TRUE(launched) << launched.error().detail;
  EXPECT_TRUE(apps.has_job(*launched));
  EXPECT_TRUE(apps.is_app_running(*launched));
  // The window shows up after the program started; then one close request ends it.
  ASSERT_TRUE(eventually([&] {
    // Filtering by process id keeps other windows on the desktop from satisfying the wait.
    return !list_visible_windows([&](std::uint32_t pid) { return pid == launched->process_id; }).empty();
  }));
  // The result is the number of windows asked to close; the child opens a single one.
  EXPECT_EQ(apps.close_app_windows(*launched), 1u);
  EXPECT_TRUE(eventually([&] { return !apps.is_app_running(*launched); }));
}

TEST(AppsWin32, a_program_that_ignores_close_is_terminated_with_its_job) {
  HostAppService apps(nullptr);
  auto launched = apps.launch_app(child_entry("stubborn"));
  ASSERT_TRUE(launched) << launched.error().detail;
  ASSERT_TRUE(eventually([&] {
    return !list_visible_windows([&](std::uint32_t pid) { return pid == launched->process_id; }).empty();
  }));
  EXPECT_EQ(apps.close_app_windows(*launched), 1u);
  // Gives the child time to handle WM_CLOSE. Without the pause the next check would also pass for
  // a program that was about to end.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(apps.is_app_running(*launched));
  apps.terminate_app(*launched);
  // Checked without polling, so the program must already count as ended when terminate_app
  // returns.
  EXPECT_FALSE(apps.is_app_running(*launched));
}

TEST(AppsWin32, a_launcher_that_exits_keeps_running_through_its_child_in_the_job) {
  HostAppService apps(nullptr);
  // The grandchild sleeps 30 s, far beyond the 1.5 s wait below, so it is still alive when the
  // launcher has gone.
  auto launched = apps.launch_app(child_entry("spawn 30000"));
  ASSERT_TRUE(launched) << launched.error().detail;
  ASSERT_TRUE(apps.has_job(*launched));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(apps.is_app_running(*launched));  // the launcher ended, its child did not
  apps.terminate_app(*launched);
  // Here the end is polled, unlike in the test above, so a short delay after the call is accepted.
  EXPECT_TRUE(eventually([&] { return !apps.is_app_running(*launched); }));
}

TEST(AppsWin32, a_missing_program_is_a_spawn_failure_with_the_system_text) {
  HostAppService apps(nullptr);
  AppEntry missing = child_entry("");
  missing.target = "C:\\no\\such\\program.exe";
  auto failed = apps.launch_app(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppsErrorKind::SpawnFailed);
  // Only checked for being present, because the system's wording depends on its language.
  EXPECT_FALSE(failed.error().detail.empty());
}

TEST(AppsWin32, lines_run_through_cmd_with_exit_codes_and_limits) {
  // "exit /b" is a command of the interpreter, not a program, so code 3 comes back only if cmd.exe
  // ran the line.
  const auto code = run_command_with_timeout("exit /b 3", 15);
  EXPECT_EQ(code.kind, CommandOutcome::Kind::Exited);
  EXPECT_EQ(code.code, 3);
  // The child sleeps 10 ms and exits with 5. The quotes keep a path with spaces in one piece.
  const auto quoted = run_command_with_timeout("\"" + child() + "\" sleep 10 5", 15);
  EXPECT_EQ(quoted.text(), "código 5");
  const auto start = std::chrono::steady_clock::now();
  // The child would sleep 20 s against a limit of 1 s, so finishing in under 10 s shows that the
  // wait was cut short.
  const auto cut = run_command_with_timeout("\"" + child() + "\" sleep 20000 0", 1);
  EXPECT_EQ(cut.kind, CommandOutcome::Kind::TimedOut);
  EXPECT_EQ(cut.text(), "no terminó en 1 s, se cortó");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(AppsWin32, registry_reads_text_dword_and_subkeys) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QuorblendAppsTest\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t text[] = L"  C:\\Juegos ";
  // sizeof counts the closing null as well, which REG_SZ data is expected to include.
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  const DWORD number = 10;
  RegSetValueExW(key, L"RunningAppID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(key);
  using platform::RegistryRoot;
  // Asks for "path" where "Path" was stored, since registry value names ignore case. The spaces
  // around the stored text are trimmed off.
  EXPECT_EQ(read_registry_text(RegistryRoot::CurrentUser, "Software\\QuorblendAppsTest\\Sub", "path"), "C:\\Juegos");
  EXPECT_EQ(platform::read_registry_dword(RegistryRoot::CurrentUser, "Software\\QuorblendAppsTest\\Sub", "RunningAppID"), 10u);
  // A DWORD value is not turned into text: the string read gives nothing.
  EXPECT_FALSE(platform::read_registry_string(RegistryRoot::CurrentUser, "Software\\QuorblendAppsTest\\Sub", "RunningAppID"));
  EXPECT_EQ(platform::list_registry_subkeys(RegistryRoot::CurrentUser, "Software\\QuorblendAppsTest"),
            std::vector<std::string>{"Sub"});
  // The EXPECT checks above do not stop the test, so this clean-up of the user's real registry
  // still runs when one of them fails.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QuorblendAppsTest");
}

}  // namespace
}  // namespace quorblend::host
