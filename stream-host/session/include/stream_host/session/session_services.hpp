#pragma once
// The services the session runtime calls on its neighbours (input, the parental state, the host record).
// Each service is an interface: the real one comes with its module, the simulated PC's one lets tests
// watch the session. The media, display and apps services sit in the headers of their own layers.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/clock.hpp"
#include "stream_host/state/apps_store.hpp"
#include "stream_host/media/audio_service.hpp"
#include "stream_host/pc/display_service.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/state/host_config.hpp"
#include "stream_host/session/input_decode.hpp"
#include "core/instant.hpp"
#include "stream_host/state/launch_request.hpp"
#include "stream_host/apps/launched_app.hpp"
#include "core/local_clock.hpp"
#include "stream_host/stream/media_control.hpp"
#include "stream_host/state/paired_clients.hpp"
#include "stream_host/state/parental_session.hpp"
#include "stream_host/state/parental_store.hpp"
#include "stream_host/state/parental_time.hpp"
#include "stream_host/state/pc_commands.hpp"
#include "stream_host/stream/session_events.hpp"
#include "stream_host/stream/stream_params.hpp"

namespace quorblend::host {

// The remote-input module as the session reaches it: injection of the events its input relay
// carries, the keyboard's repeat timing, and the process-wide touch and pen state that a session end
// releases. Safe from any thread.
class InputService {
 public:
  virtual ~InputService() = default;
  virtual void inject_input(const InputEvent& event) = 0;
  virtual KeyRepeatTiming read_key_repeat_timing() = 0;
  // Lifts (cancelled) every active touch contact in one frame; returns how many there were.
  virtual std::size_t release_touch() = 0;
  // Takes the pen out of range when it hovered or touched, then clears its state.
  virtual bool release_pen() = 0;
  // 1 when touch and pen injection both work on this PC.
  virtual std::uint32_t pen_touch_capability() = 0;
};

// A restore waiting for its instant, held by the session runtime.
struct PendingRestore {
  RestorePlan plan;
  Instant fire_at{};
  std::optional<Instant> hold_limit;
  bool recheck = false;
};

// The parental state as the session reaches it (its store, grants, carry-over and running-session
// record live in the host record).
class ParentalService {
 public:
  virtual ~ParentalService() = default;
  virtual std::optional<Profile> parental_profile_for(const std::string& client_key) = 0;
  virtual std::uint64_t seconds_used_on_day(const std::string& client_key, const LocalNow& now) = 0;
  virtual std::uint64_t extension_seconds_left(const std::string& client_key, std::uint64_t unix_now) = 0;
  virtual void add_parental_usage(const std::string& client_key, const std::string& title, const LocalNow& now,
                                  std::uint64_t seconds) = 0;
  virtual void save_usage_if_due(std::uint64_t unix_now) = 0;
  virtual std::optional<std::uint64_t> take_grant_notice(const std::string& client_key) = 0;
  virtual std::optional<std::uint64_t> carried_over_seconds(const std::string& client_key, std::uint64_t unix_now) = 0;
  virtual void store_session_carry_over(const std::string& client_key, std::uint64_t unix_now, std::uint64_t played) = 0;
  virtual void set_active_limits(std::optional<ActiveLimits> limits) = 0;
  virtual void save_parental_store() = 0;
};

// The host record as the session uses it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const HostConfig& config() = 0;
  // The paired device's name and its certificate's short fingerprint, by its key.
  virtual std::string client_name(const std::string& client_key) = 0;
  virtual std::string client_fingerprint(const std::string& client_key) = 0;
  virtual void publish_stream_sockets(std::optional<std::array<SharedUdpSocket, 3>> sockets) = 0;
  virtual IpAddress resolve_relayed_peer(const boost::asio::ip::tcp::endpoint& peer) = 0;
  virtual Permissions client_permissions(const std::string& client_key) = 0;
  virtual std::optional<AppEntry> find_app_by_id(std::uint32_t id) = 0;
  virtual std::optional<PcCommand> find_pc_command(const std::string& id) = 0;
  virtual PcCommandResult run_pc_command(const PcCommand& command) = 0;
  virtual void set_session_audio(std::shared_ptr<AudioControl> audio, std::uint32_t channels) = 0;
  virtual void set_running_app(const LaunchRequest& launch) = 0;
  virtual void clear_running_app() = 0;
  virtual void advance_running_app_state() = 0;
  // The stream snapshot shown by the page.
  virtual void snapshot_client_connected(const std::string& fingerprint, std::uint64_t unix_now) = 0;
  virtual void snapshot_message_seen() = 0;
  virtual void snapshot_reset(std::optional<SessionEndReason> last_end) = 0;
  virtual void snapshot_host_audio(std::string_view state) = 0;
  // The running video's figures: its tuning, the encoder back end and the captured display's name.
  virtual void snapshot_video(const PublishedTuning& tuning, std::optional<encode::BackendKind> encoder,
                              std::string_view display) = 0;
  virtual ParentalService& parental() = 0;
  virtual LocalNow local_clock_now() = 0;
  // Unix seconds now (0 before 1970).
  virtual std::uint64_t unix_now() = 0;
};

// Process-wide slots shared with the phone link.
std::optional<Permissions> streaming_client_permissions();
void set_streaming_client_permissions(std::optional<Permissions> permissions);
std::uint8_t streaming_input_scope();
void set_streaming_input_scope(std::uint8_t scope);

}  // namespace quorblend::host
