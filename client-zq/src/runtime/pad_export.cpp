// The chosen pad made available to Windows: the phone's descriptor dump becomes the exported device, a
// USB/IP server on the loopback address lists and exports it, and usbip.exe attaches it.
//
// The server answers only while an attach that this program started is under way, and lets that
// attach import the pad once: any other local program that connects finds the door closed. A
// connection that does not send its request within 5 s is dropped.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <lz4.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "runtime_internal.hpp"
#include "usbip_protocol/stream_io.hpp"
#include "zq/log.hpp"
#include "zq/pads/usbip_attach.hpp"

namespace quorblend::zq {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Size of the buffer the dump is unpacked into. LZ4 reports an error rather than write past it, so
// a dump that unpacks to more is refused.
constexpr std::size_t kDumpBytes = 65911;
constexpr std::size_t kDumpHeadBytes = 38;
constexpr std::chrono::milliseconds kOpRequestLimit{5000};

// async_write completes once the whole span is sent or an error occurs, so there is no partial
// result to handle. The bytes must stay alive until then.
asio::awaitable<RuntimeResult<void>> write_whole(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(failure(ec.message()));
  co_return RuntimeResult<void>{};
}

}  // namespace

// One flag for the whole process, created on first use; callers share it through the returned
// reference.
std::atomic<bool>& pad_session_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::int64_t>& last_pad_session_end() {
  static std::atomic<std::int64_t> at{0};
  return at;
}

// Unpacks the dump, skips its head, trims the rest to the descriptors, parses them and builds the
// device that serve_export offers. Each failure returns a text for the user instead of a
// half-built device.
RuntimeResult<usbip::ExportedDevice> prepare_export(std::span<const std::uint8_t> dump, std::uint16_t vendor_id,
                                                    std::uint16_t product_id) {
  // LZ4 takes its sizes as int, so the length is checked before the cast below could change it.
  if (dump.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::unexpected(failure("volcado de descriptores ilegible"));
  std::vector<std::uint8_t> inflated(kDumpBytes);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(dump.data()), reinterpret_cast<char*>(inflated.data()),
                                    static_cast<int>(dump.size()), static_cast<int>(inflated.size()));
  if (n < 0) return std::unexpected(failure("volcado de descriptores ilegible"));
  inflated.resize(static_cast<std::size_t>(n));
  // subspan needs at least this many bytes. A dump of exactly 38 passes here with an empty
  // descriptor part, which the parser then judges.
  if (inflated.size() < kDumpHeadBytes) {
    return std::unexpected(failure("volcado de descriptores demasiado corto (" + std::to_string(inflated.size()) + " B)"));
  }
  const auto trimmed = link::trim_descriptor_blob(std::span(inflated).subspan(kDumpHeadBytes));
  auto summary = usbip::parse_usb_descriptors(trimmed);
  if (!summary) return std::unexpected(failure(link::descriptor_tree_error(summary.error().text()).text));
  // This speed stands unless lookup_pad_kind reports one; a negative answer means that it has
  // none.
  std::uint32_t speed = 2;
  if (const int reported = lookup_pad_kind(vendor_id, product_id); reported >= 0) speed = static_cast<std::uint32_t>(reported);
  if (speed != 2) {
    log_message("dispositivo: velocidad " + std::to_string(speed) + ", según el móvil (que es quien lo tiene enchufado)");
  }
  return usbip::build_exported_usb_device(*summary, speed);
}

// ---- The import window ------------------------------------------------------------------------------

std::uint64_t ImportWindow::open() {
  // Each opening gets a new number, which its opener must hand back to close.
  std::lock_guard lock(mutex_);
  open_ = true;
  return ++generation_;
}

void ImportWindow::close(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Only the latest opening can be closed. If one attach opened 1 and a newer one opened 2,
  // close(1) changes nothing, so a late finisher cannot shut the window on its successor.
  if (generation == generation_) open_ = false;
}

bool ImportWindow::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ImportWindow::take() {
  std::lock_guard lock(mutex_);
  // Test and clear happen under one lock, so of several callers only one gets true for an opening.
  return std::exchange(open_, false);
}

std::uint64_t ImportWindow::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// ---- The server ---------------------------------------------------------------------------------------

UsbipExport::UsbipExport(tcp::acceptor acceptor, std::uint16_t port, std::shared_ptr<UiBus> ui)
    : listener(std::move(acceptor)),
      server_port(port),
      attached(std::make_shared<std::atomic<std::uint32_t>>(0)),
      guard(std::make_unique<AttachGuard>(attached, ui)),
      ui(std::move(ui)) {}

// Runs the attach on its own thread: wait, open the window, attach, close the window. The task
// copies the shared pointers and the port instead of using this, because the object may be moved
// or gone while the thread runs, as open_export itself moves it out.
void UsbipExport::start_attach(std::chrono::milliseconds delay) {
  auto task = [port = server_port, ui = this->ui, attached = this->attached, window = this->window, delay] {
    // The delay passes before the window opens, so connections that arrive during it are still
    // turned away.
    std::this_thread::sleep_for(delay);
    const std::uint64_t generation = window->open();
    usbip_attach_task(port, ui, attached, std::chrono::milliseconds(0));
    // Done (imported or failed): no further import belongs to this attach.
    window->close(generation);
  };
  try {
    // Nobody joins the thread. If it cannot be started, the failure is logged and the export goes
    // on listening without an attach.
    std::thread(task).detach();
  } catch (const std::system_error& e) {
    log_message(std::string("driver: no se pudo arrancar el adjuntado: ") + e.what());
  }
}

asio::awaitable<RuntimeResult<UsbipExport>> open_export(std::uint16_t port, std::shared_ptr<UiBus> ui) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(at.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(failure("USB/IP en 127.0.0.1:" + std::to_string(port), ec.message()));
  // The port is read back from the socket because a request for port 0 lets the system choose one,
  // and the attach needs the real number.
  const auto bound = acceptor.local_endpoint(ec);
  const std::uint16_t bound_port = ec ? port : bound.port();
  log_message("USB/IP en 127.0.0.1:" + std::to_string(bound_port));
  UsbipExport out(std::move(acceptor), bound_port, std::move(ui));
  // The acceptor is already listening here, so the attach finds a server to connect to.
  out.start_attach(std::chrono::milliseconds(300));
  co_return std::move(out);
}

asio::awaitable<RuntimeResult<std::optional<tcp::socket>>> serve_export(UsbipExport& server,
                                                                       const usbip::ExportedDevice& device,
                                                                       std::uint32_t captured) {
  // Serves one connection at a time until one of three ends: an imported socket, an empty optional
  // when another device was asked for, or an error.
  for (;;) {
    auto accept = [&server]() -> asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> {
      auto [ec, socket] = co_await server.listener.async_accept(asio::as_tuple(asio::use_awaitable));
      co_return std::pair{ec, std::move(socket)};
    };
    // Both are awaited together and the loser is cancelled. Index 0 is the device change, index 1
    // a connection or an accept error.
    auto raced = co_await (wait_device_change(captured) || accept());
    if (raced.index() == 0) {
      log_message("cambio de dispositivo pedido: se suelta el actual y se reconecta");
      // Taking the port out with exchange leaves 0 behind, so whoever looks next does not detach
      // the same port again.
      const std::uint32_t port = server.attached->exchange(0);
      if (port != 0) {
        auto detach = [port] { usbip_detach(port); };
        co_await run_blocking(server.blocking.get(), detach);
      }
      send_status(*server.ui, "main.bst.switching", {}, "Cambiando de dispositivo…", true);
      co_return std::optional<tcp::socket>{};
    }
    auto [ec, socket] = std::move(std::get<1>(raced));
    if (ec) co_return std::unexpected(failure(ec.message()));
    if (!server.window->is_open()) {
      // Not the attach this program started: closed without a word.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(failure(ec.message()));
    auto request = co_await usbip::read_op_request(socket, kOpRequestLimit);
    // A malformed or late request costs only its own connection: the socket closes as it leaves
    // scope and the loop accepts the next one.
    if (!request) continue;  // this connection only
    if (std::holds_alternative<usbip::DevlistRequest>(*request)) {
      auto reply = usbip::write_devlist_reply(usbip::box_exported_device(device));
      if (!reply) co_return std::unexpected(failure(reply.error().text()));
      if (auto written = co_await write_whole(socket, *reply); !written) co_return std::unexpected(written.error());
      // A device list does not use up the import window, so the same attach can still connect
      // again to import.
      continue;
    }
    const auto& import = std::get<usbip::ImportRequest>(*request);
    // The order matters: a wrong bus id is refused before take() runs, so it does not use up the
    // one import this attach has.
    if (import.busid != usbip::kExportedBusid || !server.window->take()) {
      if (auto written = co_await write_whole(socket, usbip::import_refusal()); !written) {
        co_return std::unexpected(written.error());
      }
      continue;
    }
    auto reply = usbip::write_import_reply(device);
    if (!reply) co_return std::unexpected(failure(reply.error().text()));
    if (auto written = co_await write_whole(socket, *reply); !written) co_return std::unexpected(written.error());
    // The connection stays open and passes to the caller as the imported one.
    co_return std::optional<tcp::socket>(std::move(socket));
  }
}

asio::awaitable<void> give_up_export(UsbipExport& server) {
  // The shared port is cleared before the detach starts, so other holders of it no longer see the
  // pad as attached.
  const std::uint32_t port = server.attached->exchange(0);
  auto detach = [port] { usbip_detach(port); };
  co_await run_blocking(server.blocking.get(), detach);
}

}  // namespace quorblend::zq
