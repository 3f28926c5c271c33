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
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link_test_support.hpp"
#include "usbip_test_client.hpp"
#include "runtime_internal.hpp"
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
    std::vector<std::uint8_t> stranger, old_version, other_code, wrong_busid, busid_1_10, import, second_import;
    std::string listing;
    int imported_fd = -1;
  };
  std::promise<Seen> done;
  auto seen_future = done.get_future();
  std::thread client([&] {
    Seen seen;
    // No attach under way: closed without a word.
    seen.stranger = exchange(port, {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, 8);
    server.window->open();
    seen.listing = usbip_list(port);
    seen.old_version = exchange(port, {0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0}, 8);
    seen.other_code = exchange(port, {0x01, 0x11, 0x80, 0x02, 0, 0, 0, 0}, 8);
    seen.wrong_busid = exchange(port, import_request("2-1"), 8);
    seen.busid_1_10 = exchange(port, import_request("1-10"), 8);
    seen.import = exchange(port, import_request("1-1"), 320, &seen.imported_fd);
    // The same attach cannot import a second time.
    seen.second_import = exchange(port, import_request("1-1"), 320);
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
  ASSERT_EQ(seen.import.size(), 320u);
  EXPECT_EQ(seen.import[3], 0x03);
  EXPECT_EQ(seen.import[7], 0x00);  // status OK
  EXPECT_TRUE(seen.second_import.empty());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_FALSE(second->value().has_value());  // the device change
  EXPECT_NE(bus->last_status.copy().value().value_or("").find("main.bst.switching"), std::string::npos);
}

}  // namespace
