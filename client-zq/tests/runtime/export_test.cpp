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
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link_test_support.hpp"
#include "usbip_test_client.hpp"
#include "runtime_internal.hpp"
#include "zq/pads/usbip_attach.hpp"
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
    server.window->open("1-1.4815162342");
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

  // The next attach's own process.
  EXPECT_FALSE(import_owner_allowed(std::nullopt, 1234));
  EXPECT_FALSE(import_owner_allowed(999, 1234));
  EXPECT_FALSE(import_owner_allowed(77, 0));  // an attach not yet running has no process of its own
  EXPECT_TRUE(import_owner_allowed(0, 1234));  // a row that names no owner: the bus id decides
  EXPECT_TRUE(import_owner_allowed(1234, 1234));
  EXPECT_TRUE(import_owner_allowed(kSystemProcessId, 1234));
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
  server.window->open("1-1.9");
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
