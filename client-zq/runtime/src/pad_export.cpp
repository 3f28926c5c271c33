// The chosen pad made available to Windows: the phone's descriptor dump becomes the exported device, a
// USB/IP server on the loopback address lists and exports it, and usbip.exe attaches it.
//
// The server answers only while an attach that this program started is under way, and lets that
// attach import the pad once, by the bus id only that attach was told, and only from the attach's own
// process or the driver's: any other local program that connects finds the door closed.
//
// The owner check stops a program that connects from its own process. On Windows, though, the driver's
// connection shows System (4), as every connection made from the kernel does, so a program that runs its
// own usbip.exe attach against this port gets past it: there the bus id, drawn fresh for each attach and
// good for one import while that attach runs, is the real control.
// Connections are served side by side; a connection that does not send its request within 5 s is
// dropped, and when too many wait at once the oldest goes first.

#include <lz4.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <list>
#include <random>
#include <thread>

#include "runtime_internal.hpp"
#include "usbip_protocol/stream_io.hpp"
#include "zq/core/log.hpp"
#include "zq/pads/usbip_attach.hpp"

namespace quorblend::zq {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr std::size_t kDumpBytes = 65911;
constexpr std::size_t kDumpHeadBytes = 38;

asio::awaitable<RuntimeResult<void>> write_whole(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(failure(ec.message()));
  co_return RuntimeResult<void>{};
}

}  // namespace

RuntimeResult<usbip::ExportedDevice> prepare_export(std::span<const std::uint8_t> dump, std::uint16_t vendor_id,
                                                    std::uint16_t product_id) {
  if (dump.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::unexpected(failure("volcado de descriptores ilegible"));
  std::vector<std::uint8_t> inflated(kDumpBytes);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(dump.data()), reinterpret_cast<char*>(inflated.data()),
                                    static_cast<int>(dump.size()), static_cast<int>(inflated.size()));
  if (n < 0) return std::unexpected(failure("volcado de descriptores ilegible"));
  inflated.resize(static_cast<std::size_t>(n));
  if (inflated.size() < kDumpHeadBytes) {
    return std::unexpected(failure("volcado de descriptores demasiado corto (" + std::to_string(inflated.size()) + " B)"));
  }
  const auto trimmed = link::trim_descriptor_blob(std::span(inflated).subspan(kDumpHeadBytes));
  auto summary = usbip::parse_usb_descriptors(trimmed);
  if (!summary) return std::unexpected(failure(link::descriptor_tree_error(summary.error().text()).text));
  std::uint32_t speed = 2;
  if (const int reported = lookup_pad_kind(vendor_id, product_id); reported >= 0) speed = static_cast<std::uint32_t>(reported);
  if (speed != 2) {
    log_message("dispositivo: velocidad " + std::to_string(speed) + ", según el móvil (que es quien lo tiene enchufado)");
  }
  return usbip::build_exported_usb_device(*summary, speed);
}

// ---- The import window ------------------------------------------------------------------------------

std::uint64_t ImportWindow::open(std::string busid) {
  std::lock_guard lock(mutex_);
  open_ = true;
  busid_ = std::move(busid);
  attach_process_ = 0;
  return ++generation_;
}

void ImportWindow::close(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) open_ = false;
}

void ImportWindow::set_attach_process(std::uint64_t generation, std::uint32_t process_id) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) attach_process_ = process_id;
}

bool ImportWindow::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ImportWindow::take(std::string_view busid, const std::function<bool(std::uint32_t)>& owner_is_attach) {
  std::lock_guard lock(mutex_);
  if (!open_ || busid != busid_) return false;
  if (owner_is_attach && !owner_is_attach(attach_process_)) return false;
  open_ = false;
  return true;
}

std::uint64_t ImportWindow::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::string ImportWindow::busid() const {
  std::lock_guard lock(mutex_);
  return busid_;
}

std::string new_attach_busid() {
  std::random_device source;
  std::uniform_int_distribution<unsigned> bus(1, 64), port(1, 31);
  std::string busid = std::to_string(bus(source)) + "-";
  for (int i = 0; i < 6; ++i) {
    if (i != 0) busid += '.';
    busid += std::to_string(port(source));
  }
  return busid;
}

std::optional<std::uint32_t> owner_from_rows(const std::vector<TcpConnectionRow>& rows, const tcp::endpoint& peer,
                                             const tcp::endpoint& local) {
  for (const TcpConnectionRow& row : rows) {
    if (row.established && row.local == peer && row.remote == local) return row.owner;
  }
  return std::nullopt;
}

bool import_owner_allowed(std::optional<std::uint32_t> owner, std::uint32_t attach_process, const ImportOwners& rules) {
  if (!owner) return false;
  if (*owner == 0) return rules.table_names_no_owners;
  return (rules.driver && *owner == *rules.driver) || (attach_process != 0 && *owner == attach_process);
}

// ---- The attaches ---------------------------------------------------------------------------------------

AttachRunner::~AttachRunner() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void AttachRunner::start(asio::any_io_executor executor, std::function<void()> task) {
  if (pool_) {
    // The pool's stop at shutdown waits for the running attach.
    asio::co_spawn(executor, pool_->run(std::move(task)), asio::detached);
    return;
  }
  try {
    threads_.emplace_back(std::move(task));
  } catch (const std::system_error& e) {
    log_message(std::string("driver: no se pudo arrancar el adjuntado: ") + e.what());
  }
}

// ---- The server ---------------------------------------------------------------------------------------

UsbipExport::UsbipExport(tcp::acceptor acceptor, std::uint16_t port, std::shared_ptr<UiBus> ui,
                         std::shared_ptr<BlockingPool> pool)
    : listener(std::move(acceptor)),
      server_port(port),
      attached(std::make_shared<std::atomic<std::uint32_t>>(0)),
      guard(std::make_unique<AttachGuard>(attached, ui, pool)),
      ui(std::move(ui)),
      blocking(pool),
      attaches(std::make_unique<AttachRunner>(std::move(pool))) {}

UsbipExport::~UsbipExport() {
  if (!keep || !listener.is_open()) return;
  std::lock_guard lock(keep->mutex);
  keep->acceptor.emplace(std::move(listener));
}

void UsbipExport::start_attach(std::chrono::milliseconds delay) {
  // On the pool the attach is not waited for when the export goes (only the pool's stop waits): a port
  // it gets after that is detached by the attach itself.
  auto task = [port = server_port, ui = this->ui, attached = this->attached, window = this->window, delay,
               late = guard->late_release()] {
    std::this_thread::sleep_for(delay);
    UsbipAttachRequest request;
    request.server_port = port;
    request.busid = new_attach_busid();
    const std::uint64_t generation = window->open(request.busid);
    request.on_started = [window, generation](std::uint32_t pid) { window->set_attach_process(generation, pid); };
    usbip_attach_task(request, ui, attached, std::chrono::milliseconds(0));
    // Done (imported or failed): no further import belongs to this attach.
    window->close(generation);
    late();
  };
  attaches->start(listener.get_executor(), std::move(task));
}

namespace {

std::optional<tcp::acceptor> kept_listener(UsbipListenerSlot* keep, std::uint16_t port) {
  if (!keep) return std::nullopt;
  std::lock_guard lock(keep->mutex);
  if (!keep->acceptor) return std::nullopt;
  std::optional<tcp::acceptor> taken = std::exchange(keep->acceptor, std::nullopt);
  boost::system::error_code ec;
  const auto bound = taken->local_endpoint(ec);
  if (ec || !taken->is_open() || (port != 0 && bound.port() != port)) return std::nullopt;  // closed, or another port
  return taken;
}

}  // namespace

asio::awaitable<RuntimeResult<UsbipExport>> open_export(std::uint16_t port, std::shared_ptr<UiBus> ui,
                                                        std::shared_ptr<BlockingPool> pool,
                                                        std::shared_ptr<UsbipListenerSlot> keep) {
  if (auto kept = kept_listener(keep.get(), port)) {
    const std::uint16_t kept_port = kept->local_endpoint().port();
    log_message("USB/IP en 127.0.0.1:" + std::to_string(kept_port));
    UsbipExport out(std::move(*kept), kept_port, std::move(ui), std::move(pool));
    out.keep = std::move(keep);
    out.start_attach(std::chrono::milliseconds(300));
    co_return std::move(out);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(at.protocol(), ec);
#if defined(_WIN32)
  // On Windows SO_REUSEADDR would let another socket bind the same port and take our connections;
  // exclusive use keeps the port ours while we listen.
  if (!ec) {
    BOOL exclusive = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0) {
      ec.assign(::WSAGetLastError(), boost::system::system_category());
    }
  }
#else
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(failure("USB/IP en 127.0.0.1:" + std::to_string(port), ec.message()));
  const auto bound = acceptor.local_endpoint(ec);
  const std::uint16_t bound_port = ec ? port : bound.port();
  log_message("USB/IP en 127.0.0.1:" + std::to_string(bound_port));
  UsbipExport out(std::move(acceptor), bound_port, std::move(ui), std::move(pool));
  out.keep = std::move(keep);
  out.start_attach(std::chrono::milliseconds(300));
  co_return std::move(out);
}

namespace {

// What the connections of one serve share; touched only on the serve's strand.
struct ServeState {
  ServeState(UsbipExport& server, const usbip::ExportedDevice& device) : server(server), device(device) {}
  UsbipExport& server;
  const usbip::ExportedDevice& device;
  std::list<std::shared_ptr<tcp::socket>> waiting;  // accepted, request not read yet; oldest first
  std::optional<tcp::socket> imported;
  std::optional<RuntimeFailure> fatal;
  bool done = false;

  void finish() {
    done = true;
    boost::system::error_code ignored;
    server.listener.cancel(ignored);
  }
  void close_waiting() {
    for (auto& socket : waiting) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    waiting.clear();
  }
};

bool owner_is_attach(ServeState& state, const tcp::socket& socket, std::uint32_t attach_process) {
  boost::system::error_code ec1, ec2;
  const tcp::endpoint peer = socket.remote_endpoint(ec1);
  const tcp::endpoint local = socket.local_endpoint(ec2);
  if (ec1 || ec2) return false;
  return import_owner_allowed(state.server.connection_owner(peer, local), attach_process, state.server.import_owners);
}

// One connection: its request within the limit, then the list, a refusal or the import.
asio::awaitable<void> serve_connection(std::shared_ptr<ServeState> state, std::shared_ptr<tcp::socket> socket) {
  auto request = co_await usbip::read_op_request(*socket, state->server.request_limit);
  state->waiting.remove(socket);
  if (state->done || !request || !socket->is_open()) co_return;  // this connection only
  if (std::holds_alternative<usbip::DevlistRequest>(*request)) {
    auto reply = usbip::write_devlist_reply(usbip::box_exported_device(state->device));
    if (!reply) {
      state->fatal = failure(reply.error().text());
      state->finish();
      co_return;
    }
    (void)co_await write_whole(*socket, *reply);  // a peer that went away ends only its connection
    co_return;
  }
  const auto& import = std::get<usbip::ImportRequest>(*request);
  std::function<bool(std::uint32_t)> owner_check;
  if (state->server.connection_owner) {
    owner_check = [&state, &socket](std::uint32_t attach) { return owner_is_attach(*state, *socket, attach); };
  }
  if (!state->server.window->take(import.busid, owner_check)) {
    (void)co_await write_whole(*socket, usbip::import_refusal());
    co_return;
  }
  usbip::ExportedDevice device = state->device;
  device.busid = import.busid;
  auto reply = usbip::write_import_reply(device);
  if (!reply) {
    state->fatal = failure(reply.error().text());
    state->finish();
    co_return;
  }
  if (auto written = co_await write_whole(*socket, *reply); !written || state->done) {
    // The window is spent: the attach that asked failed to read its answer and ends with an error.
    co_return;
  }
  state->imported = std::move(*socket);
  state->finish();
}

asio::awaitable<RuntimeResult<std::optional<tcp::socket>>> accept_connections(std::shared_ptr<ServeState> state) {
  auto strand = co_await asio::this_coro::executor;
  while (!state->done) {
    auto [ec, accepted] = co_await state->server.listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->done) break;
    if (ec == asio::error::operation_aborted) break;  // a device change cancelled the serve
    if (ec) {
      state->fatal = failure(ec.message());
      break;
    }
    if (!state->server.window->is_open()) {
      // Not the attach this program started: closed without a word.
      boost::system::error_code ignored;
      accepted.close(ignored);
      continue;
    }
    boost::system::error_code nodelay;
    accepted.set_option(tcp::no_delay(true), nodelay);
    if (state->waiting.size() >= kUsbipWaitingConnections) {
      // The oldest connection that has sent nothing makes room (else the oldest): a crowd of idle ones
      // never keeps the attach, which sends its request at once, out.
      auto victim = std::find_if(state->waiting.begin(), state->waiting.end(), [](const auto& waiting) {
        boost::system::error_code ignored;
        return waiting->available(ignored) == 0;
      });
      if (victim == state->waiting.end()) victim = state->waiting.begin();
      boost::system::error_code ignored;
      (*victim)->close(ignored);
      state->waiting.erase(victim);
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    state->waiting.push_back(socket);
    asio::co_spawn(strand, serve_connection(state, socket), asio::detached);
  }
  state->done = true;
  state->close_waiting();
  if (state->imported) co_return std::optional<tcp::socket>(std::move(*state->imported));
  if (state->fatal) co_return std::unexpected(*state->fatal);
  co_return std::optional<tcp::socket>{};
}

}  // namespace

asio::awaitable<RuntimeResult<std::optional<tcp::socket>>> serve_export(UsbipExport& server,
                                                                       const usbip::ExportedDevice& device,
                                                                       std::uint32_t captured) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The connections' handlers may outlive this call by a moment (a cancelled read completing); they
  // hold the state, and the export outlives every serve.
  auto state = std::make_shared<ServeState>(server, device);
  auto raced = co_await (wait_device_change(captured) ||
                         asio::co_spawn(strand, accept_connections(state), asio::use_awaitable));
  if (raced.index() == 1) {
    auto result = std::move(std::get<1>(raced));
    if (!result || *result) co_return result;
  }
  // A device change (the accept loop seeing it cancelled, or this side winning the race).
  log_message("cambio de dispositivo pedido: se suelta el actual y se reconecta");
  const std::uint32_t port = server.attached->exchange(0);
  if (port != 0) {
    auto detach = [port] { usbip_detach(port); };
    co_await run_blocking(server.blocking.get(), detach);
  }
  send_status(*server.ui, "main.bst.switching", {}, "Cambiando de dispositivo…", true);
  co_return std::optional<tcp::socket>{};
}

asio::awaitable<void> give_up_export(UsbipExport& server) {
  const std::uint32_t port = server.attached->exchange(0);
  auto detach = [port] { usbip_detach(port); };
  co_await run_blocking(server.blocking.get(), detach);
}

}  // namespace quorblend::zq
