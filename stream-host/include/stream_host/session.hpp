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
#include "stream_host/channel.hpp"
#include "stream_host/session_events.hpp"
#include "stream_host/session_services.hpp"

namespace quorblend::host {

namespace host_command {
struct Launch {
  LaunchRequest request;
};
struct Cancel {};
struct Stop {};
struct StreamTweak {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint8_t third = 0;
};
struct Tuning {
  EncoderTuning tuning;
};
struct Rumble {
  std::uint8_t slot = 0;
  std::uint16_t low = 0;
  std::uint16_t high = 0;
};
struct Led {
  std::uint8_t slot = 0;
  std::uint8_t red = 0, green = 0, blue = 0;
};
}  // namespace host_command

using HostCommand = std::variant<host_command::Launch, host_command::Cancel, host_command::Stop,
                                 host_command::StreamTweak, host_command::Tuning, host_command::Rumble,
                                 host_command::Led>;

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
  Receiver<HostCommand> commands;
  SessionEventSender events;
  std::optional<Sender<InputEvent>> input_relay;
  std::optional<Sender<std::pair<std::uint8_t, std::uint8_t>>> pads;  // (kind, slot) records
  std::array<std::uint16_t, 4> ports{};  // RTSP, video, control, audio
  boost::asio::ip::address ipv4_bind;
  std::optional<boost::asio::ip::address> ipv6_bind;
  // The bind retry pause (250 ms); tests shorten it.
  std::chrono::milliseconds bind_retry_delay{250};
};

// Returns when the host stops (success) or when an endpoint cannot be bound (its error). Runs on a
// strand or a one-thread context; blocking work goes to its own worker threads.
boost::asio::awaitable<std::expected<void, StreamError>> session_run(SessionRunArgs args);

// "name", else the IP address, else empty.
std::string client_label(const LaunchRequest& launch);

}  // namespace quorblend::host
