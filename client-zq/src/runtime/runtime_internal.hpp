#pragma once
// What the runtime's own files share and nobody else calls.

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "zq/pads/phone_pad.hpp"
#include "usbip_protocol/wire.hpp"
#include "zq/pads/usbip_attach.hpp"
#include "zq/runtime.hpp"

namespace quorblend::zq {

void set_pending_phone(std::optional<PendingPhone> pending);

// A USB vendor or product id as four lower-case hexadecimal digits.
inline std::string usb_id_text(std::uint16_t id) { return hex_lower(std::array{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}); }

inline RuntimeFailure failure(std::string text) { return RuntimeFailure{std::move(text), {}}; }
inline RuntimeFailure failure(std::string text, std::string cause) {
  return RuntimeFailure{std::move(text), {std::move(cause)}};
}

// Runs a blocking call on the pool when there is one, else here.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool* pool, F fn) {
  if (pool) co_return co_await pool->run(std::move(fn));
  co_return fn();
}

// ---- The pad's USB/IP export ----------------------------------------------------------------------

// The exported device from the phone's descriptor dump (an LZ4 block: a 38-byte head, then the
// device's descriptors), with the speed the phone reported for these ids.
RuntimeResult<usbip::ExportedDevice> prepare_export(std::span<const std::uint8_t> dump, std::uint16_t vendor_id,
                                                    std::uint16_t product_id);

// Open from the start of an attach this program runs until that attach ended or imported the pad.
class ImportWindow {
 public:
  std::uint64_t open();                  // the generation it opened
  void close(std::uint64_t generation);  // only the attach that opened it closes it
  bool is_open() const;
  bool take();  // the one import of the open attach
  std::uint64_t generation() const;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::uint64_t generation_ = 0;
};

struct UsbipExport {
  UsbipExport(asio::ip::tcp::acceptor acceptor, std::uint16_t port, std::shared_ptr<UiBus> ui);
  UsbipExport(UsbipExport&&) = default;
  UsbipExport& operator=(UsbipExport&&) = default;
  // Starts usbip.exe attach against this server after `delay`, on a thread of its own.
  void start_attach(std::chrono::milliseconds delay);

  asio::ip::tcp::acceptor listener;
  std::uint16_t server_port = 0;
  AttachedPort attached;
  std::unique_ptr<AttachGuard> guard;
  std::shared_ptr<UiBus> ui;
  std::shared_ptr<ImportWindow> window = std::make_shared<ImportWindow>();
  std::shared_ptr<BlockingPool> blocking;
};

// Binds 127.0.0.1 at `port` (0: any), logs "USB/IP en ..." and starts the attach 300 ms later.
asio::awaitable<RuntimeResult<UsbipExport>> open_export(std::uint16_t port, std::shared_ptr<UiBus> ui);
// Serves until the pad is imported (the connection), or a device change (nothing: detached and
// reported), or an error.
asio::awaitable<RuntimeResult<std::optional<asio::ip::tcp::socket>>> serve_export(UsbipExport& server,
                                                                                 const usbip::ExportedDevice& device,
                                                                                 std::uint32_t captured);
// Takes the attached port and detaches it.
asio::awaitable<void> give_up_export(UsbipExport& server);

using PadSlots = std::array<std::unique_ptr<PadSlot>, 4>;
PadSlots new_pad_slots();
// The runtime's handles as the phone's pads use them.
PhonePadHandles phone_pad_handles(const RuntimeHandles& handles);
// One pad state of the phone: its slot's virtual pad is fed (plugged first, on the blocking pool when
// there is one); a presentation or failure text is logged and the slot's presence line queued.
asio::awaitable<void> drive_pad_slot(PadSlots& slots, PhonePadHandles& handles, const link::input::Pad& pad,
                                     BlockingPool* blocking);

}  // namespace quorblend::zq
