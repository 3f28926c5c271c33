#pragma once
// What the streaming session reports to the streaming host service: log lines, errors with a page key,
// and the facts the service turns into its stream snapshot. One unbounded channel; the session runtime
// and every worker of a session hold a sender clone, the host service the receiver.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.hpp"
#include "core/socket_address.hpp"

namespace quorblend::host {

// Why a session ended. The numbers are part of the termination-code rule and the host's snapshot.
enum class SessionEndReason : std::uint8_t {
  ClientLeft = 0,         // the client closed its control channel
  ClientTimedOut = 1,     // the control channel went silent
  Quit = 2,               // the client's cancel: the app is closed
  Cancelled = 3,          // the host stops; the app is left as its settings say
  Replaced = 4,           // a new launch took over
  PipelineFailed = 5,     // the video pipeline stopped
  AppExited = 6,          // the app could not start or ended
  ParentalTime = 7,       // parental time used up, grace over
  ParentalWindowEnd = 8,  // parental time window over, grace over
};

// The reason's name in code ("ClientLeft"), and how the log says it.
std::string_view session_end_reason_name(SessionEndReason reason);
std::string_view session_end_reason_text(SessionEndReason reason);

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

namespace session_event {
struct Launched {
  std::uint32_t app_id = 0;
  std::string client_unique_id;
};
struct AppStarted {
  std::uint32_t app_id = 0;
  std::uint32_t process_id = 0;
};
struct StreamStarted {
  VideoCodec codec = VideoCodec::H264;
  std::uint8_t control_encrypted = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t audio_channels = 0;
};
struct ControlConnected {
  UdpEndpoint address;
};
struct VideoPeer {
  UdpEndpoint address;
};
struct AudioPeer {
  UdpEndpoint address;
};
struct HostAudio {
  std::string_view state;  // "playing", "muted" or "no_device"
};
struct VideoReady {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  // How the video is captured: 0 desktop duplication, 1 Windows Graphics Capture alone, 2 GDI pictures.
  std::uint8_t capture = 0;
};
struct FirstFrame {
  std::uint64_t value = 0;
  std::chrono::nanoseconds since_media_start{0};
};
struct Stats {
  std::array<std::uint64_t, 22> counters{};
};
struct DisplayReport {
  std::string display;  // the display's name, empty when none was used
  std::string text;
};
struct SessionEnded {
  SessionEndReason reason = SessionEndReason::ClientLeft;
};
struct Error {
  std::string_view key;
  std::string detail;
};
struct Log {
  std::string text;
};
}  // namespace session_event

// The variant order is the event's tag (0..13).
using SessionEvent =
    std::variant<session_event::Launched, session_event::AppStarted, session_event::StreamStarted,
                 session_event::ControlConnected, session_event::VideoPeer, session_event::AudioPeer,
                 session_event::HostAudio, session_event::VideoReady, session_event::FirstFrame, session_event::Stats,
                 session_event::DisplayReport, session_event::SessionEnded, session_event::Error, session_event::Log>;

using SessionEventSender = Sender<SessionEvent>;
using SessionEventReceiver = Receiver<SessionEvent>;

// The two helpers every producer uses: a log line, and letting go of the sender.
inline void send_log(const SessionEventSender& events, std::string text) {
  events.send(session_event::Log{std::move(text)});
}
inline void release_sender(SessionEventSender& events) { events = SessionEventSender{}; }

}  // namespace quorblend::host
