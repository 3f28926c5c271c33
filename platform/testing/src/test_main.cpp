// Every test binary's main: the tests, then the end of the process in a known order.
//
// The tests have ended what they started when RUN_ALL_TESTS returns, but a library's own threads (an
// asynchronous runtime's workers, a pool's idle threads, a capture or media thread on its way out) may
// still run. Returning from main would run the exit handlers under them: libcrypto's frees its method
// stores while such a thread still fetches from them, and Windows then ends the threads wherever they
// are, lock held or not. So the output is flushed and the process ends at once, as the program's own
// quit does.
//
// Under Wine the exit code a Unix parent reads can be lost: Wine's server kills a process whose Unix
// side is still ending half a second after its last thread has, and the parent then sees SIGKILL where
// the test binary had returned its result. So when the Wine runner names a file in QB_EXIT_STATUS_FILE,
// the result is written there first, and the runner takes it from there when the process was killed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Taken out of the environment at once, so that a process the tests start never writes it.
std::string take_status_file() {
  const char* name = std::getenv("QB_EXIT_STATUS_FILE");
  std::string file = name != nullptr ? name : "";
#if defined(_WIN32)
  (void)_putenv_s("QB_EXIT_STATUS_FILE", "");
#else
  (void)unsetenv("QB_EXIT_STATUS_FILE");
#endif
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string status_file = take_status_file();
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check the sanitizer runs at exit, which ending the process skips; 23 is its own exit code.
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 23;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  if (!status_file.empty()) {
    if (std::FILE* f = std::fopen(status_file.c_str(), "w"); f != nullptr) {
      std::fprintf(f, "%d\n", result);
      std::fclose(f);
    }
  }
  std::_Exit(result);
}
