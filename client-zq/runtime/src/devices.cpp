// The owner's choices about the phone link and the lists the page shows for them: the chosen phone
// (aparato-elegido.txt), the selected pad, the names of the phones met (aparatos.ini), the pads the
// connected phone offers, and the phone that waits for the owner's approval.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "platform/files.hpp"
#include "zq/core/config.hpp"
#include "zq/link/key_store.hpp"
#include "zq/core/log.hpp"
#include "runtime_internal.hpp"
#include "zq/core/text.hpp"
#include "zq/core/ui_settings.hpp"

namespace quorblend::zq {
namespace {

// Holds the owner's choices and the page's lists in guarded slots that live as long as the
// process, with the chosen phone and the known names also written beside config.ini. A choice
// changes the slot and the file first and then moves a wake counter, on which waiting coroutines
// compare and react. The page's JSON is put together from these slots, the user config and the
// link flag. A phone waiting for approval is stored by the connect step, matched and pinned by
// approve_phone, and then cleared.
struct KnownDevicesState {
  bool loaded = false;
  std::map<std::string, std::string> devices;
};

// A local static is built on first use and its construction is thread-safe, so no start-up order
// matters. The slots below follow the same pattern.
platform::Guarded<KnownDevicesState>& known_devices() {
  static platform::Guarded<KnownDevicesState> slot;
  return slot;
}

platform::Guarded<SelectedPad>& selected_pad_slot() {
  static platform::Guarded<SelectedPad> slot;
  return slot;
}

platform::Guarded<std::vector<OfferedDevice>>& offered_slot() {
  static platform::Guarded<std::vector<OfferedDevice>> slot;
  return slot;
}

platform::Guarded<std::optional<PendingPhone>>& pending_slot() {
  static platform::Guarded<std::optional<PendingPhone>> slot;
  return slot;
}

std::optional<std::filesystem::path> file_in_runtime_dir(std::string_view name) {
  auto dir = runtime_files_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

// Call it only from inside known_devices().with, since it changes the state without a lock of its
// own.
void load_known_if_needed(KnownDevicesState& state) {
  if (state.loaded) return;
  // Set before the read, so a missing or unreadable file counts as an empty list and is not tried
  // again at each lookup.
  state.loaded = true;
  if (auto path = file_in_runtime_dir(kKnownDevicesFileName)) {
    if (auto text = platform::read_file(*path)) state.devices = parse_known_devices(*text);
  }
}

// Explicit ASCII ranges keep the answer independent of the locale. IPv4 literals pass through here
// as well.
bool is_dns_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Checks the characters only, not the structure of the address. The dot allows an embedded IPv4
// part and the percent sign a zone.
bool is_ipv6_literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' ||
         c == '%';
}

}  // namespace

// ---- signals -----------------------------------------------------------------------------------------

asio::awaitable<std::uint32_t> wait_wake_change(LinkWake& wake, std::uint32_t seen) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // One buffered place is enough: a signal sent while nobody receives is kept, and further ones
  // may be dropped because the loop reads the counter again. The channel is the concurrent kind
  // because a notification may come from another thread.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  // The callback shares ownership of the channel, so a late notification cannot reach a destroyed
  // one. The subscription must stay in scope for the whole wait.
  auto subscription = wake.subscribe([channel] { channel->try_send(boost::system::error_code{}); });
  for (;;) {
    // The counter decides, not the signal. With seen at 5 and a move to 6 before the subscription,
    // the first pass returns 6 without waiting; a signal that leaves the counter at 5 just loops.
    const std::uint32_t now = wake.current();
    if (now != seen) co_return now;
    auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled or closed wait is thrown, so the caller does not take it for a change.
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> wait_device_change(std::uint32_t seen) { (void)co_await wait_wake_change(link_wake(), seen); }

std::atomic<bool>& phone_linked() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& backing_off() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& link_encrypted() {
  static std::atomic<bool> flag{false};
  return flag;
}

// ---- addresses and files -----------------------------------------------------------------------------

std::optional<std::string> validate_phone_address(std::string_view address) {
  const std::string_view text = trim(address);
  // A colon at position 0 would mean an empty host, which is refused here so that host.front()
  // below is valid.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Port 0 cannot be connected to, so it is refused here although split_server_address accepts it.
  if (value == 0 || value > 65535) return std::nullopt;
  if (host.front() == '[') {
    // Four characters are the two brackets and at least two inside, the length of the shortest
    // IPv6 literal, "::".
    if (host.size() < 4 || host.back() != ']') return std::nullopt;
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!is_ipv6_literal_char(c)) return std::nullopt;
    }
    return std::string(text);
  }
  // 253 is the longest DNS name in text form. An IPv6 literal without brackets fails in the loop
  // below, because a colon is not a DNS character; otherwise its last group could be taken for the
  // port.
  if (host.size() > 253 || host.front() == '.' || host.front() == '-') return std::nullopt;
  for (const char c : host) {
    if (!is_dns_char(c)) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::filesystem::path> runtime_files_dir() {
  auto config = user_config_path();
  if (!config) return std::nullopt;
  return config->parent_path();
}

void write_chosen_device(const DeviceChoice& choice) {
  auto path = file_in_runtime_dir(kChosenDeviceFileName);
  if (!path) return;
  // The word "off" has no colon, so it cannot be confused with a valid phone address.
  const std::string text = choice.kind == DeviceChoice::Kind::Off ? std::string("off") : choice.address;
  (void)platform::replace_file(*path, text);
}

// ---- known devices -----------------------------------------------------------------------------------

std::map<std::string, std::string> parse_known_devices(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Accepts files saved with Windows line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first equals sign, so "phone:5000=a=b" gives the name "a=b". Lines without one
    // are skipped, and a repeated address keeps its last name.
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      const std::string_view key = trim(line.substr(0, eq));
      const std::string_view value = trim(line.substr(eq + 1));
      if (!key.empty() && !value.empty()) out[std::string(key)] = std::string(value);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// Nothing is escaped, so names and addresses must come without line breaks and addresses without
// an equals sign; merge_known_device sees to that. The map's order makes equal contents give equal
// files.
std::string render_known_devices(const std::map<std::string, std::string>& devices) {
  std::string out;
  for (const auto& [address, name] : devices) out += address + "=" + name + "\n";
  return out;
}

void forget_known_devices_for_test() {
  known_devices().with([](KnownDevicesState& s) { s = {}; });
}

// The address must match the stored key exactly. The outer optional comes from the guard and the
// inner one from the search; both empty cases end as nothing.
std::optional<std::string> lookup_device_name(std::string_view address) {
  auto name = known_devices().with([&](KnownDevicesState& s) -> std::optional<std::string> {
    load_known_if_needed(s);
    auto it = s.devices.find(std::string(address));
    if (it == s.devices.end()) return std::nullopt;
    return it->second;
  });
  return name ? *name : std::nullopt;
}

// The name is filed under the current server address, so call it while that is still the phone the
// name came from.
void merge_known_device(std::string_view raw_name) {
  std::string name(trim(raw_name));
  for (char& c : name) {
    // These characters would break the line format: "Sala=1" is stored as "Sala 1".
    if (c == '\n' || c == '\r' || c == '=') c = ' ';
  }
  const std::string key = current_server_address();
  // The key becomes a line of aparatos.ini: only an address that passes the page's rule is written.
  if (name.empty() || key.empty() || !validate_phone_address(key)) return;
  known_devices().with([&](KnownDevicesState& s) {
    load_known_if_needed(s);
    auto it = s.devices.find(key);
    // Phones repeat their name when they link, so an unchanged one does not rewrite the file.
    if (it != s.devices.end() && it->second == name) return;
    s.devices[key] = name;
    // The whole map is written while the guard is held, so two merges cannot leave an older list
    // on disk.
    if (auto path = file_in_runtime_dir(kKnownDevicesFileName)) {
      (void)platform::replace_file(*path, render_known_devices(s.devices));
    }
  });
}

// ---- choices -----------------------------------------------------------------------------------------

bool choose_device(std::string_view raw) {
  auto valid = validate_phone_address(raw);
  if (!valid) {
    // Blank input is refused too, but without a log line.
    if (!trim(raw).empty()) log_message("puente: dirección de aparato no válida; no se guarda");
    return false;
  }
  const std::string address = *valid;
  DeviceChoice previous;
  {
    // The old choice is read and replaced under one lock, so previous is exactly what this call
    // replaced. It is needed below to tell whether the link was switched off.
    auto guard = chosen_device_slot().slot().lock();
    if (!guard.poisoned()) {
      previous = *guard;
      *guard = DeviceChoice::device(address);
    }
  }
  write_chosen_device(DeviceChoice::device(address));
  // The owner's own pick ends any fallback: later sessions are the owner's choice again.
  fallback_return_slot().replace(std::nullopt);
  (void)update_user_config([&](UserConfig& config) {
    // The address becomes the configured server in any case, but enters the list only when it is
    // missing, so picking a listed phone again adds no second entry.
    config.server = address;
    if (!server_list_contains(config.servers, address)) remember_server(config, address);
    return true;
  });
  if (auto name = lookup_device_name(address)) {
    log_message("puente: elegido por ti " + *name + " (" + address + "); los demás aparatos no se lo quitan");
  } else {
    log_message("puente: elegido por ti " + address + "; los demás aparatos no se lo quitan");
  }
  // Must be read before set_server_address, after which the two are equal.
  const bool differed = current_server_address() != address;
  set_server_address(address);
  // Picking the phone that is already linked leaves its session alone. A new address, a link that
  // was switched off or no link at all wakes the runtime to connect now. The choice signal below
  // goes out either way.
  if (differed || previous.kind == DeviceChoice::Kind::Off || !phone_linked().load()) {
    link_wake().notify_change();
    raise_knock();
  }
  choice_signal().notify_change();
  return true;
}

void disconnect_by_user() {
  // Cleared first, so the return timer has no address to go back to after the owner has
  // disconnected.
  fallback_return_slot().replace(std::nullopt);
  // Only the choice changes. The server address stays, so the page can still list the phone.
  chosen_device_slot().store(DeviceChoice::off());
  write_chosen_device(DeviceChoice::off());
  log_message("puente: desconectado por ti de " + current_server_address() +
              "; no se conecta con nadie hasta que elijas un aparato");
  link_wake().notify_change();
  raise_knock();
}

void select_pad_device(std::uint16_t vendor_id, std::uint16_t product_id) {
  bool changed = false;
  // The comparison and the change share one guard, while the wake waits until it is released, so
  // subscribers do not run under it. Choosing the same pad again wakes nobody.
  selected_pad_slot().with([&](SelectedPad& pad) {
    if (pad.vendor_id == vendor_id && pad.product_id == product_id) return;
    pad = {vendor_id, product_id};
    changed = true;
  });
  if (changed) link_wake().notify_change();
}

// Falls back to the default ids when the slot cannot be read.
SelectedPad current_selected_pad() { return selected_pad_slot().copy().value_or(SelectedPad{}); }

std::string devices_json() {
  const UserConfig config = load_user_config();
  const std::string current = current_server_address();
  const bool linked = phone_linked().load();
  const DeviceChoice choice = current_device_choice();
  std::vector<std::string> list;
  for (const auto& entry : config.servers) {
    std::string_view t = trim(entry);
    if (!t.empty()) list.emplace_back(t);
  }
  // The address in use may be missing from the config; it goes first so the page can still show
  // it.
  if (!current.empty() && !server_list_contains(list, current)) list.insert(list.begin(), current);
  const bool off = choice.kind == DeviceChoice::Kind::Off;
  // A phone link was set up once the owner gave an address of their own or a phone linked and told its
  // name; the built-in address alone is nobody's phone yet.
  bool set_up = false;
  std::string items;
  for (const auto& address : list) {
    const std::optional<std::string> name = lookup_device_name(address);
    set_up = set_up || address != kDefaultServer || name.has_value();
    // While the link is off no entry is current, and so none is shown as linked, even if the flag
    // has not dropped yet.
    const bool is_current = address == current && !off;
    if (!items.empty()) items += ",";
    items += "{\"addr\":" + json_quote(address) + ",\"name\":" + json_quote(name.value_or("")) +
             ",\"current\":" + (is_current ? "true" : "false") + ",\"linked\":" +
             (is_current && linked ? "true" : "false") + "}";
  }
  return std::string("{\"off\":") + (off ? "true" : "false") +
         ",\"pinned\":" + (choice.kind == DeviceChoice::Kind::Address ? "true" : "false") +
         ",\"setup\":" + (set_up ? "true" : "false") + ",\"items\":[" + items + "]}";
}

// Merges one pad into the list and sends the whole list to the page. The selection is read before
// the list's guard is taken, so the two guards are not nested.
void devices_event(UiBus& bus, const link::PadRecord& record) {
  const SelectedPad selected = current_selected_pad();
  auto body = offered_slot().with([&](std::vector<OfferedDevice>& list) {
    OfferedDevice entry{record.pad_name.empty() ? std::string("Dispositivo") : record.pad_name, record.meta_text,
                        record.vendor_id, record.product_id, record.in_use};
    bool found = false;
    for (auto& e : list) {
      // Vendor and product ids identify an entry, so a new record of the same pad replaces the old
      // one in place and keeps its position. Two pads with the same ids share one entry.
      if (e.vendor_id == entry.vendor_id && e.product_id == entry.product_id) {
        e = entry;
        found = true;
        break;
      }
    }
    if (!found) list.push_back(entry);
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      if (i) out += ",";
      const bool current = e.vendor_id == selected.vendor_id && e.product_id == selected.product_id;
      out += "{\"name\":" + json_quote(e.name) + ",\"meta\":" +
             json_quote(e.detail + " · " + usb_id_text(e.vendor_id) + ":" + usb_id_text(e.product_id)) + ",\"vid\":\"" +
             usb_id_text(e.vendor_id) + "\",\"pid\":\"" + usb_id_text(e.product_id) + "\",\"inUse\":" + (e.in_use ? "true" : "false") +
             ",\"current\":" + (current ? "true" : "false") + "}";
    }
    return out + "]";
  });
  // Published after the guard is released; if the list could not be reached there is no body and
  // no event.
  if (body) publish_devices_event(bus, std::move(*body));
}

// Empties the list without an event, so the page is not told from here.
void clear_offered_devices() {
  offered_slot().with([](std::vector<OfferedDevice>& list) { list.clear(); });
}

std::vector<OfferedDevice> offered_devices() { return offered_slot().copy().value_or(std::vector<OfferedDevice>{}); }

// ---- approval ----------------------------------------------------------------------------------------

std::optional<PendingPhone> pending_phone() {
  auto copy = pending_slot().copy();
  return copy ? *copy : std::nullopt;
}

std::string pending_phone_json(const PendingPhone& p) {
  // The id and the address are quoted because their text comes from outside and could otherwise
  // break the JSON.
  return "{\"needed\":true,\"id\":" + json_quote(p.server_id) + ",\"addr\":" + json_quote(p.address) +
         ",\"fingerprint\":" + json_quote(p.fingerprint) + ",\"changed\":" + (p.identity_changed ? "true" : "false") +
         "}";
}

bool approve_phone(UiBus& bus, std::string_view server_id, std::string_view fingerprint) {
  auto pending = pending_phone();
  // Another phone may have replaced the one the page showed, so both values must match the waiting
  // request. An empty fingerprint is refused even if the stored one is empty too.
  if (!pending || pending->server_id != server_id || pending->fingerprint != fingerprint || fingerprint.empty()) {
    return false;
  }
  bool pinned = false;
  {
    auto store = link::load_or_create_link_store(bus.link_store);
    // Held only while pinning, so that the wakes below run without the store's lock.
    std::lock_guard guard(store->lock);
    if (store->store) {
      pinned = link::pin_peer(*store->store, pending->server_id, pending->presented_static, pending->host).has_value();
    }
  }
  // The request stays in its slot after a failed pin, so the owner can approve again.
  if (!pinned) return false;
  pending_slot().with([&](std::optional<PendingPhone>& slot) {
    // The connect step may have stored another phone since the copy was taken. If A was approved
    // while B arrived, the values differ and B keeps waiting.
    if (slot == pending) slot.reset();
  });
  log_message("cifrado: aprobado por ti " + pending->server_id + " (huella " + pending->fingerprint.substr(0, 16) +
              "…)");
  publish_pairing_done(bus);
  // Sent after the pin is stored, so the attempt these two start already finds the key.
  link_wake().notify_change();
  raise_knock();
  return true;
}

// Used by the connect step: the phone that now waits for the owner.
void set_pending_phone(std::optional<PendingPhone> pending) { pending_slot().replace(std::move(pending)); }
void set_pending_phone_for_test(std::optional<PendingPhone> pending) { set_pending_phone(std::move(pending)); }

}  // namespace quorblend::zq
