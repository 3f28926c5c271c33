#include "client_host/single_instance.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "zq/core/log.hpp"
#include "zq/ui/page.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_server.hpp"

namespace quorblend::shell {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One line on standard error, for whoever started this copy, and the same stamped in the log file and
// the page's recent lines (not on standard output too, which would print it twice); `terminal_only`
// ends the terminal's line alone (the page's key never goes into the log).
void say(const std::string& text, const std::string& terminal_only = {}) {
  std::fprintf(stderr, "%s%s\n", text.c_str(), terminal_only.c_str());
  std::fflush(stderr);
  const std::string stamped = zq::stamp_log_line(text);
  zq::append_log_file(stamped);
  zq::log_tail().push(stamped);
}

// The running copy's page address with its key, read from the key file it keeps for local tools; none
// when that cannot be read.
std::optional<std::string> running_page_address(std::uint16_t ui_port, const InstanceCheckOptions& options) {
  std::optional<std::filesystem::path> file = options.token_file;
  if (!file) {
    auto dir = platform::app_data_dir();
    if (!dir) return std::nullopt;
    file = *dir / std::string(zq::kUiTokenFileName);
  }
  auto token = platform::read_file(*file);
  if (!token) return std::nullopt;
  const std::string_view key = zq::trim(*token);
  if (key.empty()) return std::nullopt;
  return zq::page_address(ui_port, key);
}

// Binds the port the way the UI server will, and lets it go again at once.
bool port_is_free(asio::io_context& io, const tcp::endpoint& endpoint) {
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(endpoint.protocol(), ec);
#ifdef _WIN32
  if (!ec) {
    using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    probe.set_option(exclusive(true), ec);
  }
#else
  // Connections of a copy that ended a moment ago linger in TIME_WAIT; they hold no copy.
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) probe.bind(endpoint, ec);
  if (!ec) probe.listen(128, ec);
  return !ec;
}

// Asks whatever listens on the port to show its window; true when it answered as a copy of this program.
bool ask_to_activate(asio::io_context& io, const tcp::endpoint& endpoint, std::uint16_t ui_port,
                     std::chrono::milliseconds timeout) {
  tcp::socket socket(io);
  std::string reply;
  bool done = false;
  const std::string request = zq::activation_request(ui_port);
  std::array<char, 512> buf{};
  std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec,
                                                                             std::size_t n) {
    reply.append(buf.data(), n);
    if (ec || reply.size() > 4096) {
      done = true;
      return;
    }
    socket.async_read_some(asio::buffer(buf), on_read);
  };
  socket.async_connect(endpoint, [&](boost::system::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code wec, std::size_t) {
      if (wec) {
        done = true;
        return;
      }
      socket.async_read_some(asio::buffer(buf), on_read);
    });
  });
  io.restart();
  io.run_for(timeout);
  if (!done) {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  return reply.starts_with("HTTP/1.1 200 ") && reply.find("{\"ok\":true}") != std::string::npos;
}

}  // namespace

InstanceCheck check_single_instance(std::uint16_t ui_port, const InstanceCheckOptions& options) {
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), ui_port);
  const std::string port_text = std::to_string(ui_port);
  for (int attempt = 0; attempt < std::max(1, options.bind_attempts); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.retry_delay);
    // Closed again before the bridge thread exists, so the UI server can bind the same port.
    if (port_is_free(io, endpoint)) {
      if (attempt > 0) say("interfaz: el puerto " + port_text + " quedó libre; se arranca");
      return InstanceCheck::First;
    }
    if (ask_to_activate(io, endpoint, ui_port, options.answer_timeout)) {
      bring_window_to_front(kMainWindowTitle);
      const std::optional<std::string> address = running_page_address(ui_port, options);
      say("interfaz: Quorblend ya está en marcha en el puerto " + port_text +
              "; se le pidió que muestre su ventana y esta copia termina",
          address ? "; su página: " + *address
                  : "; su página se abre con la dirección que imprimió al arrancar o con la clave de " +
                        std::string(zq::kUiTokenFileName) + " en su carpeta de datos");
      return InstanceCheck::HandedOver;
    }
  }
  say("interfaz: el puerto " + port_text +
      " está ocupado y nada responde en él como Quorblend; no se arranca (¿otro programa lo usa?)");
  return InstanceCheck::PortTaken;
}

}  // namespace quorblend::shell
