// What the knock rule learns of the phone-link runtime: one place wires every reading, so the program
// and its tests install the same ones.
#include "runtime_internal.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/pads/phone_pad.hpp"
#include "zq/pads/usbip_attach.hpp"

namespace quorblend::zq {

PhoneLinkState runtime_phone_link_state(const link::LinkStoreHandle& store) {
  PhoneLinkState link;
  link.is_pinned = [store](const host::IpAddress& ip) { return phone_pinned_at(store, ip); };
  link.connected = [] { return phone_linked().load(); };
  link.retry_waiting = [] { return backing_off().load(); };
  link.pad_attached = [] { return usbip_attached().load(); };
  // "Phone pad in use": the last report of the phone's own virtual pads, on the same clock.
  link.last_pad_input_ms = [] { return phone_pad_last_report_ms().load(); };
  link.now_ms = [] { return phone_pad_clock_ms(); };
  return link;
}

}  // namespace quorblend::zq
