// Every test binary's main: the tests, then the end of the process in a known order.
//
// The tests have ended what they started when RUN_ALL_TESTS returns, but a library's own threads (an
// asynchronous runtime's workers, a pool's idle threads, a capture or media thread on its way out) may
// still run. Returning from main would run the exit handlers under them: libcrypto's frees its method
// stores while such a thread still fetches from them, and Windows then ends the threads wherever they
// are, lock held or not. So the output is flushed and the process ends at once, as the program's own
// quit does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check the sanitizer runs at exit, which ending the process skips; 23 is its own exit code.
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 23;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
