#pragma once
// What the runtime's own files share and nobody else calls.

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "zq/pads/phone_pad.hpp"
#include "usbip_protocol/wire.hpp"
#include "zq/pads/usbip_attach.hpp"
#include "zq/runtime/runtime.hpp"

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

// Open from the start of an attach this program runs until that attach ended or imported the pad. Each
// attach is told a bus id of its own, drawn at random when it starts; only an import naming it (and, where
// the platform tells a connection's owner, coming from that attach's own process) gets the pad.
class ImportWindow {
 public:
  std::uint64_t open(std::string busid);  // the generation it opened
  void close(std::uint64_t generation);   // only the attach that opened it closes it
  // The process of the attach of `generation` (0 until it runs).
  void set_attach_process(std::uint64_t generation, std::uint32_t process_id);
  bool is_open() const;
  // The one import of the open attach: its bus id, and its owner when `owner` can tell one.
  bool take(std::string_view busid, const std::function<bool(std::uint32_t attach_process)>& owner_is_attach = {});
  std::uint64_t generation() const;
  std::string busid() const;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::uint64_t generation_ = 0;
  std::string busid_;
  std::uint32_t attach_process_ = 0;
};

// A fresh bus id for one attach, in the form USB/IP clients take (usbip_busid_form_ok): a random bus
// number and a random six-port path ("17-3.29.8.1.30.12", some 35 bits), which no other program on the
// PC is told.
std::string new_attach_busid();

// One row of the platform's TCP connection table: both ends, whether the connection is established,
// and the process that owns it (0: the table names none).
struct TcpConnectionRow {
  asio::ip::tcp::endpoint local, remote;
  bool established = false;
  std::uint32_t owner = 0;
};
// The owner of the connection whose local end is the server's peer and whose remote end is the server
// itself, among the established rows only: a closed connection's row lingering with the same ends says
// nothing of who made the live one.
std::optional<std::uint32_t> owner_from_rows(const std::vector<TcpConnectionRow>& rows,
                                             const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local);

// The process that owns the local end of a loopback TCP connection, from the two ends as the server sees
// them (peer, then our own); nothing when the table does not hold it.
using ConnectionOwnerLookup = std::function<std::optional<std::uint32_t>(const asio::ip::tcp::endpoint& peer,
                                                                         const asio::ip::tcp::endpoint& local)>;
ConnectionOwnerLookup platform_connection_owner();

// Which owners besides the attach's own process an import may come from on this platform.
struct ImportOwners {
  // The process that the USB/IP driver's connections show: on Windows the driver connects from the
  // kernel, so a real import shows System (4).
  std::optional<std::uint32_t> driver;
  // The table names no owners at all (Wine gives every row 0): there 0 is taken and the bus id decides.
  bool table_names_no_owners = false;
};
ImportOwners platform_import_owners();
inline constexpr std::uint32_t kSystemProcessId = 4;
// An import's owner passes when it is the attach's own process (known once usbip.exe runs), the driver's,
// or 0 where the table names no owners; no row at all refuses.
bool import_owner_allowed(std::optional<std::uint32_t> owner, std::uint32_t attach_process, const ImportOwners& rules);

// At most this many connections wait for their request at once; a new one closes the oldest waiting.
inline constexpr std::size_t kUsbipWaitingConnections = 8;

// The attaches of one export, each on a blocking-pool thread when there is a pool, else on a thread of
// the export's own; the export's end waits for them, so none outlives the program's shutdown.
class AttachRunner {
 public:
  explicit AttachRunner(std::shared_ptr<BlockingPool> pool) : pool_(std::move(pool)) {}
  AttachRunner(const AttachRunner&) = delete;
  AttachRunner& operator=(const AttachRunner&) = delete;
  ~AttachRunner();
  void start(asio::any_io_executor executor, std::function<void()> task);

 private:
  std::shared_ptr<BlockingPool> pool_;
  std::vector<std::thread> threads_;
};

// The USB/IP server's listening socket, kept from one phone session to the next for the runtime's
// life: on Windows the port is held for exclusive use, and such a port cannot be bound again while the
// connections it accepted linger (for minutes after a session's end).
struct UsbipListenerSlot {
  std::mutex mutex;
  std::optional<asio::ip::tcp::acceptor> acceptor;
};

struct UsbipExport {
  UsbipExport(asio::ip::tcp::acceptor acceptor, std::uint16_t port, std::shared_ptr<UiBus> ui,
              std::shared_ptr<BlockingPool> pool = {});
  UsbipExport(UsbipExport&&) = default;
  UsbipExport& operator=(UsbipExport&&) = delete;
  // Hands the listener back to `keep`, when there is one, for the next session.
  ~UsbipExport();
  // Starts usbip.exe attach against this server after `delay`, with a bus id of its own.
  void start_attach(std::chrono::milliseconds delay);

  asio::ip::tcp::acceptor listener;
  std::uint16_t server_port = 0;
  AttachedPort attached;
  std::unique_ptr<AttachGuard> guard;
  std::shared_ptr<UiBus> ui;
  std::shared_ptr<ImportWindow> window = std::make_shared<ImportWindow>();
  std::shared_ptr<BlockingPool> blocking;
  ConnectionOwnerLookup connection_owner = platform_connection_owner();
  ImportOwners import_owners = platform_import_owners();
  std::chrono::milliseconds request_limit{5000};
  std::unique_ptr<AttachRunner> attaches;
  std::shared_ptr<UsbipListenerSlot> keep;
};

// Takes the listener kept in `keep` when it listens at `port` (0: any), else binds 127.0.0.1 at `port`;
// logs "USB/IP en ..." and starts the attach 300 ms later. The export hands the listener back to
// `keep` when it goes.
asio::awaitable<RuntimeResult<UsbipExport>> open_export(std::uint16_t port, std::shared_ptr<UiBus> ui,
                                                        std::shared_ptr<BlockingPool> pool = {},
                                                        std::shared_ptr<UsbipListenerSlot> keep = {});
// Serves until the pad is imported (the connection), or a device change (nothing: detached and
// reported), or an error. Connections are served side by side, each with 5 s for its request; at most
// kUsbipWaitingConnections wait at once.
asio::awaitable<RuntimeResult<std::optional<asio::ip::tcp::socket>>> serve_export(UsbipExport& server,
                                                                                 const usbip::ExportedDevice& device,
                                                                                 std::uint32_t captured);
// Takes the attached port and detaches it.
asio::awaitable<void> give_up_export(UsbipExport& server);

// The updater's "a session runs" while the pad session runs: cleared, with the time it ended, on every
// way out of it (its end, an exception, the session dropped at a wait), so the updater is never held
// back by a session that is gone.
class PadSessionRuns {
 public:
  PadSessionRuns();
  PadSessionRuns(const PadSessionRuns&) = delete;
  PadSessionRuns& operator=(const PadSessionRuns&) = delete;
  ~PadSessionRuns();
};

using PadSlots = std::array<std::unique_ptr<PadSlot>, 4>;
PadSlots new_pad_slots();
// The runtime's handles as the phone's pads use them.
PhonePadHandles phone_pad_handles(const RuntimeHandles& handles);
// One pad state of the phone: its slot's virtual pad is fed (plugged first, on the blocking pool when
// there is one); a presentation or failure text is logged and the slot's presence line queued.
asio::awaitable<void> drive_pad_slot(PadSlots& slots, PhonePadHandles& handles, const link::input::Pad& pad,
                                     BlockingPool* blocking);

}  // namespace quorblend::zq
