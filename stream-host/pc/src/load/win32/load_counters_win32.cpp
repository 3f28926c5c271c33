/*
 * Reads GPU counters through PDH, and process times, memory use and image paths through Win32
 * calls. Opening adds one wildcard counter per kind to a single query, which the returned object
 * then owns. A collect() takes a snapshot for the whole query, and read_counter_array formats one
 * kind from it, so kinds read after the same collection belong together.
 */
#include <windows.h>
// pdh.h and psapi.h after windows.h
#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>

#include <vector>

#include "platform/text.hpp"
#include "stream_host/pc/load_monitor.hpp"

namespace quorblend::host {
namespace {

// Handles are stored and looked up by enum value, not by position here, so those values must stay
// below the length of this list.
constexpr LoadCounterKind kKinds[] = {LoadCounterKind::Gpu3d, LoadCounterKind::VideoEncode, LoadCounterKind::ProcessMemory,
                                      LoadCounterKind::AdapterMemory};

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h) ::CloseHandle(h);
  }
};

// Joins the halves into one count of 100 ns units. The high half is widened first, since shifting
// a 32-bit value by 32 is undefined.
std::uint64_t ticks(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

class PdhLoadCounters final : public LoadCounters {
 public:
  PdhLoadCounters(PDH_HQUERY query, std::vector<PDH_HCOUNTER> counters) : query_(query), counters_(std::move(counters)) {}
  // Closing the query also closes its counters, so they need no release of their own. Copying is
  // deleted because a second owner would close the query again.
  ~PdhLoadCounters() override { ::PdhCloseQuery(query_); }
  PdhLoadCounters(const PdhLoadCounters&) = delete;
  PdhLoadCounters& operator=(const PdhLoadCounters&) = delete;

  bool collect() override { return ::PdhCollectQueryData(query_) == ERROR_SUCCESS; }

  std::vector<CounterInstance> read_counter_array(LoadCounterKind kind) override {
    PDH_HCOUNTER counter = counters_[static_cast<std::size_t>(kind)];
    DWORD size = 0;
    DWORD count = 0;
    // The first call passes no buffer and only asks for the size; PDH_MORE_DATA is its expected
    // answer. Anything else yields an empty list, which read_load adds up as zero.
    if (::PdhGetFormattedCounterArrayW(counter, PDH_FMT_DOUBLE, &size, &count, nullptr) !=
            static_cast<PDH_STATUS>(PDH_MORE_DATA) ||
        size == 0) {
      return {};
    }
    // The names follow the items in the same buffer; whole items keep the array aligned.
    constexpr DWORD item = sizeof(PDH_FMT_COUNTERVALUE_ITEM_W);
    // Rounded up to whole items: 100 bytes with 24-byte items take 5 items, or 120 bytes.
    std::vector<PDH_FMT_COUNTERVALUE_ITEM_W> buffer((size + item - 1) / item);
    size = static_cast<DWORD>(buffer.size() * item);
    if (::PdhGetFormattedCounterArrayW(counter, PDH_FMT_DOUBLE, &size, &count, buffer.data()) != ERROR_SUCCESS) return {};
    std::vector<CounterInstance> out;
    // count is the number of real items; the buffer is longer because its tail holds the names.
    for (DWORD i = 0; i < count && i < buffer.size(); ++i) {
      // A single instance can lack valid data, such as one seen in just one collection so far; the
      // others are still used.
      if (buffer[i].FmtValue.CStatus != PDH_CSTATUS_VALID_DATA) continue;
      std::string name;
      // An unreadable name stays empty and the value is kept: per-process sums skip it, while the
      // adapter total still counts it.
      if (buffer[i].szName) {
        if (auto utf8 = platform::from_wide_nul(buffer[i].szName)) name = std::move(*utf8);
      }
      out.push_back({std::move(name), buffer[i].FmtValue.doubleValue});
    }
    return out;
  }

 private:
  PDH_HQUERY query_;
  std::vector<PDH_HCOUNTER> counters_;
};

}  // namespace

// All or nothing: if one counter cannot be added, the result is null and the monitor logs that and
// ends.
std::unique_ptr<LoadCounters> open_load_counters() {
  PDH_HQUERY query = nullptr;
  if (::PdhOpenQueryW(nullptr, 0, &query) != ERROR_SUCCESS) return nullptr;
  std::vector<PDH_HCOUNTER> counters(std::size(kKinds), nullptr);
  bool all = true;
  for (LoadCounterKind kind : kKinds) {
    const platform::WideString path = platform::to_wide_nul(load_counter_path(kind));
    // The English variant accepts the paths of load_counter_path whatever the language of Windows.
    if (::PdhAddEnglishCounterW(query, path.c_str(), 0, &counters[static_cast<std::size_t>(kind)]) != ERROR_SUCCESS) {
      all = false;
    }
  }
  // No object owns the query yet, so it has to be closed by hand.
  if (!all) {
    ::PdhCloseQuery(query);
    return nullptr;
  }
  return std::make_unique<PdhLoadCounters>(query, std::move(counters));
}

// Missing CPU times void the whole reading, while a failed memory call only leaves its field at
// the default.
std::optional<ProcessTimesReading> read_process_times() {
  FILETIME created, exited, kernel, user, idle, sys_kernel, sys_user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  if (!::GetSystemTimes(&idle, &sys_kernel, &sys_user)) return std::nullopt;
  ProcessTimesReading r;
  r.process_time = ticks(kernel) + ticks(user);
  r.system_idle = ticks(idle);
  r.system_kernel = ticks(sys_kernel);
  r.system_user = ticks(sys_user);
  PROCESS_MEMORY_COUNTERS memory{};
  // The API requires the structure size to be filled in before the call, as for dwLength below.
  memory.cb = sizeof memory;
  if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory)) {
    r.working_set_mib = static_cast<double>(memory.WorkingSetSize) / (1024.0 * 1024.0);
  }
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status)) r.free_physical_mib = static_cast<double>(status.ullAvailPhys) / (1024.0 * 1024.0);
  return r;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  // The limited right is enough for the image name and is granted for more processes than full
  // query access.
  HandleCloser process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.h) return std::nullopt;
  wchar_t buffer[520];
  // In characters, terminator included. On success the call replaces it with the length without
  // the terminator, which bounds the view below. A path that does not fit fails, and process_name
  // then shows the id.
  DWORD size = static_cast<DWORD>(std::size(buffer));
  if (!::QueryFullProcessImageNameW(process.h, 0, buffer, &size)) return std::nullopt;
  return platform::from_wide_lossy(platform::WideStringView(buffer, size));
}

}  // namespace quorblend::host
