#pragma once
// The host's public address learned from outside while the meeting point is off: a UDP echo exchange
// with the meeting point's host, once at start and then every 30 minutes, on the thread
// "quorblend-public-ip". The thread holds only a weak handle and ends when its host start drops its
// handle (which waits for it), or at its first pass after the host record is gone.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "core/net_address.hpp"

namespace quorblend::host {

struct HostShared;

inline constexpr std::array<std::uint8_t, 8> kEchoMagic = {'Q', 'B', 'E', 'C', 'H', 'O', '0', '1'};
inline constexpr std::size_t kEchoRequestBytes = 16;
inline constexpr std::size_t kMaxEchoReplyBytes = 64;

// The 16-byte request: the magic and the nonce.
std::array<std::uint8_t, kEchoRequestBytes> echo_request(const std::array<std::uint8_t, 8>& nonce);

// The address a reply carries, or nothing when it is not the answer to this nonce (too short, other
// magic or nonce, unknown family). The sender and the length cap are the caller's checks.
std::optional<IpAddress> read_echo_reply(std::span<const std::uint8_t> reply, const std::array<std::uint8_t, 8>& nonce);

// The timings a test shortens.
struct PublicAddressTimings {
  std::chrono::milliseconds receive_timeout{1500};
  std::chrono::milliseconds pass_interval{1'800'000};
};

// One pass: true when it ran to an accepted reply. Silent on failures.
bool public_address_pass(HostShared& shared, bool address_in_settings, const PublicAddressTimings& timings = {});

// How the owner of the thread ends it: the thread's wait between passes ends at once when it is raised.
class PublicAddressStop {
 public:
  void raise();
  // Waits up to `limit`; true when the stop was raised.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The thread body: passes until the record is gone or the stop is raised.
void discover_public_address(std::weak_ptr<HostShared> shared, bool address_in_settings,
                             PublicAddressTimings timings = {}, std::shared_ptr<PublicAddressStop> stop = {});

// The running thread, owned by the host start that made it: dropping it (or `stop`) ends the thread
// after any pass under way (one exchange, bounded by its receive timeout) and waits for its end, so no
// host that has stopped leaves one behind: the pass draws its nonce from OpenSSL, and a thread still in
// it when the next host starts, or when the process ends, would share libcrypto with a teardown.
class PublicAddressThread {
 public:
  PublicAddressThread() = default;
  PublicAddressThread(std::shared_ptr<PublicAddressStop> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  PublicAddressThread(PublicAddressThread&& other) noexcept
      : stop_(std::move(other.stop_)), thread_(std::move(other.thread_)) {}
  PublicAddressThread& operator=(PublicAddressThread&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~PublicAddressThread() { stop(); }
  void stop() {
    if (stop_) std::exchange(stop_, nullptr)->raise();
    if (thread_.joinable()) thread_.join();
  }
  // Whether the thread was started (and not stopped yet).
  explicit operator bool() const { return stop_ != nullptr; }

 private:
  std::shared_ptr<PublicAddressStop> stop_;
  std::thread thread_;
};

// Starts "quorblend-public-ip"; an empty handle when the thread could not be created.
PublicAddressThread start_public_address_thread(std::weak_ptr<HostShared> shared, bool address_in_settings,
                                                PublicAddressTimings timings = {});

}  // namespace quorblend::host
