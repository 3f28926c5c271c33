/*
 * Keeps two process-wide slots, the streaming client's permissions and the input scope, and tears
 * down what a session owns. Both slots share one mutex and are read and written by copy, so a
 * reader never sees a half-written value. The audio guard puts the earlier sound endpoint back at
 * most once.
 */
#include <mutex>

#include "stream_host/session/session_state.hpp"

namespace quorblend::host {

namespace {
std::mutex g_slots_mutex;
std::optional<Permissions> g_permissions;
std::uint8_t g_input_scope = 255;
}  // namespace

std::optional<Permissions> streaming_client_permissions() {
  std::lock_guard lock(g_slots_mutex);
  return g_permissions;
}
void set_streaming_client_permissions(std::optional<Permissions> permissions) {
  std::lock_guard lock(g_slots_mutex);
  g_permissions = permissions;
}
std::uint8_t streaming_input_scope() {
  std::lock_guard lock(g_slots_mutex);
  return g_input_scope;
}
void set_streaming_input_scope(std::uint8_t scope) {
  std::lock_guard lock(g_slots_mutex);
  g_input_scope = scope;
}

AudioRedirectGuard::AudioRedirectGuard(AudioRedirectGuard&& other) noexcept
    : audio_(other.audio_), previous_(std::move(other.previous_)), record_(std::move(other.record_)),
      restored_(other.restored_) {
  // The moved-from guard counts as restored, so its restore() does nothing and the new owner alone
  // puts the endpoint back.
  other.restored_ = true;
}

void AudioRedirectGuard::restore() {
  if (restored_) return;
  restored_ = true;
  if (!previous_.empty() && audio_) audio_->set_default_endpoint(previous_);
  if (record_) {
    std::error_code ec;
    std::filesystem::remove(*record_, ec);
  }
}

SessionState::~SessionState() {
  // A session record dropped without its end still stops its threads.
  if (video) video->stop = true;
  if (audio) audio->stop = true;
  if (video_thread.joinable()) video_thread.join();
  if (audio_thread.joinable()) audio_thread.join();
  // A PC command has no stop flag here: the destructor blocks until the command returns.
  if (pc_job && pc_job->thread.joinable()) pc_job->thread.join();
}

// The name wins; without one the client's IP text serves, and with neither the label is empty.
std::string client_label(const LaunchRequest& launch, std::string_view device_name) {
  if (!device_name.empty()) return std::string(device_name);
  if (launch.client_ip) return ip_text(*launch.client_ip);
  return {};
}

}  // namespace quorblend::host
