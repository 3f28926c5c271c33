#pragma once
// The simulated PC's sound: its endpoint table (per direction, names, channel masks, the default, what
// fails), a loopback source per output that plays a known tone on each speaker (a different frequency
// per channel) in scripted packet sizes with scripted silent flags and device loss, and render sinks that
// keep every sample written, drained on a clock. Not compiled into the Windows build. Tests lock `mutex`
// around direct field access while audio code runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "stream_audio/endpoints.hpp"

namespace quorblend::audio::sim {

struct SimEndpoint {
  std::string id;
  std::string name;
  Direction direction = Direction::Render;
  bool active = true;
  bool name_unreadable = false;     // listed with its id as its name
  bool mix_format_fails = false;    // listed with 0 channels; no own downmix
  // Mix format.
  std::uint32_t channels = 2;
  std::uint32_t mask = 0x3;
  bool extensible = true;           // false: a plain format without a channel mask
  std::uint16_t tag = 0xFFFE;
  std::uint32_t bits = 32;
  std::uint32_t rate = 48000;

  // Loopback source: channel c plays a sine of tone_hz[c] (none or 0: silence) at tone_amplitude of
  // full scale, in the channel layout the capture stream was opened with; whole-hertz tones repeat
  // exactly every second, so one second is synthesised once and read from then on. Scaled by the software volume
  // (level_db) and silenced when muted, as Windows' loopback carries the sound after the volume.
  std::vector<double> tone_hz;
  float tone_amplitude = 0.25f;
  std::vector<std::uint32_t> packet_frames{480};  // cycled
  std::vector<bool> silent_packets;               // cycled; true: the packet carries the silent flag
  std::optional<std::chrono::nanoseconds> loopback_started;  // clock reading of the last loopback start
  bool lost = false;  // reads fail with AUDCLNT_E_DEVICE_INVALIDATED and opening fails while set
  std::optional<std::int32_t> read_failure;  // any other HRESULT on the next reads

  // Endpoint volume.
  bool has_volume = true;
  bool hardware_volume = false;
  float level_db = 0.0f;
  float scalar = 1.0f;
  bool muted = false;

  // Render sink: a 100 ms buffer played out in real time on the clock; everything written is kept.
  std::vector<float> rendered;  // interleaved, in the stream's format
  std::uint32_t rendered_channels = 0;
  bool render_stalled = false;  // nothing is played out: the buffer stays full once filled
  std::uint32_t streams_opened = 0;
  std::uint32_t streams_open = 0;  // render and loopback streams not yet released
  std::uint32_t refused_opens = 0;  // loopback opens and starts refused because the endpoint is lost
};

struct SimAudioPc {
  std::mutex mutex;
  std::vector<SimEndpoint> endpoints;
  std::map<Direction, std::string> defaults;  // id of the console default per direction
  std::map<Direction, bool> listing_fails;
  bool policy_config_present = true;
  std::optional<std::int32_t> policy_config_failure;  // HRESULT of every setter call
  std::vector<std::string> default_switches;          // ids made the default, per call
  std::vector<std::pair<std::uint32_t, std::uint32_t>> format_calls;  // channels, bits
  platform::SteadyClock* clock = &platform::system_steady_clock();

  SimEndpoint* find(std::string_view id);
  SimEndpoint* default_of(Direction direction);
  // Back to an empty PC.
  void reset();
};

SimAudioPc& sim_audio_pc();

// A stereo, 5.1 or 7.1 output whose loopback plays 300 + 200 × c Hz on channel c.
SimEndpoint tone_endpoint(std::string id, std::string name, std::uint32_t channels);

}  // namespace quorblend::audio::sim
