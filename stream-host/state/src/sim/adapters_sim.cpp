/*
 * Stands in for the system's network adapter query with a list set by the caller. The functions in
 * sim prepare the list, script the results of coming calls and read back which calls were made;
 * call_adapter_list then answers like the system, including its refusal when the buffer is too
 * small. All of this is one state for the whole process behind one mutex, so reset_adapters is
 * needed between independent uses.
 */
#include <deque>
#include <mutex>

#include "../adapter_call.hpp"
#include "stream_host/state/sim/adapters.hpp"

namespace quorblend::host {
namespace {

struct SimAdapters {
  std::mutex mutex;
  AdapterList adapters;
  std::deque<std::optional<std::uint32_t>> script;
  std::vector<sim::AdapterCallRecord> calls;
};

// Created on first use, which C++ makes thread-safe, so it does not depend on the start-up order
// of other globals. Callers must lock its mutex before touching the rest.
SimAdapters& state() {
  static SimAdapters s;
  return s;
}

bool wanted(AddressFamily family, const IpAddress& ip) {
  switch (family) {
    case AddressFamily::Unspecified: return true;
    case AddressFamily::IPv4: return ip.is_v4();
    case AddressFamily::IPv6: return ip.is_v6();
  }
  return false;
}

// An adapter left without addresses stays in the list and still counts towards the size.
AdapterList for_family(const AdapterList& all, AddressFamily family) {
  AdapterList out;
  for (const NetworkAdapter& a : all) {
    NetworkAdapter copy = a;
    std::erase_if(copy.unicast, [&](const UnicastAddress& u) { return !wanted(family, u.address); });
    out.push_back(std::move(copy));
  }
  return out;
}

// Roughly what the system's records take: one adapter record and one record per address.
std::uint32_t size_of(const AdapterList& list) {
  std::uint32_t size = 0;
  // An adapter with two addresses takes 448 + 128 = 576 bytes.
  for (const NetworkAdapter& a : list) size += 448 + 64 * static_cast<std::uint32_t>(a.unicast.size());
  return size;
}

}  // namespace

namespace sim {

void set_adapters(AdapterList adapters) {
  std::lock_guard lock(state().mutex);
  state().adapters = std::move(adapters);
}

void script_adapter_results(std::vector<std::optional<std::uint32_t>> results) {
  std::lock_guard lock(state().mutex);
  // Replaces whatever was left of an earlier script. Each call uses up one entry, and an empty
  // entry lets its call take the normal path.
  state().script.assign(results.begin(), results.end());
}

std::vector<AdapterCallRecord> adapter_calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

std::uint32_t adapter_list_size(AddressFamily family) {
  std::lock_guard lock(state().mutex);
  return size_of(for_family(state().adapters, family));
}

void reset_adapters() {
  std::lock_guard lock(state().mutex);
  state().adapters.clear();
  state().script.clear();
  state().calls.clear();
}

}  // namespace sim

namespace detail {

AdapterCallResult call_adapter_list(AddressFamily family, std::size_t buffer_bytes, std::uint32_t size_passed) {
  std::lock_guard lock(state().mutex);
  auto& s = state();
  // Recorded before any result is chosen, so refused and scripted calls appear too.
  s.calls.push_back({family, buffer_bytes, size_passed});
  AdapterList list = for_family(s.adapters, family);
  const std::uint32_t needed = size_of(list);
  std::optional<std::uint32_t> scripted;
  if (!s.script.empty()) {
    scripted = s.script.front();
    s.script.pop_front();
  }
  AdapterCallResult r;
  // The needed size is reported on every outcome, so a caller that was refused can retry with
  // enough room.
  r.reported_size = needed;
  if (scripted) {
    r.code = *scripted;
    // A scripted success skips the size check, but without a buffer it hands over no adapters.
    if (r.code == kAdapterListSuccess && buffer_bytes > 0) r.adapters = std::move(list);
    return r;
  }
  // Like the system: the size argument, not the buffer, says how much room there is.
  if (buffer_bytes == 0 || size_passed < needed) {
    r.code = kAdapterListBufferOverflow;
    return r;
  }
  r.code = kAdapterListSuccess;
  r.adapters = std::move(list);
  return r;
}

}  // namespace detail
}  // namespace quorblend::host
