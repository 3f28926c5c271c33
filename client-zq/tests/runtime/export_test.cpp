// The local USB/IP server of the phone's pad against the independent usbip tool and a client written
// from the protocol's published layout: it answers only while an attach of this program is under way,
// lists exactly the exported pad, refuses other bus ids and lets one import through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link_test_support.hpp"
#include "usbip_test_client.hpp"
#include "runtime_internal.hpp"
#include "zq/pads/usbip_attach.hpp"
#include "zq/updater/updater.hpp"
#include "zq/link/frames.hpp"

namespace {

using namespace quorblend;
using namespace quorblend::zq;
using namespace quorblend::zq::test;
using namespace boost::asio::experimental::awaitable_operators;

// Sends the request, then reads until the server closes (at most `most` bytes).
std::vector<std::uint8_t> exchange(std::uint16_t port, std::vector<std::uint8_t> request, std::size_t most,
                                   int* keep = nullptr) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {0xEE};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto out = recv_n(fd, most);
  if (keep) *keep = fd;
  else ::close(fd);
  return out;
}

std::string usbip_list(std::uint16_t port) {
  const std::string command = "/usr/sbin/usbip --tcp-port " + std::to_string(port) + " list -r 127.0.0.1 2>&1";
  std::string all;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) all += line;
    ::pclose(p);
  }
  return all;
}

usbip::ExportedDevice pad_device() {
  usbip::UsbDeviceSummary summary;
  summary.id_vendor = 0x3285;
  summary.id_product = 0x0689;
  summary.device_class = 0xFF;
  summary.num_configurations = 1;
  summary.configuration_value = 1;
  summary.num_interfaces = 1;
  summary.interfaces = {{0xFF, 0x47, 0xD0}};
  return usbip::build_exported_usb_device(summary, 2);
}

TEST(PadExport, only_the_attach_of_this_program_gets_the_pad_and_only_once) {
  linktest::StoreFolder folder;
  boost::asio::io_context io;
  auto bus = std::make_shared<UiBus>(io.get_executor(), true);
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  UsbipExport server(std::move(acceptor), port, bus);
  const auto device = pad_device();

  struct Seen {
    std::vector<std::uint8_t> stranger, old_version, other_code, wrong_busid, busid_1_10, plain_busid, import,
        second_import;
    std::string listing;
    int imported_fd = -1;
  };
  std::promise<Seen> done;
  auto seen_future = done.get_future();
  std::thread client([&] {
    Seen seen;
    // No attach under way: closed without a word.
    seen.stranger = exchange(port, {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, 8);
    // The attach runs in this process (the owner check finds this process's connections).
    server.window->set_attach_process(server.window->open("1-1.4815162342"), static_cast<std::uint32_t>(::getpid()));
    seen.listing = usbip_list(port);
    seen.old_version = exchange(port, {0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0}, 8);
    seen.other_code = exchange(port, {0x01, 0x11, 0x80, 0x02, 0, 0, 0, 0}, 8);
    seen.wrong_busid = exchange(port, import_request("2-1"), 8);
    seen.busid_1_10 = exchange(port, import_request("1-10"), 8);
    // The listed, conventional id is not the one this attach was told.
    seen.plain_busid = exchange(port, import_request("1-1"), 8);
    seen.import = exchange(port, import_request("1-1.4815162342"), 320, &seen.imported_fd);
    // The same attach cannot import a second time.
    seen.second_import = exchange(port, import_request("1-1.4815162342"), 320);
    done.set_value(seen);
  });

  const std::uint32_t captured = link_wake().current();
  auto first = linktest::run_bounded(io, serve_export(server, device, captured), std::chrono::seconds(30));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << first->error().chain();
  ASSERT_TRUE(first->value().has_value());
  // Serving again: the closed window turns the second import away; then a device change ends it.
  auto second = linktest::run_bounded(
      io,
      [&]() -> boost::asio::awaitable<RuntimeResult<std::optional<boost::asio::ip::tcp::socket>>> {
        auto bump = [&]() -> boost::asio::awaitable<void> {
          while (seen_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            co_await linktest::sleep_for(std::chrono::milliseconds(20));
          }
          select_pad_device(0x054c, 0x0ce6);
        };
        auto raced = co_await (serve_export(server, device, captured) && bump());
        co_return std::move(raced);
      }(),
      std::chrono::seconds(30));
  client.join();
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  const Seen seen = seen_future.get();
  if (seen.imported_fd >= 0) ::close(seen.imported_fd);

  EXPECT_TRUE(seen.stranger.empty());
  EXPECT_NE(seen.listing.find("3285:0689"), std::string::npos) << seen.listing;
  EXPECT_NE(seen.listing.find("1-1"), std::string::npos) << seen.listing;
  EXPECT_TRUE(seen.old_version.empty());
  EXPECT_TRUE(seen.other_code.empty());
  const std::vector<std::uint8_t> refusal{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4};
  EXPECT_EQ(seen.wrong_busid, refusal);
  EXPECT_EQ(seen.busid_1_10, refusal);
  EXPECT_EQ(seen.plain_busid, refusal);
  ASSERT_EQ(seen.import.size(), 320u);
  EXPECT_EQ(seen.import[3], 0x03);
  EXPECT_EQ(seen.import[7], 0x00);  // status OK
  // The reply names the device by the id the attach asked for (its busid field, after the path).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen.import.data()) + 8 + 256), "1-1.4815162342");
  EXPECT_TRUE(seen.second_import.empty());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_FALSE(second->value().has_value());  // the device change
  EXPECT_NE(bus->last_status.copy().value().value_or("").find("main.bst.switching"), std::string::npos);
}

// The local end of a connected socket, as the server sees its peer.
boost::asio::ip::tcp::endpoint local_end(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return {boost::asio::ip::address_v4(ntohl(at.sin_addr.s_addr)), ntohs(at.sin_port)};
}

// Where the platform tells a connection's owner, only the attach's own process (or the system's, as the
// driver connects from the kernel) imports, with the right bus id: a recording stand-in for the
// connection table.
TEST(PadExport, the_import_must_come_from_the_attach_process_where_the_owner_is_known) {
  linktest::StoreFolder folder;
  boost::asio::io_context io;
  auto bus = std::make_shared<UiBus>(io.get_executor(), true);
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  UsbipExport server(std::move(acceptor), port, bus);
  struct Lookup {
    boost::asio::ip::tcp::endpoint peer, local;
  };
  std::mutex mutex;
  std::vector<Lookup> lookups;
  std::vector<std::optional<std::uint32_t>> owners = {std::nullopt, 999, 4, 1234};  // one per import asked
  server.connection_owner = [&](const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
    std::lock_guard lock(mutex);
    const auto owner = owners.at(lookups.size());
    lookups.push_back({peer, local});
    return owner;
  };
  server.import_owners = ImportOwners{kSystemProcessId, false};  // Windows' rules
  const std::uint64_t generation = server.window->open("1-1.77");
  server.window->set_attach_process(generation, 1234);
  const auto device = pad_device();
  const std::vector<std::uint8_t> refusal{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4};

  std::vector<std::vector<std::uint8_t>> replies;
  std::vector<boost::asio::ip::tcp::endpoint> client_ends;
  int imported_fd = -1;
  std::thread client([&] {
    // Owner unknown, then another program: refused; the system's own (the driver): imported.
    for (int i = 0; i < 3; ++i) {
      const int fd = connect_loopback(port);
      client_ends.push_back(local_end(fd));
      send_all(fd, import_request("1-1.77"));
      replies.push_back(recv_n(fd, i < 2 ? 8 : 320));
      if (i < 2) ::close(fd);
      else imported_fd = fd;
    }
  });
  auto first = linktest::run_bounded(io, serve_export(server, device, link_wake().current()), std::chrono::seconds(30));
  client.join();
  if (imported_fd >= 0) ::close(imported_fd);
  ASSERT_TRUE(first && *first && first->value().has_value());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], refusal);
  EXPECT_EQ(replies[1], refusal);
  EXPECT_EQ(replies[2].size(), 320u);
  ASSERT_EQ(lookups.size(), 3u);
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_EQ(lookups[i].peer, client_ends[i]);  // the client's own end, then the server's
    EXPECT_EQ(lookups[i].local, (boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), port}));
  }

}

// Who may import, by platform: on Windows the driver's System (4) and the attach's own process, and 0
// only where the table names no owners at all (Wine); on the simulated PC the attach's process alone.
TEST(PadExport, the_owners_an_import_may_come_from) {
  const ImportOwners windows{kSystemProcessId, false}, wine{kSystemProcessId, true}, sim{};
  struct Case {
    std::optional<std::uint32_t> owner;
    std::uint32_t attach;
    bool on_windows, on_wine, on_sim;
  };
  const Case cases[] = {
      {std::nullopt, 1234, false, false, false},  // no row at all
      {999, 1234, false, false, false},           // another program
      {77, 0, false, false, false},               // an attach not yet running has no process of its own
      {0, 1234, false, true, false},              // a row that names no owner
      {1234, 1234, true, true, true},             // the attach's own
      {kSystemProcessId, 1234, true, true, false},
  };
  for (const Case& c : cases) {
    const std::string at = std::to_string(c.owner.value_or(~0u)) + "/" + std::to_string(c.attach);
    EXPECT_EQ(import_owner_allowed(c.owner, c.attach, windows), c.on_windows) << at;
    EXPECT_EQ(import_owner_allowed(c.owner, c.attach, wine), c.on_wine) << at;
    EXPECT_EQ(import_owner_allowed(c.owner, c.attach, sim), c.on_sim) << at;
  }
  EXPECT_EQ(platform_import_owners().driver, std::nullopt);  // this build is the simulated PC's
}

// Only an established row tells the owner: a closed connection's row with the same ends (its
// TIME_WAIT, another process's) is passed over.
TEST(PadExport, the_owner_is_read_from_established_rows_only) {
  using boost::asio::ip::tcp;
  const auto at = [](const char* address, std::uint16_t port) { return tcp::endpoint(boost::asio::ip::make_address(address), port); };
  const tcp::endpoint peer = at("127.0.0.1", 50000), server = at("127.0.0.1", 3240);
  std::vector<TcpConnectionRow> rows = {
      {peer, server, false, 999},               // lingering
      {at("127.0.0.1", 50001), server, true, 5},  // another connection
      {server, peer, true, 6},                  // the server's own end
  };
  EXPECT_EQ(owner_from_rows(rows, peer, server), std::nullopt);
  rows.push_back({peer, server, true, 1234});
  EXPECT_EQ(owner_from_rows(rows, peer, server), 1234u);
}

// The simulated PC reads the owner from the kernel's table: this process for its own connection, and a
// connection the table does not hold has none.
TEST(PadExport, the_simulated_pc_names_the_process_that_made_a_connection) {
  const ConnectionOwnerLookup lookup = platform_connection_owner();
  ASSERT_TRUE(lookup);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::asio::ip::tcp::socket served = acceptor.accept();
  EXPECT_EQ(lookup(served.remote_endpoint(), served.local_endpoint()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lookup(served.local_endpoint(), served.local_endpoint()), std::nullopt);
}

// The updater's "a session runs" is cleared on every way out of a pad session: its end, an exception
// thrown inside it, and the session dropped at a wait; with the time it ended.
TEST(PadSessionRuns, the_flag_is_cleared_however_the_pad_session_is_left) {
  link_session_active().store(false);
  link_session_ended_at().store(0);
  try {
    PadSessionRuns runs;
    EXPECT_TRUE(link_session_active().load());
    throw std::runtime_error("roto a media sesión");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(link_session_active().load());
  EXPECT_NE(link_session_ended_at().load(), 0u);
  // A pad session's coroutine destroyed while it waits (its runtime going away).
  std::optional<boost::asio::io_context> io(std::in_place);
  bool reached = false;
  boost::asio::co_spawn(*io, [&]() -> boost::asio::awaitable<void> {
    PadSessionRuns runs;
    reached = true;
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
  }, boost::asio::detached);
  io->run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(reached);
  EXPECT_TRUE(link_session_active().load());
  io.reset();
  EXPECT_FALSE(link_session_active().load());
}

// Every per-attach bus id is one a USB/IP client's attach takes (the form usbip lists), and they differ.
TEST(PadExport, attach_bus_ids_are_in_the_form_usbip_clients_take) {
  struct Case {
    const char* busid;
    bool ok;
  };
  const Case cases[] = {
      {"1-1", true}, {"3-2.1.4", true}, {"64-31.31.31.31.31.31", true}, {"1-1.2.3.4.5.6", true},
      {"1-1.2.3.4.5.6.7", false},  // deeper than USB's tiers
      {"1-1.18446744073709551615", false},  // no port has such a number
      {"0-1", false}, {"65-1", false}, {"1-0", false}, {"1-32", false}, {"01-1", false}, {"1-01", false},
      {"1-", false}, {"-1", false}, {"1", false}, {"1-1.", false}, {"1-1..2", false}, {"1-+1", false},
      {"1-1 ", false}, {"a-1", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(usbip_busid_form_ok(c.busid), c.ok) << c.busid;
  std::set<std::string> drawn;
  for (int i = 0; i < 200; ++i) {
    const std::string busid = new_attach_busid();
    EXPECT_TRUE(usbip_busid_form_ok(busid)) << busid;
    drawn.insert(busid);
  }
  EXPECT_GE(drawn.size(), 199u);
}

// Five hundred local connections that say nothing do not keep the attach out: the server serves
// connections side by side and, with too many waiting, closes the oldest silent ones.
TEST(PadExport, five_hundred_idle_connections_do_not_keep_the_attach_out) {
  linktest::StoreFolder folder;
  boost::asio::io_context io;
  auto bus = std::make_shared<UiBus>(io.get_executor(), true);
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  UsbipExport server(std::move(acceptor), port, bus);
  server.request_limit = std::chrono::seconds(60);  // the idle ones would hold a one-at-a-time server for minutes
  server.window->set_attach_process(server.window->open("1-1.9"), static_cast<std::uint32_t>(::getpid()));
  const auto device = pad_device();

  std::vector<int> idle;
  std::vector<std::uint8_t> reply;
  int imported_fd = -1;
  std::size_t closed_by_server = 0;
  std::thread client([&] {
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_loopback(port);
      if (fd >= 0) idle.push_back(fd);
    }
    imported_fd = connect_loopback(port);
    send_all(imported_fd, import_request("1-1.9"));
    reply = recv_n(imported_fd, 320);
    for (const int fd : idle) {
      char byte;
      // Closed ones read the end at once; the few still waiting are cut at the end of the serve.
      if (::recv(fd, &byte, 1, 0) == 0) ++closed_by_server;
      ::close(fd);
    }
  });
  auto served = linktest::run_bounded(io, serve_export(server, device, link_wake().current()), std::chrono::seconds(60));
  client.join();
  if (imported_fd >= 0) ::close(imported_fd);
  ASSERT_TRUE(served && *served && served->value().has_value());
  ASSERT_EQ(reply.size(), 320u);
  EXPECT_EQ(reply[7], 0x00);  // status OK
  EXPECT_EQ(idle.size(), 500u);
  EXPECT_EQ(closed_by_server, 500u);
}

// The export owns its attach: its end waits for the attach thread, which holds the UI bus, so nothing of
// it is left running once the export is gone (a detached thread used to hold the bus on for seconds).
TEST(PadExport, the_exports_end_waits_for_its_attach) {
  linktest::StoreFolder folder;
  boost::asio::io_context io;
  auto bus = std::make_shared<UiBus>(io.get_executor(), true);
  UsbipEnvironment saved = usbip_environment();
  usbip_environment().fixed_paths = {folder.path() / "no-usbip.exe"};
  usbip_environment().read_process_path = false;
  usbip_environment().path_variable = "";
  {
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    UsbipExport server(std::move(acceptor), port, bus);
    server.start_attach(std::chrono::milliseconds(300));
    EXPECT_GT(bus.use_count(), 1);  // the attach holds the bus
  }
  EXPECT_EQ(bus.use_count(), 1);
  usbip_environment() = saved;
}

}  // namespace
