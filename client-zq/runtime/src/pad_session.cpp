// One pad session: Windows has imported the phone's pad over the local USB/IP connection and the phone
// granted it. Windows' USB requests travel to the phone as link records (the relay), the phone's
// completions come back as USB/IP replies (the pad input task, which reads everything else the phone
// sends as well), until Windows lets go of the pad, the link ends or the user asks for another device.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"
#include "usbip_protocol/stream_io.hpp"
#include "zq/core/log.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "core/hex.hpp"
#include "zq/core/text.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// ---- The whole pad session ---------------------------------------------------------------------------

namespace {

// The page's commands join the phone's requests in one queue, in arrival order.
asio::awaitable<void> forward_haptic_commands(PadSession& ps, host::Receiver<HapticsRequest> commands) {
  for (;;) {
    auto [ec, command] = co_await commands.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !command) co_return;
    (void)ps.haptic_work.send(std::move(*command));
  }
}

// Vibration, latency and the panel: their ends never end the pad session.
asio::awaitable<void> announce_task(PadSession& ps, std::optional<host::Receiver<std::uint64_t>> notices) {
  if (!notices) co_return;
  (void)co_await driver_control_sequence(ps, std::move(*notices));
}

asio::awaitable<void> pad_side_tasks(PadSession& ps, host::Receiver<HapticsRequest> commands,
                                     host::Receiver<PanelLine> lines,
                                     std::optional<host::Receiver<std::uint64_t>> announce) {
  co_await (haptics_task(ps) && forward_haptic_commands(ps, std::move(commands)) && latency_task(ps) &&
            vibration_settings_task(ps, std::move(lines)) && announce_task(ps, std::move(announce)));
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<RuntimeResult<PadSessionEnd>> start_pad_session(PadSession& ps, std::uint32_t captured) {
  ps.mouse->running.store(true);
  auto work = host::make_channel<HapticWork>();
  ps.haptic_work = work.first;
  ps.haptic_work_rx = std::move(work.second);
  auto out = host::make_channel<std::vector<std::uint8_t>>();
  ps.link_out = out.first;
  ps.link_out_rx = std::move(out.second);
  auto lines = host::make_channel<PanelLine>();
  set_vibration_settings_sender(panel_line_slot(), std::optional<host::Sender<PanelLine>>(lines.first));
  auto commands = host::make_channel<HapticsRequest>();
  set_haptics_sender(ps.bus.haptics_slot, std::optional<HapticsSender>(commands.first));
  // Only the slots hold the senders: emptying them closes the channels.
  lines.first = {};
  commands.first = {};
  // Read at the start of every pad session; subscribed before Windows' requests flow.
  std::optional<host::Receiver<std::uint64_t>> announce;
  if (announce_switch_on()) announce = ps.completions.subscribe();
  auto side = pad_side_tasks(ps, std::move(commands.second), std::move(lines.second), std::move(announce));
  // The reading side and its writer end the session the same way: the phone is gone (or stopped reading).
  auto reading = [&ps]() -> asio::awaitable<RuntimeResult<void>> {
    auto either = co_await (pad_input_task(ps) || link_output_task(ps));
    co_return either.index() == 0 ? std::move(std::get<0>(either)) : std::move(std::get<1>(either));
  };
  auto ended = co_await (relay_usbip_commands(ps) || reading() || wait_device_change(captured) || std::move(side));
  set_haptics_sender(ps.bus.haptics_slot, std::optional<HapticsSender>{});
  set_vibration_settings_sender(panel_line_slot(), std::optional<host::Sender<PanelLine>>{});
  ps.completions.close();
  pads::stop_pad_mouse(*ps.mouse);
  if (ps.limits.events_dropped != 0 || ps.limits.lines_folded != 0) {
    log_message("mando: " + std::to_string(ps.limits.events_dropped) +
                " informes no mostrados en la página (uno por fotograma como mucho) y " +
                std::to_string(ps.limits.lines_folded) + " cambios de botones sin línea propia en esta sesión");
  }
  boost::system::error_code ignored;
  ps.usbip.shutdown(tcp::socket::shutdown_send, ignored);
  // Dropped by whoever awaits the session (a knock that wins, the bridge going away): the cancellation
  // reached every task, and the relay's read cut short by it is not Windows letting go of the pad.
  // (Asked of the state itself: co_awaiting anything else in a cancelled coroutine throws.)
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(failure(std::string(kPadSessionCancelled)));
  }
  switch (ended.index()) {
    case 0: {
      auto& r = std::get<0>(ended);
      if (!r) co_return std::unexpected(r.error());
      co_return PadSessionEnd::Driver;
    }
    case 1: {
      auto& r = std::get<1>(ended);
      if (!r) co_return std::unexpected(r.error());
      co_return PadSessionEnd::Server;
    }
    default:
      co_return PadSessionEnd::Switch;
  }
}

std::string pad_session_end_text(const RuntimeResult<PadSessionEnd>& end) {
  if (!end) return "Err(" + end.error().chain() + ")";
  switch (*end) {
    case PadSessionEnd::Driver: return "Ok(Driver)";
    case PadSessionEnd::Server: return "Ok(Server)";
    case PadSessionEnd::Switch: return "Ok(Switch)";
  }
  return "Ok(?)";
}

}  // namespace quorblend::zq
