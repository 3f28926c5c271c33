// The wire format against peers that are not our code: Debian's usbip tool lists the exported device,
// and a client written here from the protocol's published layout imports it and sends commands. Both
// talk to a loopback server built on the wire layer.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "usbip_protocol/stream_io.hpp"
#include "usbip_protocol/wire.hpp"

namespace quorblend::usbip {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Sets no path, busid or bus numbers, so the values the tests expect for those, such as busid 1-1,
// are the defaults of ExportedDevice.
ExportedDevice test_device() {
  UsbDeviceSummary s;
  s.id_vendor = 0x045E;
  s.id_product = 0x02EA;
  s.bcd_device = 0x0508;
  s.device_class = 0xFF;
  s.device_subclass = 0x47;
  s.device_protocol = 0xD0;
  s.num_configurations = 1;
  s.configuration_value = 1;
  s.num_interfaces = 2;
  return build_exported_usb_device(s, 2);
}

// What the server saw, for the test to check.
struct Served {
  std::vector<Command> commands;
  std::vector<std::string> errors;
};

// Handles one connection: a single list or import request, then, after a successful import,
// commands until one cannot be read. The socket is held by value, so returning closes it, and that
// is the end the client's rest() waits for. Errors are recorded before returning, so a client that
// has seen the close can rely on finding them.
asio::awaitable<void> serve_one(tcp::socket socket, Served& served) {
  auto request = co_await read_op_request(socket, 5s);
  if (!request) {
    served.errors.push_back(request.error().text());
    co_return;
  }
  const ExportedDevice dev = test_device();
  if (std::holds_alternative<DevlistRequest>(*request)) {
    auto reply = write_devlist_reply(box_exported_device(dev));
    co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
    co_return;
  }
  if (std::get<ImportRequest>(*request).busid != "1-1") {
    // The temporary vector lives until the whole co_await expression ends, so the buffer stays
    // valid while the write is pending.
    co_await asio::async_write(socket, asio::buffer(import_refusal()), asio::use_awaitable);
    co_return;
  }
  auto reply = write_import_reply(dev);
  co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
  for (;;) {
    auto command = co_await read_command_header(socket);
    if (!command) {
      served.errors.push_back(command.error().text());
      co_return;
    }
    // Recorded before the answer goes out, so a client holding the reply knows the command is
    // already in the list.
    served.commands.push_back(*command);
    if (const auto* u = std::get_if<UnlinkCommand>(&*command)) {
      const auto ret = ret_unlink(u->seqnum);
      co_await asio::async_write(socket, asio::buffer(ret), asio::use_awaitable);
      continue;
    }
    const auto& s = std::get<SubmitCommand>(*command);
    if (s.direction == 1) {
      // Sends at most 4 bytes however many are asked for, which lets a test tell the actual length
      // from the requested one.
      std::vector<std::uint8_t> data(std::min<std::uint32_t>(s.transfer_buffer_length, 4), 0xA5);
      const auto ret = ret_submit_header(s.seqnum, 0, static_cast<std::uint32_t>(data.size()));
      // Header and data go out as one gathered write, in this order, without being copied
      // together.
      co_await asio::async_write(socket, std::array<asio::const_buffer, 2>{asio::buffer(ret), asio::buffer(data)}, asio::use_awaitable);
    } else {
      const auto ret = ret_submit_header(s.seqnum, 0, static_cast<std::uint32_t>(s.out_data.size()));
      co_await asio::async_write(socket, asio::buffer(ret), asio::use_awaitable);
    }
  }
}

// Runs the server on its own thread, one connection at a time, because accept_loop waits for
// serve_one to finish before accepting again. served_ is touched only on that thread; tests get a
// copy through served().
class LoopbackServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The acceptor is
  // listening once constructed, so a client may connect before the first accept has run.
  LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // stop() makes run() return even with an accept or read pending, and the join keeps the thread
    // from using members that are about to be destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Served served() {
    std::promise<Served> p;
    // The copy is made on the server's thread, so it cannot overlap a push_back in serve_one.
    // Capturing p by reference works because get() blocks until the value is set.
    asio::post(io_, [&] { p.set_value(served_); });
    return p.get_future().get();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands the error back as a value, so a failed accept ends the loop without an
      // exception.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve_one(std::move(socket), served_);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  Served served_;
};

// ---- a client from the published layout ----

void be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  // Written out by hand, as is rd32, so that a mistake in the platform byte-order helpers cannot
  // cancel itself out in these tests.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t rd32(const std::uint8_t* p) {
  // The bytes are widened first because a plain uint8_t is promoted to int, where shifting a high
  // byte by 24 reaches the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::vector<std::uint8_t> import_request(std::string busid) {
  std::vector<std::uint8_t> b = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  // Pads the busid with zeros to the fixed field, making 8 + 32 = 40 bytes. A longer one would be
  // cut, with no terminator left.
  busid.resize(32, '\0');
  b.insert(b.end(), busid.begin(), busid.end());
  return b;
}

std::vector<std::uint8_t> submit(std::uint32_t seq, std::uint32_t dir, std::uint32_t ep, std::uint32_t len,
                                 std::vector<std::uint8_t> out = {}) {
  std::vector<std::uint8_t> b;
  // Ten words and the 8 setup bytes make the 48-byte header. The third word holds bus 1 in its
  // upper half and device 2 in its lower, matching the numbers in the import reply. The length
  // word is independent of the payload passed in out, so a test can announce data it doesn't send.
  for (std::uint32_t v : {1u, seq, 0x00010002u, dir, ep, 0u, len, 0u, 0u, 0u}) be32(b, v);
  const std::uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  b.insert(b.end(), setup, setup + 8);
  b.insert(b.end(), out.begin(), out.end());
  return b;
}

// A blocking client, which therefore needs no thread running its io context. The context is
// declared before the socket because the socket is built from it.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Client(std::uint16_t port) { socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }
  void send(const std::vector<std::uint8_t>& b) { asio::write(socket, asio::buffer(b)); }
  std::vector<std::uint8_t> recv(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    // Waits for exactly n bytes and throws if the connection ends sooner, so a short reply fails
    // the test.
    asio::read(socket, asio::buffer(b));
    return b;
  }
  // Everything until the server closes.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> all;
    boost::system::error_code ec;
    std::array<std::uint8_t, 512> chunk{};
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      // Appended before ec is checked, so bytes delivered together with an error are kept. Any
      // error counts as the end, a reset as well as a normal close.
      all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) return all;
    }
  }
};

TEST(UsbipPeer, ImportThenSubmitAndUnlink) {
  LoopbackServer server;
  Client c(server.port());
  c.send(import_request("1-1"));
  const auto reply = c.recv(320);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 8),
            (std::vector<std::uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[8])), "/sys/devices/platform/vhci_hcd.0/usb1/1-1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[8 + 256])), "1-1");
  EXPECT_EQ(rd32(&reply[8 + 288]), 1u);  // busnum
  EXPECT_EQ(rd32(&reply[8 + 292]), 2u);  // devnum
  EXPECT_EQ(rd32(&reply[8 + 296]), 2u);  // full speed
  EXPECT_EQ((reply[8 + 300] << 8) | reply[8 + 301], 0x045E);
  EXPECT_EQ(reply[8 + 311], 2);  // interfaces

  c.send(submit(5, 1, 0, 18));
  // 18 bytes were requested but the server sends 4, so the reply is 52 bytes and its actual length
  // must read 4.
  const auto ret_in = c.recv(48 + 4);
  EXPECT_EQ(rd32(&ret_in[0]), 3u);
  EXPECT_EQ(rd32(&ret_in[4]), 5u);
  EXPECT_EQ(rd32(&ret_in[20]), 0u);
  EXPECT_EQ(rd32(&ret_in[24]), 4u);
  EXPECT_EQ(rd32(&ret_in[32]), 0xFFFFFFFFu);
  EXPECT_EQ(ret_in[48], 0xA5);

  c.send(submit(6, 0, 2, 3, {1, 2, 3}));
  const auto ret_out = c.recv(48);
  EXPECT_EQ(rd32(&ret_out[4]), 6u);
  EXPECT_EQ(rd32(&ret_out[24]), 3u);

  std::vector<std::uint8_t> unlink;
  // The unlink carries its own number, 7, and at offset 20 the number 5 of the submit it refers
  // to. The reply has to echo 7.
  for (std::uint32_t v : {2u, 7u, 0x00010002u, 0u, 0u, 5u}) be32(unlink, v);
  unlink.resize(48, 0);
  c.send(unlink);
  const auto ret_unlink_bytes = c.recv(48);
  EXPECT_EQ(rd32(&ret_unlink_bytes[0]), 4u);
  EXPECT_EQ(rd32(&ret_unlink_bytes[4]), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(ret_unlink_bytes.begin() + 8, ret_unlink_bytes.end()), std::vector<std::uint8_t>(40, 0));

  // An OUT transfer above the cap ends the relay before its data is read.
  c.send(submit(8, 0, 2, kMaxOutTransferBytes + 1));
  EXPECT_TRUE(c.rest().empty());
  // Asked for after rest() has seen the close, so the error is certain to be recorded.
  const Served served = server.served();
  // The IN submit, the OUT submit and the unlink; the oversized submit fails while being read and
  // never reaches the list.
  ASSERT_EQ(served.commands.size(), 3u);
  EXPECT_EQ(std::get<SubmitCommand>(served.commands[1]).out_data, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_EQ(served.errors.size(), 1u);
  EXPECT_EQ(served.errors[0], "formato USB/IP inválido: valor 65537 no válido para `transfer_buffer_length`");
}

TEST(UsbipPeer, OtherBusidRefusedAndUnknownCodeClosedWithoutReply) {
  LoopbackServer server;
  {
    Client c(server.port());
    c.send(import_request("1-2"));
    // Reading to the close also proves that no device record follows the refusal header.
    EXPECT_EQ(c.rest(), (std::vector<std::uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4}));
  }
  {
    Client c(server.port());
    c.send({0x01, 0x11, 0x80, 0x04, 0, 0, 0, 0});
    EXPECT_TRUE(c.rest().empty());
  }
  {
    Client c(server.port());
    c.send({0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0});  // the wrong version
    EXPECT_TRUE(c.rest().empty());
  }
  const Served served = server.served();
  // The refused busid adds no entry, since serve_one treats it as an answered request.
  ASSERT_EQ(served.errors.size(), 2u);
  EXPECT_EQ(served.errors[0], "error de E/S en el puente: código 0x8004");
  // The version bytes 01 10 are 0x0110, which is 272 in decimal.
  EXPECT_EQ(served.errors[1], "formato USB/IP inválido: valor 272 no válido para `version`");
}

TEST(UsbipPeer, SilentClientTimesOut) {
  LoopbackServer server;
  Client c(server.port());
  c.send({0x01, 0x11});  // half a header, then nothing
  // The client keeps its side open, so it is the server's 5-second limit that ends this wait; the
  // test takes about that long.
  EXPECT_TRUE(c.rest().empty());
  EXPECT_EQ(server.served().errors, (std::vector<std::string>{"error de E/S en el puente: timed out"}));
}

// Debian's usbip tool (package usbip) lists what the server exports; listing needs no root.
TEST(UsbipPeer, DebianUsbipListsTheExportedDevice) {
  const std::filesystem::path tool = "/usr/sbin/usbip";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "usbip is not installed";
  LoopbackServer server;
  // The port has to be passed because the server's is chosen at run time. popen captures standard
  // output alone, so 2>&1 brings the tool's error messages into the failure text.
  const std::string command = tool.string() + " --tcp-port " + std::to_string(server.port()) + " list -r 127.0.0.1 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // pclose waits for the tool to exit and returns its wait status, which is 0 only for a normal
  // exit with code 0.
  const int rc = ::pclose(pipe);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("1-1"), std::string::npos) << out;
  EXPECT_NE(out.find("045e:02ea"), std::string::npos) << out;
  EXPECT_NE(out.find("/sys/devices/platform/vhci_hcd.0/usb1/1-1"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorblend::usbip
