/*
 * Runs the pad-as-mouse mode for a pad on the link and reports it to the panel as text lines. The
 * constructor starts a thread on a share it owns, and the mode's hooks send through whatever
 * sender the slot holds at that moment. The destructor stops the share and then joins. Since the
 * thread keeps a reference to the slot, the slot must outlive the object.
 */
#include "zq/pads/link_pad_mouse.hpp"

#include <thread>

#include "platform/log.hpp"
#include "stream_input/cursor.hpp"
#include "stream_input/injector.hpp"

namespace quorblend::zq {

PanelLineSlot& panel_line_slot() {
  static PanelLineSlot slot;
  return slot;
}

// With no sender in the slot the line is dropped and false comes back; nothing is kept for later.
bool send_link_line(PanelLineSlot& slot, PanelLine line) {
  auto sender = slot.clone();
  if (!sender) return false;
  return sender->send(std::move(line));
}

std::atomic<std::uint32_t>& keyboard_seq() {
  static std::atomic<std::uint32_t> seq{0};
  return seq;
}

void send_keyboard_check(PanelLineSlot& slot) {
  const bool ibeam = input::cursor_is_ibeam(input::system_input());
  // fetch_add gives the old value, so the first check carries 1. The rising number tells two
  // checks with the same show value apart.
  const std::uint32_t seq = keyboard_seq().fetch_add(1) + 1;
  (void)send_link_line(slot, PanelLineLocal{std::string("keyboard.show=") + (ibeam ? "1" : "0") +
                                            ";keyboard.seq=" + std::to_string(seq)});
}

void run_link_pad_mouse(std::shared_ptr<pads::PadMouseShare> share, PanelLineSlot& slot, pads::PadMouseClock clock) {
  pads::PadMouseHooks hooks;
  hooks.mode_changed = [&slot](bool on) {
    send_link_line(slot, PanelLineLocal{std::string("pad.mouse=") + (on ? "1" : "0")});
    platform::log_message(on ? "mando como ratón: ACTIVADO; el juego ve el mando en reposo"
                             : "mando como ratón: desactivado; el mando vuelve al juego");
  };
  hooks.clicked = [&slot] { send_keyboard_check(slot); };
  pads::run_pad_mouse_loop(std::move(share), "mando", std::move(clock), std::move(hooks));
}

LinkPadMouse::LinkPadMouse(PanelLineSlot& slot, pads::PadMouseClock clock)
    : share_(std::make_shared<pads::PadMouseShare>()) {
  // Set before the thread exists, so the loop cannot read the share earlier.
  share_->start_on = false;
  try {
    thread_ = std::thread([share = share_, &slot, clock = std::move(clock)]() mutable {
      run_link_pad_mouse(std::move(share), slot, std::move(clock));
    });
  } catch (const std::system_error&) {
    // The pad works without the mode.
  }
}

LinkPadMouse::~LinkPadMouse() {
  pads::stop_pad_mouse(*share_);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<LinkPadMouse> spawn_link_pad_mouse(PanelLineSlot& slot, pads::PadMouseClock clock) {
  return std::make_unique<LinkPadMouse>(slot, std::move(clock));
}

}  // namespace quorblend::zq
