// The pad session's vibration: the phone's 0x41 requests and the page's patterns played on the pad as GIP
// rumble commands of the PC's own (OUT transfers on endpoint 1), each step waited for and answered.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "zq/core/log.hpp"
#include <cstdio>

#include "stream_pads/gip_state.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;

// ---- Vibration injected by the PC --------------------------------------------------------------------

asio::awaitable<std::optional<std::int32_t>> wait_transfer_completion(host::Receiver<std::uint64_t>& notices,
                                                                      std::uint32_t link_seq,
                                                                      std::chrono::milliseconds wait) {
  // Each notice packs two values: the low 32 bits hold the link sequence number, the high 32 bits
  // the signed status. So 0xFFFFFFFF00000007 reads as transfer 7 with status -1. Notices for other
  // transfers are taken and discarded, so a receiver can follow only one transfer at a time. A
  // closed channel gives the same empty result as a timeout.
  auto matching = [&]() -> asio::awaitable<std::optional<std::int32_t>> {
    for (;;) {
      auto [ec, notice] = co_await notices.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !notice) co_return std::nullopt;
      if (static_cast<std::uint32_t>(*notice) == link_seq) co_return static_cast<std::int32_t>(*notice >> 32);
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  // The first side to finish cancels the other, so no read of the channel stays pending once the
  // deadline wins. Index 0 is the matching side, whose own result may still be empty.
  auto raced = co_await (matching() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::nullopt;
}

asio::awaitable<RuntimeResult<std::uint32_t>> send_synthetic_transfer(PadSession& ps, std::span<const std::uint8_t> data) {
  // `data` is a view, not a copy: the caller's bytes must stay alive until the send has finished,
  // as the array local to play_step does while it awaits.
  auto write = [&ps, data](link::LinkWriter& writer) -> asio::awaitable<link::IoResult<std::uint64_t>> {
    co_return co_await link::send_transfer_record(writer, 1, data, ps.token);
  };
  co_return co_await send_tracked(ps, next_synthetic_seqnum(), 0, "háptica", write);
}

std::optional<HapticRequest> parse_haptic_request(std::span<const std::uint8_t> r) {
  // The highest byte read below is r[47], so the length check covers every access. A short or
  // differently tagged body yields no request.
  if (r.size() < 48 || r[0] != 0x41) return std::nullopt;
  HapticRequest h;
  h.token = platform::get_le32(r, 25);
  h.request = platform::get_le32(r, 33);
  h.mask = r[37];
  for (std::size_t i = 0; i < 4; ++i) h.levels[i] = r[38 + i];
  // Little-endian: the bytes 0x2C 0x01 give 300 ms.
  h.on_ms = static_cast<std::uint16_t>(r[42] | r[43] << 8);
  h.off_ms = static_cast<std::uint16_t>(r[44] | r[45] << 8);
  h.repeat = r[46];
  h.mode = r[47];
  return h;
}

std::array<std::uint8_t, 13> gip_rumble_packet(std::uint8_t sequence, std::uint8_t mask,
                                               const std::array<std::uint8_t, 4>& levels) {
  // The fourth byte counts what follows the first four, 13 - 4 = 9, so it must change together
  // with the array's size.
  return {0x09, 0x00, sequence, 0x09, 0x00, mask, levels[0], levels[1], levels[2], levels[3], 0xFF, 0x00, 0xEB};
}

std::vector<std::uint8_t> haptic_result_record(std::uint32_t token, std::uint32_t request, std::int32_t status,
                                               const std::array<std::uint8_t, 4>& levels, std::uint8_t step, bool last) {
  // All 48 bytes start at zero, so one that is not set below, such as r[45], goes out as zero.
  std::vector<std::uint8_t> r(48, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  r[0] = 0x42;
  put32(25, token);
  // 15 is the number of bytes from offset 33 to the end, 48 - 33, and has to follow any change in
  // the record's size.
  put32(29, 15);
  put32(33, request);
  // A negative status travels as two's complement: -1 becomes four 0xFF bytes.
  put32(37, static_cast<std::uint32_t>(status));
  for (std::size_t i = 0; i < 4; ++i) r[41 + i] = levels[i];
  r[46] = step;
  r[47] = last ? 1 : 0;
  return r;
}

namespace {

void publish_haptic(UiBus& bus, const std::array<std::uint8_t, 4>& l) {
  bus.events.send(UiEvent{"haptic", "{\"lt\":" + std::to_string(l[0]) + ",\"rt\":" + std::to_string(l[1]) +
                                        ",\"lm\":" + std::to_string(l[2]) + ",\"rm\":" + std::to_string(l[3]) + "}"});
}

}  // namespace

asio::awaitable<void> send_haptic_result(PadSession& ps, std::uint32_t request, std::int32_t status,
                                         const std::array<std::uint8_t, 4>& levels, std::uint8_t step, bool last) {
  const auto record = haptic_result_record(ps.token, request, status, levels, step, last);
  // The lock is kept for the whole write because other tasks write to the same link and their
  // frames could otherwise interleave. A failed write is only logged, so the caller is not told.
  co_await ps.link_lock.lock();
  AsyncGuard held(ps.link_lock);
  if (auto sent = co_await link::write_framed(ps.link_writer, record); !sent) {
    log_message("0x42 (#" + std::to_string(request) + ") no enviado: " + link::to_text(sent.error()));
  }
}

asio::awaitable<void> sleep_ms(std::uint32_t ms) {
  // With use_awaitable a cancelled wait becomes an exception, so cancellation unwinds the caller
  // instead of letting it go on to its next step.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Gives 0 when the transfer completed, -1 when it could not be sent, -2 when its status was
// negative and -3 when no completion came in time. `notices` must be subscribed before the call,
// or a quick completion could pass unseen between the send and the wait. `error` is filled for -1
// and -2 only; on -3 the caller words its own.
asio::awaitable<std::int32_t> play_step(PadSession& ps, host::Receiver<std::uint64_t>& notices, std::uint8_t mask,
                                        const std::array<std::uint8_t, 4>& levels, std::chrono::milliseconds wait,
                                        std::string* error, std::uint8_t* sequence) {
  // The counter is raised before use, so a packet carries the stored value plus one. Callers that
  // pass no counter of their own share the session's.
  const auto packet = gip_rumble_packet(++(sequence ? *sequence : ps.haptic_sequence), mask, levels);
  auto seq = co_await send_synthetic_transfer(ps, packet);
  if (!seq) {
    if (error) *error = seq.error().chain();
    co_return -1;
  }
  auto status = co_await wait_transfer_completion(notices, *seq, wait);
  if (!status) co_return -3;
  if (*status < 0) {
    if (error) *error = "el mando rechazó el 0x09 (status " + std::to_string(*status) + ")";
    co_return -2;
  }
  // The page hears of the levels only once the transfer has completed, so it does not show a step
  // that failed.
  publish_haptic(ps.bus, levels);
  co_return 0;
}

namespace {

asio::awaitable<void> play_haptic_request(PadSession& ps, host::Receiver<std::uint64_t>& notices, const HapticRequest& r) {
  const std::array<std::uint8_t, 4> none{};
  // A request for another token is answered with -1, marked as the last answer, and nothing is
  // sent to the pad.
  if (r.token != ps.token) {
    log_message("0x41 #" + std::to_string(r.request) + " para el token " + platform::hex_number(r.token) + ", pero el reclamado es " +
                platform::hex_number(ps.token) + ": sin camino");
    co_await send_haptic_result(ps, r.request, -1, none, 0, true);
    co_return;
  }
  const std::uint8_t mask = r.mask & 0x0F;
  log_message("vibración pedida por el servidor (#" + std::to_string(r.request) + ", modo " + std::to_string(r.mode) +
              ", máscara " + platform::hex_number(mask, 2) + ", niveles [" + std::to_string(r.levels[0]) + ", " +
              std::to_string(r.levels[1]) + ", " + std::to_string(r.levels[2]) + ", " + std::to_string(r.levels[3]) + "])");
  std::vector<std::pair<std::array<std::uint8_t, 4>, std::uint32_t>> steps;
  if (r.mode == 1) {
    steps.push_back({r.levels, 0});
  } else {
    // `j <= r.repeat` gives repeat + 1 cycles. With repeat 1, on 100 and off 50 the steps are
    // levels for 100 ms, zero for 50, levels for 100, then zero with no pause. Mode 1 has a single
    // step and no closing zero.
    for (std::uint32_t j = 0; j <= r.repeat; ++j) {
      steps.push_back({r.levels, r.on_ms});
      steps.push_back({none, j == r.repeat ? 0u : r.off_ms});
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int32_t status = co_await play_step(ps, notices, mask, steps[i].first, std::chrono::seconds(2), nullptr);
    const bool final_step = i + 1 == steps.size();
    // The answer goes out before the step's pause. A failed step is marked last too, since the
    // steps after it are not played.
    co_await send_haptic_result(ps, r.request, status, steps[i].first, static_cast<std::uint8_t>(i + 1),
                                status != 0 || final_step);
    if (status != 0) {
      log_message("háptica remota #" + std::to_string(r.request) + ": falló (status " + std::to_string(status) + ")");
      co_return;
    }
    // This pause holds up haptics_task itself, so whatever is queued meanwhile waits until the
    // whole request is over.
    if (steps[i].second > 0) co_await sleep_ms(steps[i].second);
  }
  log_message("háptica remota #" + std::to_string(r.request) + ": enviada");
}

}  // namespace

std::optional<std::vector<std::pair<std::uint8_t, std::uint32_t>>> pattern_steps(std::string_view name) {
  using Steps = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  if (name == "fuerte") return Steps{{100, 600}};
  if (name == "rafaga") return Steps{{100, 120}};
  if (name == "suave") return Steps{{35, 600}};
  // Each pair is an intensity and its milliseconds: four bursts and three gaps of 100 ms, 700 ms
  // in all plus the wait for each completion. The list ends with the motor on; play_pattern adds
  // the stop.
  if (name == "pulso") return Steps{{100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}};
  return std::nullopt;
}

namespace {

// Sending moves the reply channel out of the command, so each path must answer a command just
// once.
void answer(HapticsRequest& command, std::expected<std::string, std::string> result) {
  (void)std::move(command.reply).send(std::move(result));
}

asio::awaitable<void> play_pattern(PadSession& ps, host::Receiver<std::uint64_t>& notices, HapticsRequest& command) {
  const Motor* motor = nullptr;
  for (const auto& m : kMotors) {
    if (m.name == command.motor) motor = &m;
  }
  if (!motor) {
    answer(command, std::unexpected("motor desconocido: " + command.motor));
    co_return;
  }
  auto steps = pattern_steps(command.pattern);
  if (!steps) {
    answer(command, std::unexpected("patrón desconocido: " + command.pattern));
    co_return;
  }
  // The closing step turns the motor off; its duration of 0 skips the sleep.
  steps->push_back({0, 0});
  std::optional<std::string> held;
  for (const auto& [intensity, duration] : *steps) {
    std::array<std::uint8_t, 4> levels{};
    // Level index and mask come from the same table entry, so the other three levels stay at zero.
    levels[motor->level] = intensity;
    std::string error;
    const std::int32_t status = co_await play_step(ps, notices, motor->mask, levels, std::chrono::seconds(2), &error);
    if (status == -3) error = "sin completion del servidor en 2 s";
    if (status != 0) {
      held = error;
      break;
    }
    if (duration > 0) co_await sleep_ms(duration);
  }
  std::string outcome = "enviado";
  if (held) outcome = "falló: " + *held;
  log_message("háptica por el puente: motor " + command.motor + " (bit de máscara " + platform::hex_number(motor->mask, 2) + "), patrón " +
              command.pattern + ": " + outcome);
  if (held) answer(command, std::unexpected(*held));
  else answer(command, "GIP 0x09, bit " + platform::hex_number(motor->mask, 2));
}

}  // namespace

asio::awaitable<void> haptics_task(PadSession& ps) {
  // One subscription, made before the first transfer, serves every step played by this task.
  auto notices = ps.completions.subscribe();
  // Holds an item that was taken from the queue while looking ahead but could not be merged; it is
  // played before the queue is read again, which keeps arrival order.
  std::optional<HapticWork> next;
  for (;;) {
    if (!next) {
      auto [ec, work] = co_await ps.haptic_work_rx.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !work) co_return;
      next = std::move(work);
    }
    HapticWork work = std::move(*next);
    next.reset();
    if (auto* request = std::get_if<HapticRequest>(&work)) {
      // A newer set-levels request replaces one that has not been played yet.
      while (request->mode == 1) {
        // Only neighbours merge. With set-levels A, set-levels B, a pattern and set-levels C
        // queued, A is dropped, B is played, the pattern goes to `next` and C waits behind it.
        auto queued = ps.haptic_work_rx.try_receive();
        if (!queued) break;
        auto* newer = std::get_if<HapticRequest>(&*queued);
        if (!newer || newer->mode != 1) {
          next = std::move(queued);
          break;
        }
        // The replaced request still gets its final answer, with status 1, before its fields are
        // overwritten.
        co_await send_haptic_result(ps, request->request, 1, {}, 0, true);
        *request = *newer;
      }
      co_await play_haptic_request(ps, notices, *request);
      continue;
    }
    auto& command = std::get<HapticsRequest>(work);
    if (command.kind != HapticsRequest::Levels) {
      co_await play_pattern(ps, notices, command);
      continue;
    }
    // Affects only the wording of the timeout answer below, not what is played.
    bool pattern_behind = false;
    for (;;) {
      auto queued = ps.haptic_work_rx.try_receive();
      if (!queued) break;
      auto* newer = std::get_if<HapticsRequest>(&*queued);
      if (!newer || newer->kind != HapticsRequest::Levels) {
        pattern_behind = newer != nullptr;
        next = std::move(queued);
        break;
      }
      // The older command must be answered before the assignment below replaces it together with
      // its reply channel.
      answer(command, std::string("sustituido"));
      command = std::move(*newer);
    }
    std::string error;
    const std::int32_t status =
        co_await play_step(ps, notices, 0x0F, command.levels, std::chrono::seconds(1), &error);
    if (status == 0) answer(command, std::string("niveles"));
    else if (status == -3) answer(command, std::unexpected(std::string(pattern_behind ? "sin completion" : "sin completion del servidor en 1 s")));
    else answer(command, std::unexpected(error));
  }
}

}  // namespace quorblend::zq
