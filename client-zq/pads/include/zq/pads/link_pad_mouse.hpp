#pragma once
// The pad-as-mouse mode of the pad the phone link carries (the link flavour): the same clock as the
// virtual pads' mode, but its mode changes and clicks into text fields go to the pad session's
// vibration settings task as local panel lines ("pad.mouse=1", "keyboard.show=1;keyboard.seq=7").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "core/channel.hpp"
#include "stream_pads/pad_mouse.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {

// One line of key=value pairs separated by ";": from the phone with its request number, or local.
struct PanelLineFromPhone {
  std::string text;
  std::uint32_t request = 0;
};
struct PanelLineLocal {
  std::string text;
};
using PanelLine = std::variant<PanelLineFromPhone, PanelLineLocal>;
using PanelLineSlot = SenderSlot<host::Sender<PanelLine>>;

// The process's panel line slot (filled while a pad session runs).
PanelLineSlot& panel_line_slot();

// Queues the line on the slot's channel; false (the line dropped) when the slot is empty or the channel
// closed. Never blocks; any thread.
bool send_link_line(PanelLineSlot& slot, PanelLine line);

// Shared by the pad-as-mouse clicks and the phone's own pointer clicks: each use adds 1 first.
std::atomic<std::uint32_t>& keyboard_seq();

// The keyboard check after a click (once Windows had time to change the pointer): whether a text field
// is under the pointer, sent on the slot as "keyboard.show={0|1};keyboard.seq={n}".
void send_keyboard_check(PanelLineSlot& slot);

// The link flavour's thread body: `share` comes with start_on false.
void run_link_pad_mouse(std::shared_ptr<pads::PadMouseShare> share, PanelLineSlot& slot, pads::PadMouseClock clock = {});
// A share and its link-flavour thread, owned: the thread is stopped and joined when this goes, so it
// never runs on past the pad session into the program's end (it uses the slot and the system's input).
class LinkPadMouse {
 public:
  LinkPadMouse(PanelLineSlot& slot, pads::PadMouseClock clock);
  LinkPadMouse(const LinkPadMouse&) = delete;
  LinkPadMouse& operator=(const LinkPadMouse&) = delete;
  ~LinkPadMouse();

  const std::shared_ptr<pads::PadMouseShare>& share() const { return share_; }

 private:
  std::shared_ptr<pads::PadMouseShare> share_;
  std::thread thread_;
};
std::unique_ptr<LinkPadMouse> spawn_link_pad_mouse(PanelLineSlot& slot, pads::PadMouseClock clock = {});

}  // namespace quorblend::zq
