// The public-address echo: three attempts of one request and one reply on a socket of its own.

#include <openssl/rand.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/threads.hpp"
#include "core/host_log.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/public_address.hpp"
#include "stream_host/signalling/rendezvous.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// One request and the wait for one datagram; nothing when the time ran out or the receive failed.
std::optional<std::pair<std::size_t, udp::endpoint>> exchange_once(asio::io_context& io, udp::socket& socket,
                                                                   const udp::endpoint& server,
                                                                   std::span<const std::uint8_t> request,
                                                                   std::span<std::uint8_t> buffer,
                                                                   std::chrono::milliseconds limit, bool& send_failed) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(request.data(), request.size()), server, 0, ec);
  if (ec) {
    // Lets the caller tell a refused send, which ends the whole pass, from an empty result after a
    // sent request, which only costs one attempt.
    send_failed = true;
    return std::nullopt;
  }
  std::optional<std::pair<std::size_t, udp::endpoint>> got;
  udp::endpoint sender;
  asio::steady_timer timer(io, limit);
  bool done = false;
  // The handlers capture this function's locals by reference. That holds because run() below
  // returns only after both have completed, so neither can fire once the locals are gone.
  socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                            [&](const boost::system::error_code& rec, std::size_t n) {
                              done = true;
                              // Without this cancel, run() would keep waiting for the rest of the
                              // limit even though the datagram is already in.
                              timer.cancel();
                              if (!rec) got.emplace(n, sender);
                            });
  timer.async_wait([&](const boost::system::error_code& tec) {
    // Cancelling the socket completes the pending receive with an error, so `got` stays empty and
    // run() has no work left. The `done` test covers a timer that expires just as the datagram
    // arrives.
    if (!tec && !done) socket.cancel();
  });
  // The io_context is shared by all attempts and is left stopped when run() finishes. Without the
  // restart, the second attempt's run() would return at once.
  io.restart();
  io.run();
  return got;
}

}  // namespace

// The nonce fills bytes 8 to 15, where read_echo_reply looks for it in the answer. Bytes that
// neither copy reaches stay zero.
std::array<std::uint8_t, kEchoRequestBytes> echo_request(const std::array<std::uint8_t, 8>& nonce) {
  std::array<std::uint8_t, kEchoRequestBytes> out{};
  std::copy(kEchoMagic.begin(), kEchoMagic.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
  return out;
}

// Accepts a reply only if it repeats the magic and this pass's nonce. Byte 16 then gives the
// address family and the address starts at byte 17. The first size check keeps every read up to
// byte 16 in range.
std::optional<IpAddress> read_echo_reply(std::span<const std::uint8_t> reply, const std::array<std::uint8_t, 8>& nonce) {
  if (reply.size() < 19) return std::nullopt;
  if (!std::equal(kEchoMagic.begin(), kEchoMagic.end(), reply.begin())) return std::nullopt;
  if (!std::equal(nonce.begin(), nonce.end(), reply.begin() + 8)) return std::nullopt;
  if (reply[16] == 4) {
    // 17 bytes of header, 4 of address and 2 more that are required but not read: 23. The IPv6
    // form has 16 address bytes, hence 17 + 16 + 2 = 35.
    if (reply.size() < 23) return std::nullopt;
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(reply.begin() + 17, 4, b.begin());
    return IpAddress(asio::ip::address_v4(b));
  }
  if (reply[16] == 6) {
    if (reply.size() < 35) return std::nullopt;
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(reply.begin() + 17, 16, b.begin());
    return IpAddress(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// Runs only while the rendezvous is set to Off. True means a matching echo arrived, even if its
// address was then refused; false means setup or sending failed, or three attempts brought nothing
// usable.
bool public_address_pass(HostShared& shared, bool address_in_settings, const PublicAddressTimings& timings) {
  if (shared.config.rendezvous.kind != Choice::Kind::Off) return false;
  const RendezvousEndpoint endpoint = rendezvous_endpoint(shared.config);
  asio::io_context io;
  boost::system::error_code ec;
  udp::resolver resolver(io);
  // This lookup blocks the calling thread and is not bounded by receive_timeout, which covers only
  // the waits for replies.
  const auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) return false;
  std::optional<udp::endpoint> server;
  for (const auto& entry : results) {
    // The socket below is opened for IPv4, so the first IPv4 result is taken and a name with only
    // IPv6 addresses ends the pass.
    if (entry.endpoint().address().is_v4()) {
      server = entry.endpoint();
      break;
    }
  }
  if (!server) return false;
  udp::socket socket(io);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return false;

  std::array<std::uint8_t, 8> nonce{};
  // One nonce serves all three attempts, so a late answer to the first request still counts during
  // the second. If no random bytes can be had, the pass ends rather than send a predictable nonce.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
  const auto request = echo_request(nonce);
  // One byte more than the longest reply taken, so a longer datagram shows as too long everywhere.
  std::array<std::uint8_t, kMaxEchoReplyBytes + 1> buffer{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool send_failed = false;
    auto got = exchange_once(io, socket, *server, request, buffer, timings.receive_timeout, send_failed);
    if (send_failed) return false;
    // A datagram that is too long, comes from another address or does not parse uses up its
    // attempt at once, without waiting out the remaining time. With a 2 s timeout, three silent
    // attempts take about 6 s.
    if (!got || got->first > kMaxEchoReplyBytes) continue;
    if (!got->second.address().is_v4() || got->second.address() != server->address()) continue;
    const auto address = read_echo_reply(std::span<const std::uint8_t>(buffer.data(), got->first), nonce);
    if (!address) continue;
    socket.close(ec);
    const std::string text = ip_text(*address);
    // The echo is as untrusted as the meeting point: only a public unicast address is kept.
    const auto usable = normalize_public_address(text);
    if (!usable) {
      detail::host_log("red: el punto de encuentro dice que la dirección pública es " + text +
                       ", que no es una dirección pública; no se guarda");
      // The server did answer, so asking again in this pass is pointless.
      return true;
    }
    // The log lines depend on the update's result, so a pass for which it returns false adds
    // nothing to the log.
    if (update_public_address(shared, *usable)) {
      if (address_in_settings) {
        detail::host_log("red: la dirección pública que se ve desde fuera es " + *usable +
                         " (los móviles reciben la escrita en el PC)");
      } else {
        detail::host_log("red: la dirección pública de esta casa es " + *usable +
                         " (los móviles emparejados la reciben solos para poder entrar desde fuera)");
      }
    }
    return true;
  }
  return false;
}

void PublicAddressStop::raise() {
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

// Returns true once stop is raised, at once if that happened before the call, and false when the
// limit runs out. The predicate keeps spurious wakeups from ending the wait early.
bool PublicAddressStop::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return raised_; });
}

// Thread body: the first pass runs immediately and later ones follow after pass_interval. With a
// null `stop` the wait is a plain sleep, and the loop then ends only when the host record is gone.
void discover_public_address(std::weak_ptr<HostShared> shared, bool address_in_settings,
                             PublicAddressTimings timings, std::shared_ptr<PublicAddressStop> stop) {
  for (bool first = true;; first = false) {
    if (!first) {
      if (stop) {
        if (stop->wait_for(timings.pass_interval)) return;
      } else {
        std::this_thread::sleep_for(timings.pass_interval);
      }
    }
    // The strong reference lasts for one pass and is dropped before the next wait, so this thread
    // does not keep the host record alive between passes.
    auto strong = shared.lock();
    if (!strong) return;
    // An exception leaving the thread's function would terminate the process.
    try {
      public_address_pass(*strong, address_in_settings, timings);
    } catch (const std::exception&) {
      // A failure of one pass is silent; the next one comes at its time.
    }
  }
}

PublicAddressThread start_public_address_thread(std::weak_ptr<HostShared> shared, bool address_in_settings,
                                                PublicAddressTimings timings) {
  // One stop object is shared by the thread and the returned handle, so raising it through the
  // handle wakes the wait between passes.
  auto stop = std::make_shared<PublicAddressStop>();
  try {
    // `stop` is captured by copy because the handle still needs its own; `mutable` lets the body
    // move its captures onward.
    std::thread thread([shared = std::move(shared), address_in_settings, timings, stop]() mutable {
      platform::set_current_thread_name("quorblend-public-ip");
      discover_public_address(std::move(shared), address_in_settings, timings, std::move(stop));
    });
    return PublicAddressThread(std::move(stop), std::move(thread));
  } catch (const std::system_error&) {
    // The system could not start a thread: the caller gets an empty handle and no discovery runs.
    return {};
  }
}

}  // namespace quorblend::host
