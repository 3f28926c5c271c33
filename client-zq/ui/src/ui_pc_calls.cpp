// The page's calls on the PC commands clients may run, and the PC's sound outputs, screens and
// graphics adapters for the host's choice lists.
#include <vector>

#include "stream_audio/endpoints.hpp"
#include "stream_capture/dxgi.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/pc_commands.hpp"
#include "ui_calls.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_query.hpp"

namespace quorblend::zq {
namespace {

// Used when the timeout parameter is absent, empty, not a decimal number or too large for 32 bits.
constexpr std::uint32_t kDefaultCommandTimeoutS = 15;

std::string flag(bool b) { return b ? "true" : "false"; }

// Picks the action by the start of the target, so the query may follow the path directly. It runs
// on the blocking pool, and the views inside call stay valid because the coroutine that owns the
// target text waits for the result.
std::string commands_call(UiCall call, host::HostShared& shared) {
  const std::string_view t = call.target;
  if (t.starts_with("/__host/commands/add")) {
    const std::string name = query_text(call.query, "name");
    const std::string cmd = query_text(call.query, "cmd");
    // A value of 0 is a readable number and is passed on as 0; only unreadable text gets the
    // default. "timeout=20" gives 20, "timeout=20x" gives 15.
    const std::uint32_t timeout =
        parse_u32_decimal(query_token(call.query, "timeout")).value_or(kDefaultCommandTimeoutS);
    const auto added = host::add_pc_command(shared.pc_commands, name, cmd, timeout);
    return added ? "{\"ok\":true,\"id\":" + json_quote(*added) + "}" : error_json(added.error());
  }
  if (t.starts_with("/__host/commands/remove")) {
    return ok_json(host::remove_pc_command(shared.pc_commands, query_text(call.query, "id")));
  }
  if (t.starts_with("/__host/commands/restore")) {
    host::ensure_builtin_commands(shared.pc_commands);
    return ok_json(true);
  }
  // A target that names none of the actions above gets the current list, and nothing is changed.
  return host::commands_json_for_ui(shared.pc_commands);
}

std::string audio_devices_json() {
  std::string out = "{\"devices\":[";
  bool first = true;
  for (const auto& d : audio::list_render_devices_for_ui()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + json_quote(d.id) + ",\"name\":" + json_quote(d.name) + ",\"default\":" + flag(d.is_default) +
           ",\"channels\":" + std::to_string(d.channels) + "}";
  }
  return out + "]}";
}

// Splits the screens into those in use, with their mode, and those switched off. Each list counts
// its own commas, because the two are filled in turns from one enumeration.
std::string displays_json() {
  std::string attached;
  std::string off;
  for (const auto& d : host::enumerate_displays()) {
    if (d.attached) {
      if (!attached.empty()) attached += ',';
      attached += "{\"device\":" + json_quote(d.device_name) + ",\"name\":" + json_quote(d.description) +
                  ",\"primary\":" + flag(d.primary) + ",\"width\":" + std::to_string(d.width) +
                  ",\"height\":" + std::to_string(d.height) + ",\"refresh\":" + std::to_string(d.refresh_hz) + "}";
    } else if (host::looks_like_virtual_display(d.description)) {
      // A detached screen is reported only when its description looks like a virtual display;
      // other detached entries are dropped.
      if (!off.empty()) off += ',';
      off += "{\"device\":" + json_quote(d.device_name) + ",\"name\":" + json_quote(d.description) + "}";
    }
  }
  return "{\"displays\":[" + attached + "],\"off\":[" + off + "]}";
}

// Adapters with the same name become one choice whose outputs are added up: two entries of one
// name with 2 and 1 outputs are listed once with 3. The order is that of first appearance.
std::string gpus_json() {
  struct Entry {
    std::string name;
    std::uint64_t outputs = 0;
  };
  std::vector<Entry> entries;
  // If the adapters cannot be listed, the page still gets valid JSON with an empty list.
  if (auto adapters = capture::list_gpu_adapters()) {
    for (const auto& a : *adapters) {
      if (a.software) continue;
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == a.name; });
      if (it == entries.end()) {
        entries.push_back({a.name, a.attached_outputs});
      } else {
        it->outputs += a.attached_outputs;
      }
    }
  }
  std::string out = "{\"gpus\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":" + json_quote(entries[i].name) + ",\"outputs\":" + std::to_string(entries[i].outputs) + "}";
  }
  return out + "]}";
}

}  // namespace

asio::awaitable<UiReply> pc_call(UiCall call) {
  // Every one of these waits on Windows or on a file write: the blocking pool runs it.
  switch (call.route) {
    case UiRoute::HostCommands: {
      const std::shared_ptr<RunningHost> handle = call.bus.host->running_host.current();
      if (!handle) co_return UiReply::json("{\"ok\":false,\"error\":\"host.error.bind\"}");
      // The job holds its own reference to the host's shared state, so a host that stops meanwhile
      // does not take the command list away from under it.
      auto run = [call, shared = handle->shared] { return commands_call(call, *shared); };
      co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(run)));
    }
    case UiRoute::HostAudioDevices:
      co_return UiReply::json(co_await on_blocking_pool(call.pool, [] { return audio_devices_json(); }));
    case UiRoute::HostDisplays:
      co_return UiReply::json(co_await on_blocking_pool(call.pool, [] { return displays_json(); }));
    case UiRoute::HostGpus:
      co_return UiReply::json(co_await on_blocking_pool(call.pool, [] { return gpus_json(); }));
    // Reached only if the router sends a route here that has no case above.
    default:
      co_return UiReply::json(ok_json(false));
  }
}

}  // namespace quorblend::zq
