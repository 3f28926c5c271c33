// What the host's loop makes of the session runtime's events: log lines and the session part of the
// page's host view.

#include "session_view.hpp"

#include <chrono>
#include <limits>

#include "platform/clock.hpp"
#include "core/socket_address.hpp"
#include "zq/updater/updater.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/messages.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace {

// Each event enters through `apply_session_event`, which runs the one `Apply` handler for its type
// on the caller's view. `Launched` starts a new `view.session` and raises the process-wide
// streaming flag; later events fill that session in, and `SessionEnded` drops it, lowers the flag
// and clears the client address. Most handlers skip the view when it holds no session, so a late
// event cannot bring an ended one back, except `StreamStarted`, which makes its own. No lock is
// taken on the view here.
constexpr std::string_view kArea = "host de streaming: ";

// Texts that come from clients or the system reach the log without control characters.
void log_host(std::string_view text) {
  log_message(strip_control_chars(std::string(kArea) + std::string(text), std::numeric_limits<std::size_t>::max()));
}

// With no default case, the compiler can warn when a new codec is missing here; a value outside
// the enum yields an empty name.
std::string_view codec_name(host::VideoCodec codec) {
  switch (codec) {
    case host::VideoCodec::H264: return "H.264";
    case host::VideoCodec::Hevc: return "HEVC";
    case host::VideoCodec::Av1: return "AV1";
  }
  return "";
}

std::uint64_t unix_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts negative and would wrap to a huge unsigned number, so it
  // becomes 0.
  return seconds.count() < 0 ? 0 : static_cast<std::uint64_t>(seconds.count());
}

// The host audio modes the view keeps, as static texts.
std::string_view audio_mode(std::string_view state) {
  if (state == "muted") return "muted";
  if (state == "no_device") return "no_device";
  if (state == "playing") return "playing";
  // An unknown state comes back as a view into the caller's text, so the result has to be copied
  // while the event lives, as the `HostAudio` handler does.
  return state;
}

// Holds references only, so it must not outlive the visit. An event type that no overload accepts
// fails to compile.
struct Apply {
  HostView& view;
  const std::function<std::string(const std::string&)>& client_name;

  void operator()(const host::session_event::Launched& e) {
    // An error outlives the end of its session and is cleared here, by the next launch.
    view.error.reset();
    HostView::Session s;
    s.client = client_name(e.client_unique_id);
    s.phase = "launched";
    s.since = unix_now();
    view.session = std::move(s);
    // The updater installs nothing while a client is streaming.
    host_session_active().store(true);
    log_host("sesión lanzada");
  }
  void operator()(const host::session_event::AppStarted& e) {
    log_host("aplicación " + std::to_string(e.app_id) + " arrancada (pid " + std::to_string(e.process_id) + ")");
  }
  void operator()(const host::session_event::StreamStarted& e) {
    // Without an earlier `Launched`, the session made here has no client name or start time from
    // this code.
    if (!view.session) view.session = HostView::Session{};
    auto& s = *view.session;
    s.phase = "announced";
    s.codec = codec_name(e.codec);
    s.width = e.width;
    s.height = e.height;
    s.fps = e.fps;
    s.bitrate_kbps = e.bitrate_kbps;
    s.audio_channels = e.audio_channels;
  }
  void operator()(const host::session_event::ControlConnected& e) {
    if (view.session) view.session->control = true;
    set_streaming_client_addr(e.address.address());
  }
  void operator()(const host::session_event::VideoPeer& e) {
    log_host("el vídeo irá a " + host::endpoint_text(e.address) + " (el móvil saludó desde ahí)");
  }
  void operator()(const host::session_event::AudioPeer& e) {
    log_host("el audio irá a " + host::endpoint_text(e.address) + " (el móvil saludó desde ahí)");
  }
  void operator()(const host::session_event::HostAudio& e) {
    if (view.session) view.session->host_audio = std::string(audio_mode(e.state));
    if (e.state == "muted") {
      log_host("el sonido del PC queda en silencio y se va al móvil");
    } else if (e.state == "no_device") {
      log_host("se pidió silenciar el PC pero no hay ningún dispositivo de sonido virtual donde mandarlo; sigue sonando aquí");
    } else {
      // Every state other than the two above lands here, unknown ones included.
      log_host("el sonido sigue oyéndose en el PC (lo pidió el móvil)");
    }
  }
  void operator()(const host::session_event::VideoReady& e) {
    // Codes other than 1 and 2 store an empty name, replacing an earlier one.
    if (view.session) view.session->capture = e.capture == 2 ? "gdi" : e.capture == 1 ? "wgc" : "";
  }
  void operator()(const host::session_event::FirstFrame& e) {
    // A negative span would wrap in the unsigned cast below. The division drops the fraction:
    // 48,700,000 ns gives 48 ms.
    const auto ns = e.since_media_start.count() < 0 ? 0 : e.since_media_start.count();
    const std::uint64_t ms = static_cast<std::uint64_t>(ns) / 1'000'000;
    if (view.session) {
      view.session->phase = "streaming";
      view.session->first_frame_ms = ms;
    }
    log_host("primer fotograma a los " + std::to_string(ms) + " ms");
  }
  void operator()(const host::session_event::Stats& e) {
    // Replaces the previous counters; nothing is added up here.
    if (view.session) view.session->counters = e.counters;
  }
  void operator()(const host::session_event::DisplayReport& e) { log_host("pantalla " + e.display + ": " + e.text); }
  void operator()(const host::session_event::SessionEnded& e) {
    view.session.reset();
    host_session_active().store(false);
    set_streaming_client_addr(std::nullopt);
    log_host("sesión terminada (" + std::string(host::session_end_reason_text(e.reason)) + ")");
  }
  void operator()(const host::session_event::Error& e) {
    // The session stays in the view: only `SessionEnded` removes it.
    view.error = HostView::Error{std::string(e.key), e.detail};
    // The log is in Spanish: the key's own text where the page has one.
    const std::string text = translate_key("es", e.key);
    // Getting the key back means there is no text for it, so a colon sets the bare key apart from
    // the detail, as in "some.key: detail".
    log_host(text == e.key ? text + ": " + e.detail : text + " " + e.detail);
  }
  void operator()(const host::session_event::Log& e) { log_host(e.text); }
};

}  // namespace

// `client_name` is called for `Launched` alone, and must not be empty then, since calling an empty
// `std::function` throws.
void apply_session_event(HostView& view, const host::SessionEvent& event,
                         const std::function<std::string(const std::string&)>& client_name) {
  std::visit(Apply{view, client_name}, event);
}

}  // namespace quorblend::zq
