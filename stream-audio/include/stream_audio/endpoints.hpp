#pragma once
// The PC's audio endpoints: the active outputs or inputs with their friendly names, mix-format channel
// counts and the console default; one output's channel count; the switch of the default output for all
// three roles; the device format of a virtual sink; and the record file that remembers which default a
// streaming session replaced. No state of their own: any thread may call them at any time (each call
// puts the calling thread in the multithreaded COM apartment on Windows).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_audio/audio_error.hpp"

namespace quorblend::audio {

// The Windows data-flow values, passed through unchanged.
enum class Direction : std::uint32_t { Render = 0, Capture = 1 };

struct AudioEndpoint {
  std::string id;            // never empty in a list
  std::string name;          // the friendly name; the id when the name cannot be read
  std::uint32_t channels = 0;  // of the shared-mode mix format; 0 when it cannot be read
  bool is_default = false;   // the default of its direction for the console role
  bool operator==(const AudioEndpoint&) const = default;
};

// One output as the page lists it.
struct RenderDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  std::uint32_t channels = 0;
  bool operator==(const RenderDevice&) const = default;
};

// In Windows' enumeration order. A single bad endpoint is skipped or kept with a fallback, never fails
// the list.
std::expected<std::vector<AudioEndpoint>, AudioError> list_audio_endpoints(Direction direction);

// The mix-format channel count of the render endpoint with that id (empty: the default output); 0 on any
// failure.
std::uint32_t query_endpoint_channel_count(std::string_view id);

// Every active output; empty when listing fails.
std::vector<RenderDevice> list_render_devices_for_ui();

// Makes the endpoint the default output for the console, multimedia and communications roles (all three
// are always tried). A failure may leave some roles switched.
std::expected<void, AudioError> set_default_audio_endpoint(std::string_view id);

// Mounts a render endpoint in 48 kHz PCM of that many channels and bits (16 or 24), through the same
// policy-configuration object.
std::expected<void, AudioError> set_endpoint_device_format(std::string_view id, std::uint32_t channels,
                                                           std::uint32_t bits);

// audio-default.txt: "sink={id}\nprev={id}\n", written by the session before it switches the default.
struct AudioDefaultRecord {
  std::string sink;
  std::string prev;
  bool operator==(const AudioDefaultRecord&) const = default;
};

// None for a missing or unreadable file, text that is not UTF-8, or a missing or empty value.
std::optional<AudioDefaultRecord> read_audio_default_record(const std::filesystem::path& path);

}  // namespace quorblend::audio
