#pragma once
// A "/launch" or "/resume" request as the control service read it. The same record is the running
// app of the shared host record and the launch message of the host command channel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "stream_host/state/apps_store.hpp"
#include "core/net_address.hpp"

namespace quorblend::host {

struct LaunchRequest {
  std::string uniqueid;                // query "uniqueid"
  std::string paired_id;               // the uniqueid the presented certificate is stored under
  std::optional<std::string> display;  // query "x-qb-display", 1-64 bytes
  std::array<std::uint8_t, 16> rikey{};  // the remote-input key
  std::optional<AppEntry> app;
  std::uint32_t app_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t rikeyid = 0;
  std::uint32_t surround_audio_info = 196610;
  std::uint32_t display_mode = 0;
  bool local_audio_play_mode = false;
  bool hdr_mode = false;
  bool sops = false;
  bool key_flags = false;
  std::optional<IpAddress> client_ip;
  bool relayed = false;  // came through the meeting point: outside, whatever client_ip says
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// A deep copy: texts, numbers, flags, the key, the client address and the app entry.
inline LaunchRequest clone_running_app(const LaunchRequest& request) { return request; }

}  // namespace quorblend::host
