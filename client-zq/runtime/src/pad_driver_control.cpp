// The pad session's announce sequence: after Windows' own SET_CONFIGURATION(1) completed, five control
// requests of the PC's own, each waited for, never answered to Windows.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "zq/core/log.hpp"
#include "platform/environment.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;

// ---- The announce sequence after Windows configured the pad ------------------------------------------

bool announce_switch_on() { return platform::env_var("QUORBLEND_ANNOUNCE_KICK") == std::optional<std::string>("1"); }

namespace {

struct InjectedRequest {
  // USB setup packet in wire order, 16-bit fields low byte first: a final 0x40, 0x00 asks for 64
  // bytes.
  std::array<std::uint8_t, 8> setup;
  std::string_view name;
};
constexpr InjectedRequest kAnnounceSequence[] = {
    {{0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "SET_INTERFACE(1, alt 0)"},
    {{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, "GET_DESCRIPTOR(dispositivo, 64)"},
    {{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, "GET_DESCRIPTOR(dispositivo, 18)"},
    {{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "SET_CONFIGURATION(1)"},
    {{0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "SET_INTERFACE(1, alt 0)"},
};

}  // namespace

// Returns an error only when a send fails; a closed notice channel or a missing completion ends
// the sequence as a success. `ps` is held by reference, so it must outlive the coroutine.
asio::awaitable<RuntimeResult<void>> driver_control_sequence(PadSession& ps, host::Receiver<std::uint64_t> notices) {
  for (;;) {
    auto [ec, notice] = co_await notices.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !notice) co_return RuntimeResult<void>{};
    bool matches = false;
    {
      // The lock's scope ends before the next `co_await`, so the mutex is never held while the
      // coroutine is suspended.
      std::lock_guard lock(ps.set_config_mutex);
      // A notice packs the link sequence number in its low 32 bits and the signed status in its
      // high 32: 0xFFFFFFFF00000007 is transfer 7 with status -1. The cast keeps the low half.
      matches = ps.set_config.present && ps.set_config.link_seq == static_cast<std::uint32_t>(*notice);
    }
    // Notices of other transfers are consumed here and dropped.
    if (!matches) continue;
    log_message("puente: SET_CONFIGURATION del driver completado (status " +
                std::to_string(static_cast<std::int32_t>(*notice >> 32)) + "); arranca la secuencia de anuncio");
    break;
  }
  for (const auto& request : kAnnounceSequence) {
    auto write = [&ps, &request](link::LinkWriter& writer) -> asio::awaitable<link::IoResult<std::uint64_t>> {
      co_return co_await link::send_control_transfer(writer, platform::get_le64(request.setup, 0), {}, ps.token);
    };
    // The top bit of the first setup byte is the direction: 0x80 gives 1 (device to host), 0x01
    // gives 0.
    auto sent = co_await send_tracked(ps, next_synthetic_seqnum(), static_cast<std::uint32_t>(request.setup[0] >> 7),
                                      "inyectada", write);
    if (!sent) co_return std::unexpected(sent.error());
    const std::uint32_t link_seq = *sent;
    auto status = co_await wait_transfer_completion(notices, link_seq, std::chrono::seconds(5));
    // Only a missing completion stops the sequence; a non-zero status is logged and the next
    // request still goes out.
    if (!status) {
      log_message("puente: " + std::string(request.name) + " inyectado → sin completion en 5 s; se abandona la secuencia");
      co_return RuntimeResult<void>{};
    }
    log_message("puente: " + std::string(request.name) + " inyectado → status " + std::to_string(*status));
  }
  co_return RuntimeResult<void>{};
}

}  // namespace quorblend::zq
