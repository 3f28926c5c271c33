// A stand-in for usbip.exe: records each call's arguments and prints what the test scripted for that
// command. QB_FAKE_USBIP_DIR names the folder: calls.txt gets one line per call (arguments joined by
// "|"); <command>.out, <command>.err, <command>.code and <command>.sleep (milliseconds) script the
// answer to "port", "attach" and "detach". <command>.pid gets the process's own id.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#define fake_usbip_pid _getpid
#else
#include <unistd.h>
#define fake_usbip_pid getpid
#endif

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("QB_FAKE_USBIP_DIR");
  if (!dir) return 99;
  std::string command = "other", line;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "port" || a == "attach" || a == "detach") command = a;
    line += (i > 1 ? "|" : "") + a;
  }
  {
    std::ofstream calls(std::string(dir) + "/calls.txt", std::ios::app);
    calls << line << "\n";
  }
  const std::string base = std::string(dir) + "/" + command;
  std::ofstream(base + ".pid") << fake_usbip_pid();
  const std::string sleep = slurp(base + ".sleep");
  if (!sleep.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep.c_str())));
  std::cout << slurp(base + ".out") << std::flush;
  std::cerr << slurp(base + ".err") << std::flush;
  const std::string code = slurp(base + ".code");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
