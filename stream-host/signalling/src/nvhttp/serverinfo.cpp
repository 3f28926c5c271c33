// "/serverinfo": the GameStream elements every client polls, and between them the extension block
// the product's phone app reads.
#include <algorithm>
#include <cstdio>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "stream_host/pc/displays.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/parental_store.hpp"
#include "stream_host/state/pc_commands.hpp"

namespace quorblend::host {
namespace {

// Answers one poll out of short snapshots of the shared state: the running app, the stream, the
// displays and the paired clients are read in turn, and no two locks taken here are held at once.
// serverinfo_reply gathers the extension elements in one string, then sets it between the standard
// elements. The certificate decides how much is told: without one, the public address, MAC,
// permissions, commands and display list are blanked or left out. A poisoned lock counts as
// nothing found, so the poll is still answered.
std::string flag(bool b) { return b ? "1" : "0"; }

// Only the value is escaped. The name goes in as it stands, so it must already be a valid tag; the
// callers here pass literals.
void element(std::string& out, std::string_view name, std::string_view value) {
  out += '<';
  out += name;
  out += '>';
  append_escaped_xml(out, value);
  out += "</";
  out += name;
  out += '>';
}

// Largest first, equal areas in listed order, neighbours that repeat dropped.
std::string mode_list(std::vector<Resolution> sizes, std::size_t keep) {
  // Sorting brings equal sizes together for std::unique, and the areas are multiplied in 64 bits
  // so that large sides cannot wrap.
  std::stable_sort(sizes.begin(), sizes.end(), [](const Resolution& a, const Resolution& b) {
    return std::uint64_t{a.first} * a.second > std::uint64_t{b.first} * b.second;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  // Cut after the repeats are gone, so they use up no places: 1280x720, 1920x1080, 1920x1080 with
  // keep 2 gives "1920x1080,1280x720".
  if (sizes.size() > keep) sizes.resize(keep);
  std::string out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

}  // namespace

std::string format_command_element(const std::unordered_map<BuiltinCommand, std::string>& labels,
                                   const PcCommand& command) {
  std::string out = "<cmd id=\"" + command.id + "\" name=\"";
  append_escaped_xml(out, command_label(labels, command));
  out += "\"/>";
  return out;
}

NvReply serverinfo_reply(HostShared& shared, const HttpRequest& request, Certificate certificate) {
  const HostConfig& config = shared.config;
  const bool certified = certificate.has_value();
  // Only the paired certificate tells that a client paired: clients of one make all send the same
  // uniqueid, so one answered by it would tell a second device it is paired when it never was.
  const bool pair_status = certified;

  bool busy = false;
  std::uint32_t current_app = 0;
  {
    auto slot = shared.running_app.lock();
    // Both a state other than Empty and a stored request are needed; otherwise the reply says FREE
    // with currentgame 0.
    if (!slot.poisoned() && slot->state != RunningAppState::Empty && slot->request) {
      busy = true;
      current_app = clone_running_app(*slot->request).app_id;
    }
  }
  const StreamStatus status = current_stream_snapshot(shared);
  const auto now = platform::system_steady_clock().now();
  // A stream with no recorded activity yet counts as live; one last active 1.5 s ago does not,
  // even if its status still says active.
  const bool live = status.active && (!status.last_activity || now - *status.last_activity <= std::chrono::seconds(1));

  // The chosen display: the configured one when attached, else the primary, else the first attached.
  const std::vector<DisplayDevice> devices = enumerate_displays();
  // Points into devices, which must stay alive and unchanged until the last use of chosen below.
  const DisplayDevice* chosen = nullptr;
  const std::string capture = trimmed(config.capture_display);
  for (const DisplayDevice& d : devices) {
    if (!d.attached) continue;
    if (!capture.empty()) {
      if (d.device_name == capture) {
        chosen = &d;
        break;
      }
      continue;
    }
    if (d.primary) {
      chosen = &d;
      break;
    }
    // Keeps the first attached display as a fallback while the loop looks for a primary one, which
    // replaces it and ends the search.
    if (chosen == nullptr) chosen = &d;
  }

  const HdrAnnouncement hdr = decide_hdr_announcement(shared);
  std::uint32_t codecs = config.codec_modes;
  // Bits are only added to the configured set, each depending on another already there. With an
  // HDR announcement, 0x10100 becomes 0x30300 when av1_ten_bit is on and 0x10300 when it is off.
  if (hdr.announces()) {
    if (codecs & 0x100) codecs |= 0x200;
    if ((codecs & 0x10000) && config.av1_ten_bit) codecs |= 0x20000;
  }

  std::string block;
  char caps[16];
  std::snprintf(caps, sizeof caps, "%08x", static_cast<unsigned>(config.qb_caps));
  block += "<QbHost version=\"1\" caps=\"0x" + std::string(caps) + "\"/>";
  // A stream that is not live shows since 0 and an empty peer, while the figures below still come
  // from the same status.
  block += "<QbSession active=\"" + flag(live) + "\" since=\"" +
           std::to_string(live ? status.session_start_unix : 0) + "\" peer=\"";
  if (live) append_escaped_xml(block, status.client);
  block += "\"/>";
  element(block, "QbBitrateKbps", std::to_string(status.bitrate_kbps));
  element(block, "QbEncoderKbps", std::to_string(status.encoder_bitrate_kbps));
  element(block, "QbFps", std::to_string(status.frame_rate));
  element(block, "QbPreset", std::to_string(status.encoder.preset));
  element(block, "QbTwoPass", std::to_string(status.encoder.two_pass));
  element(block, "QbAq", std::to_string(status.encoder.aq));
  element(block, "QbVbvPercent", std::to_string(status.encoder.vbv_percent));
  element(block, "QbMinQp", std::to_string(status.encoder.min_qp));
  // chosen is null when the loop settled on no display: both sides are then 0 and the mode list is
  // empty.
  element(block, "QbDisplayWidth", std::to_string(chosen ? chosen->width : 0));
  element(block, "QbDisplayHeight", std::to_string(chosen ? chosen->height : 0));
  std::string modes;
  if (chosen) {
    std::vector<Resolution> sizes;
    for (const DisplayMode& m : list_display_modes(chosen->device_name)) sizes.emplace_back(m.width, m.height);
    modes = mode_list(std::move(sizes), 12);
  }
  element(block, "QbDisplayModes", modes);
  element(block, "QbVirtualModes",
          virtual_display_settings_present() ? mode_list(read_virtual_display_resolutions(), 24) : std::string());
  std::string public_ip;
  // A configured address takes the place of the one from public_address. Without a certificate the
  // element is still written, but empty, whereas QbIpv6 is left out.
  if (certified) public_ip = config.public_address.empty() ? public_address(shared) : config.public_address;
  element(block, "QbPublicIp", public_ip);
  if (certified) {
    if (auto v6 = host_ipv6_address(shared)) {
      element(block, "QbIpv6", ip_text(boost::asio::ip::address_v6(v6->address)));
    }
  }
  element(block, "QbHostAudio", status.host_audio);
  bool trusted = false;
  bool known_device = false;
  {
    const std::string device_id = device_id_from_query(request.query);
    const bool home = request.client_ip && !request.relayed && is_local_network_address(*request.client_ip);
    // Held only for this block, so it is released before find_paired_client_by_cert and
    // client_permissions are given the shared state.
    auto clients = shared.paired_clients.lock();
    if (!clients.poisoned()) {
      trusted = certified && is_trusted_certificate(*clients, *certificate);
      // The key travels in the clear: a device learns only whether its own record holds the key it
      // sends, over its own TLS request, so neither a stranger nor another paired device can probe keys.
      if (certified && home && !device_id.empty()) {
        // The records are compared as text, so this must use the same upper-case hex they are
        // stored in. Certificate and key have to match within one record.
        const std::string own_hex = encode_hex_upper(*certificate);
        known_device = std::any_of(clients->by_unique_id.begin(), clients->by_unique_id.end(), [&](const auto& entry) {
          return entry.second.cert_der_hex == own_hex && entry.second.device_key == device_id;
        });
      }
    }
  }
  element(block, "QbTrusted", flag(trusted));
  element(block, "QbKnownDevice", flag(known_device));
  block += "<QbRoles host=\"1\" play=\"0\"/>";
  element(block, "QbStreamGamepad", flag(config.stream_gamepad));
  block += "<QbKeyPosition>1</QbKeyPosition>";
  // The stream's own encoder comes before the configured one; with neither, QbEncoder is left out.
  const std::optional<BackendKind> encoder = status.encoder_kind ? status.encoder_kind : config.video_encoder;
  if (encoder) element(block, "QbEncoder", backend_kind_name(*encoder));
  if (certified) {
    element(block, "QbRendezvous", format_rendezvous_setting(config.rendezvous));
    block += "<QbParental can=\"time,windows,apps,report,multi\"/>";
    std::string client_key;
    if (auto found = find_paired_client_by_cert(shared, certificate)) client_key = found->first;
    const Permissions p = client_permissions(shared, client_key);
    // touch follows mouse while it is unset: unset with mouse on gives 1, an explicit false gives
    // 0.
    block += "<QbPermissions gamepad=\"" + flag(p.gamepad) + "\" keyboard=\"" + flag(p.keyboard) + "\" mouse=\"" +
             flag(p.mouse) + "\" touch=\"" + flag(p.touch.value_or(p.mouse)) + "\" clipboard=\"" + flag(p.clipboard) +
             "\" launch=\"" + flag(p.launch) + "\" commands=\"" + flag(p.commands) + "\"/>";
    if (p.commands) {
      auto commands = shared.pc_commands.lock();
      if (!commands.poisoned() && !commands->commands.empty()) {
        block += "<QbCommands>";
        for (const PcCommand& c : commands->commands) block += format_command_element(commands->labels, c);
        block += "</QbCommands>";
      }
    }
    const std::vector<DisplayEntry> entries = collect_display_entries();
    // The display the stream reports comes first, then the configured one, matched without regard
    // to case. If the name fits no entry, the primary is marked instead.
    std::string current = trimmed(status.display);
    if (current.empty()) current = capture;
    std::optional<std::string> current_id;
    if (!current.empty()) {
      for (const DisplayEntry& e : entries) {
        if (platform::ascii_iequal(e.gdi_name, current)) {
          current_id = e.id;
          break;
        }
      }
    }
    if (!current_id) {
      for (const DisplayEntry& e : entries) {
        if (e.primary) {
          current_id = e.id;
          break;
        }
      }
    }
    block += "<QbDisplays>";
    for (const DisplayEntry& e : entries) block += write_display_element(current_id, e);
    block += "</QbDisplays><QbDisplaySwitch>1</QbDisplaySwitch>";
  }

  NvReply::Xml x = element_text(ok_reply(), "hostname", config.hostname);
  x = element_text(std::move(x), "appversion", "7.1.431.-1");
  x = element_text(std::move(x), "GfeVersion", "3.23.0.74");
  x = element_text(std::move(x), "uniqueid", shared.identity.unique_id);
  x = element_u16(std::move(x), "HttpsPort", config.https_port);
  x = element_u16(std::move(x), "ExternalPort", config.http_port);
  x = element_u64(std::move(x), "MaxLumaPixelsHEVC", config.max_luma_pixels_hevc);
  x = element_text(std::move(x), "mac", certified ? config.mac : std::string("00:00:00:00:00:00"));
  x = element_text(std::move(x), "LocalIP", ip_text(config.local_ip));
  x = element_u32(std::move(x), "ServerCodecModeSupport", codecs);
  x = element_digit(std::move(x), "PairStatus", pair_status ? 1 : 0);
  // block is already markup, so it goes in raw; a value that needs escaping must be escaped when
  // it is added to block.
  x = append_raw_xml(std::move(x), block);
  x = element_u32(std::move(x), "currentgame", current_app);
  return element_text(std::move(x), "state", busy ? "QUORBLEND_SERVER_BUSY" : "QUORBLEND_SERVER_FREE");
}

// An empty current_id marks no entry as current.
std::string write_display_element(const std::optional<std::string>& current_id, const DisplayEntry& entry) {
  std::string out = "<display id=\"" + entry.id + "\" name=\"";
  append_escaped_xml(out, entry.name);
  out += "\" w=\"" + std::to_string(entry.width) + "\" h=\"" + std::to_string(entry.height) + "\" hz=\"" +
         std::to_string(entry.refresh_hz) + "\" primary=\"" + (entry.primary ? "1" : "0") + "\" virtual=\"" +
         (entry.is_virtual ? "1" : "0") + "\" current=\"" + (current_id && *current_id == entry.id ? "1" : "0") +
         "\"/>";
  return out;
}

// An empty result stands for a missing or unfit value, and serverinfo_reply then looks up no
// device.
std::string device_id_from_query(const std::map<std::string, std::string>& query) {
  const auto it = query.find("quorbid");
  if (it == query.end()) return {};
  std::string_view v = it->second;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  // Measured after trimming: " abcd1234 " passes with 8 characters, "abcd123" fails with 7.
  if (v.size() < 8 || v.size() > 128) return {};
  // Only printable ASCII without the space passes, so a blank inside the key refuses it. Bytes
  // from 128 up are refused whether char is signed or not.
  for (char c : v) {
    if (c < 33 || c > 126) return {};
  }
  return std::string(v);
}

}  // namespace quorblend::host
