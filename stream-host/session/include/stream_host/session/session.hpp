#pragma once
// The streaming host's session runtime: one long-lived task per host start. It binds the RTSP listeners
// and the video, control and audio UDP endpoints once, runs the RTSP server, serves at most one session
// at a time (launch, pings, control channel, media start, parental limits and PC commands, end) and times
// the display restore afterwards. Everything it wants shown or logged goes out as SessionEvent values.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/clock.hpp"
#include "core/channel.hpp"
#include "stream_host/state/host_command.hpp"
#include "stream_host/stream/session_events.hpp"
#include "stream_host/session/session_services.hpp"

namespace quorblend::host {

struct PortReport {
  std::uint16_t rtsp = 0, video = 0, control = 0, audio = 0;
  boost::asio::ip::address ipv4;
  std::optional<boost::asio::ip::address> ipv6;
};

// The services a session calls; all must outlive session_run.
struct SessionServices {
  SessionHost* host = nullptr;
  MediaThreads media;
  AudioService* audio = nullptr;
  InputService* input = nullptr;
  DisplayService* displays = nullptr;
  AppService* apps = nullptr;
  platform::SteadyClock* clock = &platform::system_steady_clock();
};

struct SessionRunArgs {
  std::optional<Sender<PortReport>> port_report;
  SessionServices services;
  std::optional<Receiver<HostCommand>> commands;
  SessionEventSender events;
  std::optional<Sender<InputEvent>> input_relay;
  std::optional<Sender<PadEvent>> pads;  // to the streaming pads
  std::array<std::uint16_t, 4> ports{};  // RTSP, video, control, audio
  boost::asio::ip::address ipv4_bind;
  std::optional<boost::asio::ip::address> ipv6_bind;
  // The bind retry pause (250 ms); tests shorten it.
  std::chrono::milliseconds bind_retry_delay{250};
};

// Returns when the host stops (success) or when an endpoint cannot be bound (its error). Runs on a
// strand or a one-thread context; blocking work goes to its own worker threads.
boost::asio::awaitable<std::expected<void, StreamError>> session_run(SessionRunArgs args);

// The paired device's name, else the client's IP address, else empty.
std::string client_label(const LaunchRequest& launch, std::string_view device_name);

// The display mode a launch asks for.
inline LaunchMode launch_display_mode(const LaunchRequest& r) { return LaunchMode{r.width, r.height, r.fps}; }

}  // namespace quorblend::host
