// The runtime against the test phone server (phone_server.py: an independent Noise responder and LZ4
// encoder) on loopback: the owner's approval of a new phone, an identity change refused until the code
// is given, one session's records end to end, and the top loop's back-off. Every run is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <opus/opus.h>

#include "crypto.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "stream_host/pc/displays.hpp"
#include "link_test_support.hpp"
#include "loopback_client.hpp"
#include "loopback_ui_server.hpp"
#include "usbip_test_client.hpp"
#include "qbtest/free_ports.hpp"
#include "qbtest/wait.hpp"
#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "core/hex.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"
#include "zq/core/log.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/pads/usbip_attach.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/runtime/runtime.hpp"
#include "zq/updater/updater.hpp"

namespace {

using namespace quorblend;
using namespace quorblend::zq;
using namespace quorblend::zq::test;
using namespace boost::asio::experimental::awaitable_operators;
using linktest::PhoneServer;
using linktest::run_bounded;
using linktest::StoreFolder;
constexpr std::string_view kUiToken = "00112233445566778899aabbccddeeff";

const std::string& kServerPrivHex = linktest::kPhoneServerStaticHex;

link::Key32 server_public() {
  return link::crypto::x25519_public(link::key_from_hex(kServerPrivHex).value()).value();
}

std::string hex(std::span<const std::uint8_t> b) { return linktest::hex_of(b); }

// A 0x50 record: the head, the subtype at 33, the sequence at 39 and the fields from 41.
std::string input_record(std::uint8_t subtype, std::uint16_t seq, const std::vector<std::uint8_t>& fields) {
  std::vector<std::uint8_t> r(41, 0);
  r[0] = 0x50;
  r.insert(r.end(), fields.begin(), fields.end());
  const std::uint32_t payload = static_cast<std::uint32_t>(r.size() - 33);
  for (int i = 0; i < 4; ++i) r[29 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
  r[33] = subtype;
  r[39] = static_cast<std::uint8_t>(seq);
  r[40] = static_cast<std::uint8_t>(seq >> 8);
  return hex(r);
}

std::string clipboard_text_record(std::uint16_t seq, std::string_view text) {
  std::vector<std::uint8_t> fields{0, 0, static_cast<std::uint8_t>(text.size()), static_cast<std::uint8_t>(text.size() >> 8)};
  fields.insert(fields.end(), text.begin(), text.end());
  return input_record(10, seq, fields);
}

struct Runtime {
  StoreFolder folder;
  boost::asio::io_context io;
  std::shared_ptr<UiBus> bus = std::make_shared<UiBus>(io.get_executor(), true);
  RuntimeHandles handles;
  Runtime() {
    handles.bus = bus;
    handles.connect_limit = std::chrono::milliseconds(10'000);
    chosen_device_slot().store(DeviceChoice::none());
    phone_linked().store(false);
    forget_known_devices_for_test();
    clear_phone_outbox();
  }
  void pin(const link::Key32& key) {
    auto store = link::load_or_create_link_store(bus->link_store);
    std::lock_guard guard(store->lock);
    ASSERT_TRUE(link::pin_peer(*store->store, "movil-ana", key, "127.0.0.1"));
  }
  std::optional<std::string> pinned() {
    auto store = link::load_or_create_link_store(bus->link_store);
    std::lock_guard guard(store->lock);
    auto key = link::pinned_static_for(store->store->peers, "movil-ana");
    if (!key) return std::nullopt;
    return link::key_to_hex(*key);
  }
  RuntimeResult<ConnectedLink> connect(const std::string& address) {
    auto got = run_bounded(io, connect_server(address, "SALON-PC", handles));
    EXPECT_TRUE(got.has_value());
    if (!got) return std::unexpected(RuntimeFailure{"sin resultado", {}});
    return std::move(*got);
  }
};

// The phone stand-in's longest silence from the PC: only a guard against a test that hangs, never the
// way a session is meant to end. A session the phone is to end is ended by the test ("--told" and
// hang_up()) once the PC has done what the test waits for.
constexpr const char* kHangGuard = "60";
// The test's own waits for what the PC does: as long as kHangGuard, and for the same reason.
constexpr std::chrono::seconds kWaitGuard{60};
// The bound of a whole session run: every wait inside it fits.
constexpr std::chrono::seconds kRunGuard{150};

// The PC's session with the phone raced against a task of the test's own (the page, a watcher, a
// scenario): the session's result, or "no terminó" when the test's task ended first.
template <class Address, class Task>
boost::asio::awaitable<RuntimeResult<void>> session_beside(Runtime& rt, Address address, std::uint16_t usbip_port,
                                                           Task& task) {
  auto raced = co_await (server_session(address, "SALON-PC", rt.handles, usbip_port) || task());
  if (raced.index() == 1) co_return std::unexpected(RuntimeFailure{"no terminó", {}});
  co_return std::get<0>(std::move(raced));
}

TEST(PhoneTrust, a_new_phone_is_pinned_only_after_the_owner_approves_its_fingerprint) {
  Runtime rt;
  PhoneServer phone({"--script", "runtime", "--connections", "2", "--hold", kHangGuard, "--told"});
  set_pending_phone_for_test(std::nullopt);

  auto first = rt.connect(phone.address());
  ASSERT_FALSE(first.has_value());
  EXPECT_FALSE(rt.pinned());
  auto pending = pending_phone();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->server_id, "movil-ana");
  EXPECT_FALSE(pending->identity_changed);
  EXPECT_EQ(pending->fingerprint, link::key_fingerprint(server_public()));
  EXPECT_EQ(rt.bus->last_status.copy().value().value().find("main.bst.approvePhone") != std::string::npos, true);

  // A fingerprint other than the one shown approves nothing.
  EXPECT_FALSE(approve_phone(*rt.bus, "movil-ana", std::string(64, '0')));
  EXPECT_FALSE(rt.pinned());
  ASSERT_TRUE(approve_phone(*rt.bus, "movil-ana", pending->fingerprint));
  EXPECT_EQ(rt.pinned(), link::key_to_hex(server_public()));
  EXPECT_FALSE(pending_phone());

  auto second = rt.connect(phone.address());
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_TRUE(second->encrypted);
  second = std::unexpected(RuntimeFailure{});  // hang up
  phone.hang_up();

  const auto report = phone.report(false);
  ASSERT_EQ(report["sessions"].size(), 2u) << report.dump();
  // First contact: the PC stopped before message 3, so the phone never learnt who it is.
  EXPECT_EQ(report["sessions"][0]["mode"], 3);
  EXPECT_EQ(report["sessions"][0]["msg3"], false);
  EXPECT_EQ(report["sessions"][1]["mode"], 2);
  EXPECT_EQ(report["sessions"][1]["msg3_ok"], true);
}

TEST(PhoneTrust, an_identity_change_is_an_error_until_the_code_is_given) {
  Runtime rt;
  const std::string tick = "0b" + std::string(64, '0');
  PhoneServer phone({"--script", "runtime", "--connections", "3", "--hold", kHangGuard, "--told", "--code", "246810",
                     "--plan", "[{\"control\": \"" + tick + "\"}]"});
  link::Key32 other{};
  other.fill(0xEE);
  rt.pin(other);

  auto refused = rt.connect(phone.address());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(rt.pinned(), link::key_to_hex(other));  // no silent re-pin, home network or not
  auto pending = pending_phone();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->identity_changed);

  rt.bus->pairing_code.replace(std::string("246810"));
  auto repaired = rt.connect(phone.address());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().chain();
  EXPECT_FALSE(rt.bus->pairing_code.copy().value().has_value());
  // The new key is pinned once the phone has sent something under the code's key.
  auto frame = run_bounded(rt.io, link::read_link_frame(*repaired->link.reader));
  ASSERT_TRUE(frame && frame->has_value());
  repaired = std::unexpected(RuntimeFailure{});
  phone.hang_up();

  const auto report = phone.report(false);
  ASSERT_EQ(report["sessions"].size(), 3u) << report.dump();
  EXPECT_EQ(report["sessions"][0]["mode"], 2);
  EXPECT_EQ(report["sessions"][0]["msg3"], false);
  EXPECT_EQ(report["sessions"][1]["mode"], 2);
  EXPECT_EQ(report["sessions"][2]["mode"], 1);  // the code's key proves the new identity
  EXPECT_EQ(report["sessions"][2]["msg3_ok"], true);
  EXPECT_EQ(rt.pinned(), link::key_to_hex(server_public()));
  set_pending_phone_for_test(std::nullopt);
}

TEST(PhoneSession, the_phones_records_reach_the_pc_and_its_answers_the_phone) {
  Runtime rt;
  rt.pin(server_public());
  UserConfig config;
  config.phone_clipboard = true;
  ASSERT_TRUE(write_user_config(config));
  reset_input_allowance_cache();
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  rt.handles.injector = &injector;

  const nlohmann::json plan = nlohmann::json::array({
      {{"name", true}},
      {{"control", input_record(1, 1, {5, 0, 0xFD, 0xFF})}},  // move (5, -3)
      {{"control", input_record(5, 2, {0x41, 0, 1, 0})}},     // A down
      {{"pad", {{"vid", "045e"}, {"pid", "028e"}, {"meta", "Xbox"}, {"name", "Mando"}}}},
      {{"pad", {{"vid", "045e"}, {"pid", "028e"}, {"meta", "Xbox"}, {"name", "Mando"}}}},
      {{"control", clipboard_text_record(3, "del móvil")}},
      {{"control", input_record(11, 4, {})}},
      {{"control", input_record(1, 5, {0, 0, 0, 0})}},  // one more frame: the answer leaves before it is read
  });
  // The phone hangs up once the PC has sent its clipboard back (the answer to the last record but one).
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--told", "--await",
                     hex(std::span(reinterpret_cast<const std::uint8_t*>("del móvil"), 10))});
  phone.hang_up();
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240), kRunGuard);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());  // the phone hung up
  EXPECT_FALSE(phone_linked().load());

  const auto report = phone.report(false);
  ASSERT_TRUE(report.contains("received")) << report.dump();
  const auto& received = report["received"];
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].get<std::string>().substr(0, 2), "09");
  bool clipboard_back = false;
  for (const auto& body : received) {
    const std::string h = body.get<std::string>();
    if (h.substr(0, 2) == "51") {
      clipboard_back = true;
      EXPECT_EQ(h.substr(74), hex(std::span(reinterpret_cast<const std::uint8_t*>("del móvil"), 10)));
    }
  }
  EXPECT_TRUE(clipboard_back) << received.dump();

  const auto records = system.all_records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].type, input::InputRecord::Type::Mouse);
  EXPECT_EQ(records[0].dx, 5);
  EXPECT_EQ(records[0].dy, -3);
  EXPECT_EQ(records[1].type, input::InputRecord::Type::Keyboard);
  EXPECT_EQ(records[1].scan, input::sim::us_layout_scan_code(0x41));

  EXPECT_EQ(lookup_device_name(phone.address()), std::optional<std::string>("Pixel de Ana"));
  const std::string status = rt.bus->last_status.copy().value().value_or("");
  EXPECT_NE(status.find("main.bst.offers"), std::string::npos) << status;
  EXPECT_EQ(offered_devices().size(), 1u);
  reset_input_allowance_cache();
}

// Accepts connections and keeps them open until the test ends.
boost::asio::awaitable<void> hold_connections(boost::asio::ip::tcp::acceptor& acceptor) {
  std::vector<boost::asio::ip::tcp::socket> held;
  for (;;) held.push_back(co_await acceptor.async_accept(boost::asio::use_awaitable));
}

boost::asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
    if (done()) co_return true;
    co_await linktest::sleep_for(std::chrono::milliseconds(20));
  }
  co_return done();
}

bool logged(std::string_view text) {
  for (const auto& line : log_tail().lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PhoneSession, stream_wishes_are_logged_and_a_device_change_ends_the_session_well) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  const nlohmann::json plan = nlohmann::json::array({
      // kbps 5000, 60 fps, reason 2, repair 10 %
      {{"control", input_record(8, 1, {0x88, 0x13, 0, 0, 60, 0, 2, 10})}},
      // every encoder field 0
      {{"control", input_record(9, 2, {0, 0, 0, 0, 0, 0})}},
      {{"pad", {{"vid", "045e"}, {"pid", "0b12"}, {"meta", "Xbox Series"}, {"name", "Mando gris"}}}},
  });
  // The PC ends this session itself.
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard});
  set_server_address(phone.address());
  auto scenario = [&]() -> boost::asio::awaitable<bool> {
    const bool offered =
        co_await wait_until([] { return logged("el servidor ofrece: Xbox Series Mando gris (045e:0b12)"); }, kWaitGuard);
    select_pad_device(0x054c, 0x0ce6);
    // The session ends first unless it hangs.
    co_await linktest::sleep_for(kWaitGuard);
    co_return offered;
  };
  auto ended = run_bounded(rt.io, session_beside(rt, phone.address(), 3240, scenario), kRunGuard);
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  EXPECT_TRUE(logged("calidad adaptativa: el móvil pide 5000 kbps · 60 fps · 10 % de reparación (motivo 2) — sin sesión de vídeo"));
  EXPECT_TRUE(logged("codificador: el móvil pide sin suelo — sin sesión de vídeo"));
  EXPECT_TRUE(logged("cambio de dispositivo pedido: se reconecta"));
  EXPECT_FALSE(phone_linked().load());
}

TEST(PhoneSession, the_selected_pad_offered_is_asked_for_its_descriptors_by_token) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0xA1B2C3D4u}}}},
  });
  // The phone hangs up once the PC has asked for the pad's descriptors by its token.
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--told", "--await", "d4c3b2a1"});
  phone.hang_up();
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240), kRunGuard);
  ASSERT_TRUE(ended.has_value());
  const auto report = phone.report(false);
  bool asked = false;
  for (const auto& body : report["received"]) {
    const std::string h = body.get<std::string>();
    if (h.substr(0, 2) == "19") {
      asked = true;
      EXPECT_EQ(h.size(), 66u);                 // head only
      EXPECT_EQ(h.substr(50, 8), "d4c3b2a1");  // the token at 25, little-endian
    }
  }
  EXPECT_TRUE(asked) << report.dump();
  EXPECT_TRUE(logged("dispositivo: Pad Elegido (token 0xa1b2c3d4)"));
  // The selected pad is no offer of another device: no offers status for it.
  const std::string status = rt.bus->last_status.copy().value().value_or("");
  EXPECT_EQ(status.find("main.bst.offers"), std::string::npos) << status;
}

// The phone's microphone records during the offer phase reach the virtual cable's render end.
TEST(PhoneSession, the_pad_speed_is_noted_and_an_unreadable_pad_record_ends_the_session) {
  Runtime rt;
  rt.pin(server_public());
  pad_kind_table().replace({});
  std::vector<std::uint8_t> speed(37, 0);
  speed[0] = 0x53;
  speed[29] = 4;
  speed[33] = 3;
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "1532"}, {"pid", "0a14"}, {"meta", "Razer"}, {"name", "Kishi"}}}},
      {{"control", hex(speed)}},
      {{"raw", {{"tag", 572}, {"hex", "00ff00ff"}}}},
  });
  // The PC ends this session itself.
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard});
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240), kRunGuard);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().text, "registro de dispositivo ilegible");
  EXPECT_EQ(attached_pad_ids(), (AttachedPadIds{true, 0x1532, 0x0a14}));
  EXPECT_EQ(lookup_pad_kind(0x1532, 0x0a14), 3);
  pad_kind_table().replace({});
}

// The simulated PC's sound devices reset to the virtual cable's two ends, where the phone's
// microphone is played.
audio::sim::SimAudioPc& simulated_pc_with_virtual_cable() {
  auto& pc = audio::sim::sim_audio_pc();
  std::lock_guard lock(pc.mutex);
  pc.reset();
  audio::sim::SimEndpoint r;
  r.id = "{cable-in}";
  r.name = "CABLE Input (VB-Audio Virtual Cable)";
  pc.endpoints.push_back(r);
  audio::sim::SimEndpoint c = r;
  c.id = "{cable-out}";
  c.name = "CABLE Output (VB-Audio Virtual Cable)";
  c.direction = audio::Direction::Capture;
  pc.endpoints.push_back(c);
  return pc;
}

TEST(PhoneSession, microphone_records_are_played_into_the_virtual_cable) {
  Runtime rt;
  rt.pin(server_public());
  auto& pc = simulated_pc_with_virtual_cable();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_NE(enc, nullptr);
  nlohmann::json plan = nlohmann::json::array();
  for (std::uint32_t seq = 1; seq <= 5; ++seq) {
    std::int16_t pcm[960] = {};
    for (int i = 0; i < 960; ++i) pcm[i] = static_cast<std::int16_t>((i % 48) < 24 ? 6000 : -6000);
    std::uint8_t out[1275];
    const int len = opus_encode(enc, pcm, 960, out, sizeof out);
    ASSERT_GT(len, 0);
    std::vector<std::uint8_t> r(43 + static_cast<std::size_t>(len), 0);
    r[0] = 'R';
    r[33] = static_cast<std::uint8_t>(seq);
    r[39] = seq == 1 ? 1 : 0;
    r[41] = static_cast<std::uint8_t>(len);
    std::copy(out, out + len, r.begin() + 43);
    plan.push_back({{"control", hex(r)}});
  }
  opus_encoder_destroy(enc);
  // The phone hangs up once the records' sound has reached the cable.
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--told"});
  set_server_address(phone.address());
  auto played = [&]() -> boost::asio::awaitable<bool> {
    const bool heard = co_await wait_until(
        [&] {
          std::lock_guard lock(pc.mutex);
          return pc.find("{cable-in}")->rendered.size() >= 960;
        },
        kWaitGuard);
    phone.hang_up();
    // The session ends first unless it hangs.
    co_await linktest::sleep_for(kWaitGuard);
    co_return heard;
  };
  auto ended = run_bounded(rt.io, session_beside(rt, phone.address(), 3240, played), kRunGuard);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_NE(ended->error().text, "no terminó");  // the phone hung up, and the session ended on it
  EXPECT_TRUE(logged("micrófono del móvil: abierto; se oye en el PC como «CABLE Output (VB-Audio Virtual Cable)»"));
  std::lock_guard lock(pc.mutex);
  EXPECT_GE(pc.find("{cable-in}")->rendered.size(), 960u);
  // The session's end closed the playback.
  EXPECT_EQ(pc.find("{cable-in}")->streams_open, 0u);
  pc.reset();
}

TEST(PhoneSession, a_plain_link_gets_neither_input_nor_the_clipboard) {
  Runtime rt;
  UserConfig config;
  config.encryption = false;
  config.phone_clipboard = true;
  ASSERT_TRUE(write_user_config(config));
  reset_input_allowance_cache();
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  rt.handles.injector = &injector;
  const nlohmann::json plan = nlohmann::json::array({
      {{"control", input_record(1, 1, {5, 0, 0xFD, 0xFF})}},
      {{"control", input_record(5, 2, {0x41, 0, 1, 0})}},
      {{"control", clipboard_text_record(3, "pegado")}},
      {{"control", input_record(11, 4, {})}},
      {{"control", input_record(1, 5, {0, 0, 0, 0})}},
  });
  PhoneServer phone({"--plain", "--plan", plan.dump(), "--hold", "0.8"});
  // The plain link goes to the stored port itself.
  const std::string address = "127.0.0.1:" + std::to_string(std::stoi(phone.address().substr(10)) + 1);
  sim_clipboard().lock()->units = std::u16string(u"secreto\0", 8);
  auto ended = run_bounded(rt.io, server_session(address, "SALON-PC", rt.handles, 3240), std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  const auto report = phone.report(false);
  ASSERT_TRUE(report.contains("received")) << report.dump();
  for (const auto& body : report["received"]) EXPECT_NE(body.get<std::string>().substr(0, 2), "51");
  EXPECT_TRUE(system.all_records().empty());
  EXPECT_EQ(*sim_clipboard().lock()->units, std::u16string(u"secreto\0", 8));
  reset_input_allowance_cache();
}


TEST(TopLoop, a_silent_pinned_phone_falls_back_to_the_only_one_that_answers_and_comes_back) {
  Runtime rt;
  using boost::asio::ip::tcp;
  tcp::acceptor other(rt.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t mine_port = qbtest::free_port();
  const std::string mine = "127.0.0.1:" + std::to_string(mine_port);
  const std::string fallback = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
  UserConfig config;
  config.server = mine;
  config.servers = {mine, fallback};
  config.encryption = false;
  ASSERT_TRUE(write_user_config(config));
  ASSERT_TRUE(choose_device(mine));
  const auto chosen_file = rt.folder.path() / "Quorblend" / "aparato-elegido.txt";
  ASSERT_TRUE(std::filesystem::exists(chosen_file));

  BridgeRuntimeOptions options;
  options.handles = rt.handles;
  options.restore_leftovers = [] {};
  options.backoff_start = options.backoff_max = std::chrono::milliseconds(20);
  options.return_period = std::chrono::milliseconds(100);
  struct Seen {
    bool fell_back = false;
    bool unpinned = false;
    bool file_gone = false;
    bool came_back = false;
    DeviceChoice after;
  };
  auto seen = run_bounded(
      rt.io,
      [&]() -> boost::asio::awaitable<Seen> {
        auto scenario = [&]() -> boost::asio::awaitable<Seen> {
          Seen s;
          s.fell_back = co_await wait_until([&] { return current_server_address() == fallback; }, kWaitGuard);
          s.unpinned = current_device_choice() == DeviceChoice::none();
          s.file_gone = !std::filesystem::exists(chosen_file);
          // The owner's phone answers again: the return timer goes back to it, not to the fallback.
          tcp::acceptor mine_acceptor(rt.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), mine_port));
          auto back = co_await (wait_until([&] { return current_server_address() == mine; }, kWaitGuard) ||
                                hold_connections(mine_acceptor));
          s.came_back = back.index() == 0 && std::get<0>(back);
          s.after = current_device_choice();
          co_return s;
        };
        auto raced = co_await (bridge_runtime(options) || hold_connections(other) || scenario());
        co_return std::get<2>(std::move(raced));
      }(),
      kRunGuard);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->fell_back);
  EXPECT_TRUE(seen->unpinned);
  EXPECT_TRUE(seen->file_gone);
  EXPECT_TRUE(seen->came_back);
  EXPECT_EQ(seen->after, DeviceChoice::device(mine));
  EXPECT_FALSE(fallback_return_slot().copy().value().has_value());
  chosen_device_slot().store(DeviceChoice::none());
}

// A choice of the owner's own ends the fallback: a device picked, or a disconnect. Otherwise every later
// session would still count as the fallback's and its address would never be remembered.
TEST(TopLoop, the_owners_choice_or_disconnect_ends_the_fallback) {
  for (const bool disconnect : {false, true}) {
    Runtime rt;
    using boost::asio::ip::tcp;
    tcp::acceptor other(rt.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string mine = "127.0.0.1:" + std::to_string(qbtest::free_port());
    const std::string fallback = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
    UserConfig config;
    config.server = mine;
    config.servers = {mine, fallback};
    config.encryption = false;
    ASSERT_TRUE(write_user_config(config));
    ASSERT_TRUE(choose_device(mine));
    BridgeRuntimeOptions options;
    options.handles = rt.handles;
    options.restore_leftovers = [] {};
    options.backoff_start = options.backoff_max = std::chrono::milliseconds(20);
    options.return_period = std::chrono::hours(1);
    auto seen = run_bounded(
        rt.io,
        [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
          auto scenario = [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
            const bool fell_back =
                co_await wait_until([&] { return fallback_return_slot().copy().value_or(std::nullopt).has_value(); },
                                    kWaitGuard);
            if (disconnect) disconnect_by_user();
            else (void)choose_device(fallback);
            co_return std::pair{fell_back, fallback_return_slot().copy().value_or(std::nullopt).has_value()};
          };
          auto raced = co_await (bridge_runtime(options) || hold_connections(other) || scenario());
          co_return std::get<2>(std::move(raced));
        }(),
        kRunGuard);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->first) << disconnect;
    EXPECT_FALSE(seen->second) << disconnect;  // no fallback left behind
    fallback_return_slot().replace(std::nullopt);
    chosen_device_slot().store(DeviceChoice::none());
  }
}

// What the runtime reads of aparato-elegido.txt at its start.
TEST(TopLoop, the_chosen_device_file_is_read_at_start) {
  struct Case {
    const char* file;
    DeviceChoice want;
    const char* address;  // the current phone address afterwards
  } cases[] = {
      {" off\r\n", DeviceChoice::off(), ""},
      {"movil.local:7575", DeviceChoice::device("movil.local:7575"), "movil.local:7575"},  // a host-name pin too
      {"10.0.0.4:7575\n", DeviceChoice::device("10.0.0.4:7575"), "10.0.0.4:7575"},
      {"no es una dirección", DeviceChoice::none(), ""},
  };
  for (const auto& c : cases) {
    Runtime rt;
    set_server_address("");
    std::filesystem::create_directories(rt.folder.path() / "Quorblend");
    std::ofstream(rt.folder.path() / "Quorblend" / "aparato-elegido.txt", std::ios::binary) << c.file;
    UserConfig config;
    config.encryption = false;
    ASSERT_TRUE(write_user_config(config));
    BridgeRuntimeOptions options;
    options.handles = rt.handles;
    options.restore_leftovers = [] {};
    // The runtime has read the file once it tells the page its first status.
    auto seen = run_bounded(rt.io,
                            [&]() -> boost::asio::awaitable<DeviceChoice> {
                              auto raced = co_await (bridge_runtime(options) ||
                                                     wait_until([&] { return rt.bus->last_status.copy().value_or(std::nullopt).has_value(); },
                                                                kWaitGuard));
                              (void)raced;
                              co_return current_device_choice();
                            }(),
                            kRunGuard);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.want) << c.file;
    if (c.want.kind != DeviceChoice::Kind::None) {
      EXPECT_EQ(current_server_address(), c.address) << c.file;
    }
    if (c.want.kind == DeviceChoice::Kind::Off) {
      EXPECT_NE(rt.bus->last_status.copy().value().value_or("").find("main.bst.userOff"), std::string::npos);
    }
    chosen_device_slot().store(DeviceChoice::none());
  }
}

// Status bodies as the page gets them, in order.
boost::asio::awaitable<std::vector<nlohmann::json>> collect_statuses(UiBus& bus, std::size_t want) {
  auto sub = bus.events.subscribe(co_await boost::asio::this_coro::executor);
  std::vector<nlohmann::json> out;
  while (out.size() < want) {
    auto got = co_await sub.receive();
    if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "status") {
      auto j = nlohmann::json::parse(e->data);
      if (j.value("key", "") == "main.bst.noConn") {
        out.push_back(j);
        // The knock is raised while the third wait runs: it cuts the wait short.
        if (out.size() == 3) raise_knock();
      }
    }
  }
  co_return out;
}

TEST(TopLoop, backs_off_three_six_eight_and_a_knock_starts_again_at_three) {
  Runtime rt;
  const std::string address = "127.0.0.1:" + std::to_string(qbtest::free_port());
  UserConfig config;
  config.server = address;
  config.servers = {address};
  config.encryption = false;
  ASSERT_TRUE(write_user_config(config));
  set_server_address(address);

  BridgeRuntimeOptions options;
  options.handles = rt.handles;
  options.restore_leftovers = [] {};
  auto done = run_bounded(rt.io,
                          [&]() -> boost::asio::awaitable<std::vector<nlohmann::json>> {
                            auto raced = co_await (bridge_runtime(options) || collect_statuses(*rt.bus, 4));
                            co_return std::get<1>(std::move(raced));
                          }(),
                          kRunGuard);
  ASSERT_TRUE(done.has_value());
  const auto& statuses = *done;
  ASSERT_EQ(statuses.size(), 4u);
  const char* seconds[] = {"3", "6", "8", "3"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(statuses[i]["vars"]["s"], seconds[i]) << statuses[i].dump();
    EXPECT_EQ(statuses[i]["vars"]["server"], address);
    EXPECT_EQ(statuses[i]["vars"]["errKey"], "refused") << statuses[i].dump();
  }
  EXPECT_FALSE(backing_off().load());
}


// The runtime's start puts back what an unfinished earlier run left: the system cursors reloaded and the
// default sound output returned from the session's sink to the one before it. Then, with no device
// chosen and three recent phones that all refuse, the third short failure in a row rotates to the next
// phone; failures after a long attempt never count, so it stays and remembers the address instead.
TEST(TopLoop, the_start_puts_back_the_leftovers_and_three_short_failures_rotate_to_the_next_phone) {
  struct Case {
    std::chrono::milliseconds long_session;
    std::vector<std::string> servers_tried;  // index into the list, per back-off
    bool rotated;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(60'000), {"0", "0", "0", "1", "1"}, true},
      {std::chrono::milliseconds(0), {"0", "0", "0", "0", "0"}, false},  // every attempt lasted longer
  };
  for (const Case& c : cases) {
    Runtime rt;
    const std::vector<std::string> phones = {"127.0.0.1:" + std::to_string(qbtest::free_port()),
                                             "127.0.0.1:" + std::to_string(qbtest::free_port()),
                                             "127.0.0.1:" + std::to_string(qbtest::free_port())};
    UserConfig config;
    config.server = "10.9.9.9:7575";  // an earlier choice, not among the phones
    config.servers = phones;
    config.encryption = false;
    ASSERT_TRUE(write_user_config(config));
    set_server_address(phones[0]);
    // What the earlier run left: its sink still the default, and the record of the one it replaced.
    auto& sound = audio::sim::sim_audio_pc();
    {
      std::lock_guard lock(sound.mutex);
      sound.reset();
      audio::sim::SimEndpoint speakers;
      speakers.id = "{speakers}";
      speakers.name = "Altavoces (Realtek)";
      sound.endpoints.push_back(speakers);
      audio::sim::SimEndpoint sink = speakers;
      sink.id = "{sink}";
      sink.name = "CABLE Input (VB-Audio Virtual Cable)";
      sound.endpoints.push_back(sink);
      sound.defaults[audio::Direction::Render] = "{sink}";
    }
    const auto record = host::host_data_dir() / "audio-default.txt";
    std::filesystem::create_directories(record.parent_path());
    {
      std::ofstream out(record, std::ios::binary);
      out << "sink={sink}\nprev={speakers}\n";
    }
    auto& pc = dynamic_cast<input::sim::SimInputSystem&>(input::system_input());
    const int reloads_before = pc.cursor_reloads;

    BridgeRuntimeOptions options;
    options.handles = rt.handles;
    options.backoff_start = std::chrono::milliseconds(50);
    options.backoff_max = std::chrono::milliseconds(50);
    options.long_session = c.long_session;
    const std::size_t want = c.servers_tried.size();
    auto collect = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      auto sub = rt.bus->events.subscribe(co_await boost::asio::this_coro::executor);
      std::vector<std::string> tried;
      while (tried.size() < want) {
        auto got = co_await sub.receive();
        if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "status") {
          const auto j = nlohmann::json::parse(e->data);
          if (j.value("key", "") != "main.bst.noConn") continue;
          const std::string server = j["vars"]["server"];
          const auto at = std::find(phones.begin(), phones.end(), server);
          tried.push_back(at == phones.end() ? server : std::to_string(at - phones.begin()));
        }
      }
      co_return tried;
    };
    auto done = run_bounded(rt.io,
                            [&]() -> boost::asio::awaitable<std::vector<std::string>> {
                              auto raced = co_await (bridge_runtime(options) || collect());
                              co_return std::get<1>(std::move(raced));
                            }(),
                            kRunGuard);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, c.servers_tried);
    EXPECT_EQ(logged("puente: " + phones[0] + " lleva 3 intentos sin contestar; pruebo con " + phones[1]), c.rotated);
    // A long attempt's failure remembers the address as the last one used; short ones do not.
    EXPECT_EQ(load_user_config().server, c.rotated ? "10.9.9.9:7575" : phones[0]);

    EXPECT_GE(pc.cursor_reloads, reloads_before + 1);
    EXPECT_FALSE(std::filesystem::exists(record));
    {
      std::lock_guard lock(sound.mutex);
      EXPECT_EQ(sound.defaults[audio::Direction::Render], "{speakers}");
      EXPECT_EQ(sound.default_switches, (std::vector<std::string>{"{speakers}"}));
      sound.reset();
    }
    EXPECT_TRUE(logged("audio: se ha devuelto la salida por defecto a «Altavoces (Realtek)» (la sesión anterior no llegó a restaurarla)"));
  }
}

// Only an attempt of more than 60 s is long: its failure keeps the phone and remembers it as the last one
// used, while 60 s exactly or less counts towards the rotation. Each attempt is a session the phone
// stand-in takes and hangs up on; the runtime's clock moves on by the attempt's length while the phone is
// linked, so the failure is judged at exactly that length.
TEST(TopLoop, only_an_attempt_of_more_than_sixty_seconds_keeps_the_phone_and_remembers_it) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds lasted;
    bool long_attempt;
  };
  const Case cases[] = {{59'999ms, false}, {60s, false}, {60s + 1ns, true}, {60'001ms, true}};
  for (const Case& c : cases) {
    Runtime rt;
    rt.pin(server_public());
    platform::ManualSteadyClock clock;
    rt.handles.clock = &clock;
    // The stand-in hangs up on each session once the runtime said it is linked and the clock moved on.
    PhoneServer phone({"--script", "runtime", "--connections", "3", "--hold", kHangGuard, "--told"});
    const std::string other = "127.0.0.1:" + std::to_string(qbtest::free_port());
    UserConfig config;
    config.server = "10.9.9.9:7575";  // an earlier choice
    config.servers = {phone.address(), other};
    ASSERT_TRUE(write_user_config(config));
    set_server_address(phone.address());

    BridgeRuntimeOptions options;
    options.handles = rt.handles;
    options.restore_leftovers = [] {};
    options.backoff_start = options.backoff_max = std::chrono::milliseconds(20);
    struct Seen {
      std::vector<std::string> tried;  // the address of each back-off
      int linked = 0;
      bool all_while_linked = true;  // every step of the clock fell within its session
    };
    auto watch = [&]() -> boost::asio::awaitable<Seen> {
      auto sub = rt.bus->events.subscribe(co_await boost::asio::this_coro::executor);
      Seen seen;
      while (seen.tried.size() < 4) {
        auto got = co_await sub.receive();
        const auto* e = std::get_if<UiEvent>(&got);
        if (e == nullptr || e->name != "status") continue;
        const auto j = nlohmann::json::parse(e->data);
        const std::string key = j.value("key", "");
        if (key == "main.bst.connected") {
          seen.all_while_linked = seen.all_while_linked && phone_linked().load();
          ++seen.linked;
          clock.advance(c.lasted);
          phone.hang_up();
        } else if (key == "main.bst.noConn") {
          seen.tried.push_back(j["vars"]["server"] == phone.address() ? "phone" : j["vars"]["server"].get<std::string>());
        }
      }
      co_return seen;
    };
    auto seen = run_bounded(rt.io,
                            [&]() -> boost::asio::awaitable<Seen> {
                              auto raced = co_await (bridge_runtime(options) || watch());
                              co_return std::get<1>(std::move(raced));
                            }(),
                            kRunGuard);
    const auto lasted_ms = std::chrono::duration<double, std::milli>(c.lasted).count();
    ASSERT_TRUE(seen.has_value()) << lasted_ms;
    EXPECT_EQ(seen->linked, 3) << lasted_ms;
    EXPECT_TRUE(seen->all_while_linked) << lasted_ms;
    // Three short failures rotate to the other phone; long ones never count (the fourth attempt, after
    // the stand-in took its three sessions, is refused at once and goes unmeasured).
    const std::vector<std::string> want = c.long_attempt ? std::vector<std::string>{"phone", "phone", "phone", "phone"}
                                                         : std::vector<std::string>{"phone", "phone", "phone", other};
    EXPECT_EQ(seen->tried, want) << lasted_ms;
    EXPECT_EQ(logged("puente: " + phone.address() + " lleva 3 intentos sin contestar; pruebo con " + other),
              !c.long_attempt)
        << lasted_ms;
    EXPECT_EQ(load_user_config().server, c.long_attempt ? phone.address() : "10.9.9.9:7575") << lasted_ms;
    (void)phone.report(false);
  }
}

// ---- The pad's USB/IP export and pad session ------------------------------------------------------------

// A full-speed pad: device descriptor, then a configuration with one HID-less vendor interface and one
// interrupt IN endpoint.
const std::string kPadDescriptors =
    "12010002ff47d04085328906010101020301"  // device: 3285:0689, one configuration
    "09021900010100a0fa"                    // configuration 1, 25 bytes in all, one interface
    "0904000001ff47d000"                    // interface 0, one endpoint
    "07058103400004";                       // endpoint 0x81, interrupt, 64 bytes

void put_be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::vector<std::uint8_t> submit_command(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                                         std::uint32_t length) {
  std::vector<std::uint8_t> c;
  put_be32(c, 1);
  put_be32(c, seqnum);
  put_be32(c, 0x00010002);
  put_be32(c, direction);
  put_be32(c, ep);
  put_be32(c, 0);
  put_be32(c, length);
  c.resize(48, 0);
  if (direction == 0) c.resize(48 + length, 0xAB);
  return c;
}

// What the stand-in for usbip.exe saw and did: the independent usbip tool lists the export, then the
// import is made here from the protocol's published layout and its connection handed to "Windows".
struct FakeWindows {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  std::string listing;
  std::vector<std::uint8_t> import_reply;
  std::promise<int> imported;  // the first import
  bool first_import_done = false;
  std::vector<int> later_imports;
  bool refused_busid = false;
  std::string busid;  // the one of the last attach
  // When set, the first attach returns only once this is ready (a usbip.exe slow to report its port).
  std::optional<std::shared_future<void>> first_attach_returns;
  // When set, another local program reads the attach's bus id off its command line and asks to import
  // it before the attach does; what that program was answered (the reply's status), or -1.
  bool intruder_first = false;
  int intruder_status = -1;

  platform::Result<platform::CapturedOutput> run(const platform::CapturedRun& run) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(run.args);
    }
    platform::CapturedOutput out;
    if (run.args.size() >= 3 && run.args[2] == "attach") {
      // The stand-in for usbip.exe runs in this process: the attach's connections are this process's.
      if (run.on_started) run.on_started(static_cast<std::uint32_t>(::getpid()));
      const auto port = static_cast<std::uint16_t>(std::stoi(run.args[1]));
      const std::string command = "/usr/sbin/usbip --tcp-port " + run.args[1] + " list -r 127.0.0.1 2>&1";
      if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[512];
        std::string all;
        while (std::fgets(line, sizeof line, p) != nullptr) all += line;
        ::pclose(p);
        std::lock_guard lock(mutex);
        listing = all;
      }
      // Wrong bus ids first (another one, and the listed one any local program can read): refused, and
      // the attach may still import with its own.
      bool all_refused = true;
      for (const char* other : {"1-10", "1-1"}) {
        const int wrong = connect_loopback(port);
        if (wrong < 0) continue;
        send_all(wrong, import_request(other));
        const auto reply = recv_n(wrong, 8);
        all_refused = all_refused && reply == std::vector<std::uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4};
        ::close(wrong);
      }
      {
        std::lock_guard lock(mutex);
        refused_busid = all_refused;
      }
      // The bus id this attach was told.
      const auto b = std::find(run.args.begin(), run.args.end(), "-b");
      {
        std::lock_guard lock(mutex);
        busid = b != run.args.end() && b + 1 != run.args.end() ? *(b + 1) : "";
      }
      if (intruder_first) {
        // A program of its own (a Python one), with the right bus id.
        const std::string command =
            "python3 -c 'import socket,struct,sys\n"
            "s=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])))\n"
            "b=sys.argv[2].encode()\n"
            "s.sendall(struct.pack(\">HHI\",0x0111,0x8003,0)+b+bytes(32-len(b)))\n"
            "d=b\"\"\n"
            "while len(d)<8:\n"
            "  c=s.recv(8-len(d))\n"
            "  if not c: break\n"
            "  d+=c\n"
            "print(struct.unpack(\">I\",d[4:8])[0] if len(d)==8 else -1)' " +
            run.args[1] + " " + busid + " 2>&1";
        std::string answer;
        if (FILE* p = ::popen(command.c_str(), "r")) {
          char line[256];
          while (std::fgets(line, sizeof line, p) != nullptr) answer += line;
          ::pclose(p);
        }
        std::lock_guard lock(mutex);
        intruder_status = answer.empty() ? -1 : std::atoi(answer.c_str());
      }
      const int fd = connect_loopback(port);
      if (fd >= 0 && send_all(fd, import_request(busid))) {
        auto reply = recv_n(fd, 320);
        {
          std::lock_guard lock(mutex);
          import_reply = reply;
          if (first_import_done) {
            later_imports.push_back(fd);
            out.out = "2\n";
            return out;
          }
          first_import_done = true;
        }
        imported.set_value(fd);
        if (first_attach_returns) first_attach_returns->wait();
        out.out = "1\n";
        return out;
      }
      out.exit_code = 1;
      out.err = "no se pudo importar";
    }
    return out;
  }
};

struct UsbipStandIn {
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  UsbipEnvironment saved = usbip_environment();
  UsbipStandIn() {
    UsbipEnvironment& env = usbip_environment();
    env.fixed_paths = {"/usr/sbin/usbip"};
    env.path_variable = "";
    env.read_process_path = false;
    env.run = [w = windows](const platform::CapturedRun& run) { return w->run(run); };
  }
  ~UsbipStandIn() { usbip_environment() = saved; }
  // "Windows" imports the pad and holds its connection until the session shuts it down.
  std::thread windows_holds_the_pad(std::chrono::seconds import_wait) {
    return std::thread([w = windows, import_wait] {
      auto f = w->imported.get_future();
      if (f.wait_for(import_wait) != std::future_status::ready) return;
      const int fd = f.get();
      (void)recv_n(fd, 1);
      ::close(fd);
    });
  }
};

TEST(PadSession, the_selected_pad_is_exported_imported_relayed_and_detached_when_the_phone_leaves) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  const std::uint16_t usbip_port = qbtest::free_port();
  // A GIP input report: buttons A + menu, then sticks.
  const std::string report = "20000d0e1400000000000000000000000000";
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}, {"in_data", report}, {"close_after_in", 2}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());

  // "Windows": two IN submits (the phone answers both, then hangs up) with an unlink in between.
  struct Seen {
    std::vector<std::uint8_t> first, unlinked, second;
    bool closed_after = false;
  };
  auto future_fd = usbip.windows->imported.get_future();
  std::promise<Seen> seen_promise;
  auto seen_future = seen_promise.get_future();
  std::thread windows_thread([&] {
    Seen seen;
    if (future_fd.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      seen_promise.set_value(seen);
      return;
    }
    const int fd = future_fd.get();
    send_all(fd, submit_command(7, 1, 1, 64));
    seen.first = recv_n(fd, 48 + 18);
    std::vector<std::uint8_t> unlink;
    put_be32(unlink, 2);
    put_be32(unlink, 8);
    unlink.resize(48, 0);
    unlink[20] = 0, unlink[23] = 7;  // unlink seqnum 7
    send_all(fd, unlink);
    seen.unlinked = recv_n(fd, 48);
    send_all(fd, submit_command(9, 1, 1, 64));
    seen.second = recv_n(fd, 48 + 18);
    // The session's end shuts the connection down.
    seen.closed_after = recv_n(fd, 1).empty();
    ::close(fd);
    seen_promise.set_value(seen);
  });

  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, usbip_port),
                           std::chrono::seconds(30));
  windows_thread.join();
  const Seen seen = seen_future.get();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().text, "sesión con el servidor terminada");
  EXPECT_FALSE(link_session_active().load());
  EXPECT_NE(link_session_ended_at().load(), 0u);  // the updater's idle rule counts from here

  // The independent usbip tool saw exactly the exported pad.
  {
    std::lock_guard lock(usbip.windows->mutex);
    EXPECT_NE(usbip.windows->listing.find("1-1"), std::string::npos) << usbip.windows->listing;
    EXPECT_NE(usbip.windows->listing.find("3285:0689"), std::string::npos) << usbip.windows->listing;
    ASSERT_EQ(usbip.windows->import_reply.size(), 320u);
    EXPECT_EQ(be32(usbip.windows->import_reply, 4), 0u);  // status OK
    // The reply names the bus id the attach was told, one of its own.
    EXPECT_TRUE(usbip_busid_form_ok(usbip.windows->busid)) << usbip.windows->busid;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(usbip.windows->import_reply.data()) + 8 + 256),
              usbip.windows->busid);
    EXPECT_TRUE(usbip.windows->refused_busid);
  }
  ASSERT_EQ(seen.first.size(), 48u + 18u);
  EXPECT_EQ(be32(seen.first, 0), 3u);   // USBIP_RET_SUBMIT
  EXPECT_EQ(be32(seen.first, 4), 7u);   // for seqnum 7
  EXPECT_EQ(be32(seen.first, 20), 0u);  // status
  EXPECT_EQ(be32(seen.first, 24), 18u);  // actual_length
  EXPECT_EQ(hex(std::span(seen.first).subspan(48)), report);
  ASSERT_EQ(seen.unlinked.size(), 48u);
  EXPECT_EQ(be32(seen.unlinked, 0), 4u);  // USBIP_RET_UNLINK
  ASSERT_EQ(seen.second.size(), 48u + 18u);
  EXPECT_EQ(be32(seen.second, 4), 9u);
  EXPECT_TRUE(seen.closed_after);

  const auto phone_report = phone.report();
  std::vector<std::string> kinds;
  for (const auto& body : phone_report["received"]) kinds.push_back(body.get<std::string>().substr(0, 2));
  const auto count = [&](const char* k) { return std::count(kinds.begin(), kinds.end(), k); };
  EXPECT_EQ(count("19"), 1);
  EXPECT_EQ(count("23"), 1);  // the claim (the release after it could not reach a phone that left)
  EXPECT_EQ(count("12"), 2);
  for (const auto& body : phone_report["received"]) {
    const std::string h = body.get<std::string>();
    if (h.substr(0, 2) == "12") {
      EXPECT_EQ(h.substr(50, 8), "50510000");                  // the token
      EXPECT_EQ(h.substr(66, 26), "81000000000100000040000000");  // endpoint 0x81, IN, 64 bytes
    }
  }
  EXPECT_TRUE(logged("USB/IP en 127.0.0.1:" + std::to_string(usbip_port)));
  EXPECT_TRUE(logged("adjunto terminado: Ok(Server)"));
  EXPECT_TRUE(logged("mando: botones 0x0014 (menu+a)"));
  // Windows gave the pad back: the port usbip.exe reported is detached.
  EXPECT_TRUE(qbtest::wait_until([&] {
    std::lock_guard lock(usbip.windows->mutex);
    return std::any_of(usbip.windows->calls.begin(), usbip.windows->calls.end(),
                       [](const auto& call) { return call.size() == 3 && call[0] == "detach" && call[2] == "1"; });
  }));
  EXPECT_NE(rt.bus->last_status.copy().value().value_or("").find("main.bst.serverGone"), std::string::npos);
}

TEST(PadSession, the_phones_pad_states_become_virtual_pads_and_leave_with_the_session) {
  Runtime rt;
  rt.pin(server_public());
  auto bus = std::make_shared<pads::sim::SimPadBus>();
  pads::set_pad_bus_driver(bus);
  UserConfig config;
  ASSERT_TRUE(write_user_config(config));
  // Pad 2: A pressed, left stick right.
  std::vector<std::uint8_t> fields{2, 0x00, 0x10, 0, 0, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0};
  const nlohmann::json plan = nlohmann::json::array({
      {{"control", input_record(4, 1, fields)}},
      {{"control", input_record(4, 2, fields)}},
  });
  // The phone leaves once the checks below are done and it has heard of the virtual pad.
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--told", "--await",
                     hex(std::span(reinterpret_cast<const std::uint8_t*>("pad.virtual.2=1"), 15))});
  set_server_address(phone.address());
  // Another pinned phone, at another address, that will knock insistently while the pad is in use.
  {
    auto store = link::load_or_create_link_store(rt.bus->link_store);
    std::lock_guard guard(store->lock);
    ASSERT_TRUE(link::pin_peer(*store->store, "movil-luis", link::Key32{7}, "127.0.0.2"));
  }
  seen_addresses().replace({});
  bool plugged_during = false;
  std::optional<std::string> knock_switch = "not asked";
  auto ended = run_bounded(rt.io,
                           [&]() -> boost::asio::awaitable<RuntimeResult<void>> {
                             auto watch = [&]() -> boost::asio::awaitable<void> {
                               plugged_during = co_await wait_until([&] { return bus->plugged_pads().size() == 1; },
                                                                    std::chrono::seconds(10));
                               // The knock rule as the program wires it sees the phone's pad in use.
                               const PhoneLinkState link = runtime_phone_link_state(rt.bus->link_store);
                               platform::ManualSteadyClock clock;
                               host::host_event::Request knock;
                               knock.path = "/serverinfo";
                               knock.peer = host::SocketAddress{boost::asio::ip::make_address("127.0.0.2"), 50000};
                               knock.status = 200;
                               knock.https = knock.cert_presented = knock.cert_paired = true;
                               (void)apply_knock_rule(knock, clock, link);
                               clock.advance(std::chrono::seconds(7));
                               knock_switch = apply_knock_rule(knock, clock, link).save_as_chosen;
                               phone.hang_up();
                               co_await linktest::sleep_for(std::chrono::seconds(60));
                             };
                             auto raced = co_await (server_session(phone.address(), "SALON-PC", rt.handles, 0) || watch());
                             if (raced.index() == 1) co_return std::unexpected(RuntimeFailure{"no terminó", {}});
                             co_return std::get<0>(std::move(raced));
                           }(),
                           std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(plugged_during);
  EXPECT_EQ(knock_switch, std::nullopt);  // the phone pad in use keeps the link where it is
  EXPECT_TRUE(bus->plugged_pads().empty());  // withdrawn when the session ended
  EXPECT_GE(bus->submitted_reports(), 2u);
  const auto report = phone.report();
  bool presence = false;
  for (const auto& body : report["received"]) {
    const std::string h = body.get<std::string>();
    // A 0x48 text: "pad.virtual.2=1".
    if (h.substr(0, 2) == "48" && h.find(hex(std::span(reinterpret_cast<const std::uint8_t*>("pad.virtual.2=1"), 15))) != std::string::npos) {
      presence = true;
    }
  }
  EXPECT_TRUE(presence) << report.dump();
  pads::set_pad_bus_driver(nullptr);
}


TEST(PadSession, vibration_from_the_phone_and_the_page_is_played_on_the_pad_and_answered) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  const std::uint16_t usbip_port = qbtest::free_port();
  // Request #77: pulses (mode 2) on the main motors, one repeat: on 20 ms, off 10 ms, on 20 ms, off.
  std::vector<std::uint8_t> request(48, 0);
  request[0] = 0x41;
  request[25] = 0x50, request[26] = 0x51;  // token 0x5150
  request[29] = 15;
  request[33] = 77;
  request[37] = 0x13;  // only the low four bits count
  request[40] = 80, request[41] = 40;
  request[42] = 20, request[44] = 10, request[46] = 1, request[47] = 2;
  // The phone's copy of the panel: the right trigger, then a burst on it (request 42).
  const std::string panel_text = "vibration.motor=rt; vibration.pattern = burst";
  std::vector<std::uint8_t> panel_line(39, 0);
  panel_line[0] = 0x47;
  panel_line[29] = static_cast<std::uint8_t>(6 + panel_text.size());
  panel_line[33] = 42;
  panel_line[37] = static_cast<std::uint8_t>(panel_text.size());
  panel_line.insert(panel_line.end(), panel_text.begin(), panel_text.end());
  const nlohmann::json pad = {{"descriptors", kPadDescriptors},
                              {"after_grant", {hex(request), hex(panel_line)}},
                              {"in_data", "20000d0e0000000000000000000000000000"},
                              {"echo_latency", true}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());

  std::vector<std::expected<std::string, std::string>> answers;
  std::vector<std::string> haptic_events;
  std::vector<std::string> latency_events, action_events;
  std::atomic<bool> windows_done{false};
  ui_on_view().store(true);
  auto ui = qbtest::serve_ui_on_loopback(rt.io, rt.bus, kUiToken);
  std::string uistate_reply;
  auto page = [&]() -> boost::asio::awaitable<void> {
    auto events = rt.bus->events.subscribe(co_await boost::asio::this_coro::executor);
    auto watch = [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto got = co_await events.receive();
        if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "haptic") haptic_events.push_back(e->data);
        if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "latency") latency_events.push_back(e->data);
        if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "action") action_events.push_back(e->data);
      }
    };
    auto act = [&]() -> boost::asio::awaitable<void> {
      co_await wait_until([&] { return rt.bus->haptics_slot.clone().has_value(); }, std::chrono::seconds(15));
      for (const auto& [motor, pattern] : {std::pair{"LT", "fuerte"}, std::pair{"rm", "rafaga"}}) {
        auto sender = rt.bus->haptics_slot.clone();
        if (!sender) co_return;
        auto [reply, reply_rx] = host::make_one_shot<std::expected<std::string, std::string>>();
        sender->send(HapticsRequest{motor, pattern, std::move(reply)});
        auto [ec, answer] = co_await reply_rx.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (answer) answers.push_back(*answer);
      }
      // The page's panel state ("/uistate") reaches the phone's copy of the panel.
      std::atomic<bool> page_done{false};
      std::thread page_call([&] {
        uistate_reply = qbtest::http_exchange(
            ui.port, qbtest::get_request(ui.port, "/uistate?s=vibration.mode%3Dmain&token=" + std::string(kUiToken)));
        page_done = true;
      });
      co_await wait_until([&] { return page_done.load(); }, std::chrono::seconds(15));
      page_call.join();
      co_await wait_until([] { return logged("háptica remota #77: enviada"); }, std::chrono::seconds(10));
      co_await wait_until([&] { return action_events.size() >= 2; }, std::chrono::seconds(10));
      // The latency report comes with the first once-a-second tick after the echoed report.
      co_await wait_until([&] { return !latency_events.empty(); }, std::chrono::seconds(15));
      select_pad_device(0x054c, 0x0ce6);  // the session ends with a switch
      co_await linktest::sleep_for(std::chrono::seconds(60));
    };
    co_await (watch() || act());
  };
  std::thread keep_windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      const int fd = f.get();
      // One input report, whose delivery the phone echoes for the latency measurement.
      send_all(fd, submit_command(3, 1, 1, 64));
      (void)recv_n(fd, 48 + 18);
      windows_done = true;
      (void)recv_n(fd, 1);  // until the session shuts the connection down
      ::close(fd);
    }
    windows_done = true;
  });
  auto ended = run_bounded(rt.io,
                           session_beside(rt, phone.address(), usbip_port, page),
                           std::chrono::seconds(40));
  keep_windows.join();
  ui_on_view().store(false);
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  EXPECT_FALSE(rt.bus->haptics_slot.clone().has_value());  // emptied with the pad session

  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::unexpected(std::string("motor desconocido: LT")));
  EXPECT_EQ(answers[1], std::string("GIP 0x09, bit 0x01"));

  const auto report = phone.report();
  std::vector<std::string> packets, results, latency, panel_packets, panel_results, panel_lines;
  for (const auto& body : report["received"]) {
    std::string h = body.get<std::string>();
    if (h.substr(0, 2) == "45") latency.push_back(h);
    if (h.substr(0, 2) == "48" && h.substr(50, 8) == "50510000") {
      const auto text = *quorblend::host::hex_to_bytes(h.substr(78));
      panel_lines.emplace_back(text.begin(), text.end());
    }
    // The panel's own vibration: the right trigger (mask 0x04), answered under request 42.
    if (h.substr(0, 2) == "12" && h.size() >= 104 && h.substr(102, 2) == "04") {
      panel_packets.push_back(h.substr(102, 10));
      continue;
    }
    if (h.substr(0, 2) == "42" && h.substr(66, 8) == "2a000000") {
      panel_results.push_back(h);
      continue;
    }
    // OUT transfers on endpoint 1 with value 258 carry the 13-byte GIP rumble command.
    if (h.substr(0, 2) == "12" && h.substr(66, 16) == "0100000002010000") packets.push_back(h.substr(92));
    if (h.substr(0, 2) == "42") results.push_back(h);
  }
  // Four request steps and two pattern steps (the burst and its stop), each its own sequence byte.
  ASSERT_EQ(packets.size(), 6u) << report.dump();
  std::vector<std::string> request_packets, pattern_packets;
  std::set<std::string> sequences;
  for (const auto& p : packets) {
    ASSERT_EQ(p.size(), 26u) << p;
    EXPECT_EQ(p.substr(0, 4), "0900");
    EXPECT_EQ(p.substr(6, 4), "0900");
    EXPECT_EQ(p.substr(20), "ff00eb");
    sequences.insert(p.substr(4, 2));
    (p.substr(10, 2) == "03" ? request_packets : pattern_packets).push_back(p.substr(10, 10));
  }
  EXPECT_EQ(sequences.size(), 6u);
  EXPECT_EQ(request_packets, (std::vector<std::string>{"0300005028", "0300000000", "0300005028", "0300000000"}));
  EXPECT_EQ(pattern_packets, (std::vector<std::string>{"0100000064", "0100000000"}));
  ASSERT_EQ(results.size(), 4u) << report.dump();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& r = results[i];
    EXPECT_EQ(r.size(), 96u);
    EXPECT_EQ(r.substr(50, 8), "50510000");  // token
    EXPECT_EQ(r.substr(58, 8), "0f000000");  // payload length 15
    EXPECT_EQ(r.substr(66, 8), "4d000000");  // request 77
    EXPECT_EQ(r.substr(74, 8), "00000000");  // status 0
    EXPECT_EQ(std::stoi(r.substr(92, 2), nullptr, 16), static_cast<int>(i + 1));  // step
    EXPECT_EQ(r.substr(94, 2), i == 3 ? "01" : "00");                             // last
  }
  EXPECT_TRUE(logged("vibración pedida por el servidor (#77, modo 2, máscara 0x03, niveles [0, 0, 80, 40])"));
  EXPECT_TRUE(logged("háptica por el puente: motor rm (bit de máscara 0x01), patrón rafaga: enviado"));
  EXPECT_TRUE(logged("adjunto terminado: Ok(Switch)"));
  // The panel: its state at the start, the burst and its stop on the right trigger with their answers,
  // then the state with the new motor; the page is told of both actions.
  EXPECT_EQ(panel_packets, (std::vector<std::string>{"0400640000", "0400000000"}));
  ASSERT_EQ(panel_results.size(), 2u);
  EXPECT_EQ(panel_results[1].substr(92, 4), "0201");
  ASSERT_GE(panel_lines.size(), 2u);
  EXPECT_EQ(panel_lines[0], "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0");
  EXPECT_EQ(panel_lines[1], "vibration.motor=rt;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0");
  EXPECT_EQ(action_events, (std::vector<std::string>{"{\"motor\":\"rt\"}", "{\"pattern\":\"rafaga\"}"}));
  EXPECT_NE(uistate_reply.find("{\"ok\":true}"), std::string::npos) << uistate_reply;
  EXPECT_NE(std::find_if(panel_lines.begin(), panel_lines.end(),
                         [](const std::string& l) { return l.find(";vibration.mode=main;") != std::string::npos; }),
            panel_lines.end());
  // Clock probes went out, and the sample of the echoed report came back as a 0x45 report.
  ASSERT_FALSE(latency.empty()) << report.dump();
  EXPECT_EQ(latency[0].size(), 130u);
  EXPECT_EQ(latency[0].substr(50, 8), "50510000");
  EXPECT_EQ(latency[0].substr(66, 4), "8813");  // 5000 ms window
  EXPECT_EQ(latency[0].substr(70, 4), "0100");  // one sample
  const auto le32 = [](const std::string& h, std::size_t at) { return static_cast<std::uint32_t>(std::stoul(h.substr(at + 6, 2) + h.substr(at + 4, 2) + h.substr(at + 2, 2) + h.substr(at, 2), nullptr, 16)); };
  // At least the 3 ms the phone said the report waited, give or take the clock's round trip.
  EXPECT_GE(le32(latency[0], 74) + le32(latency[0], 98), 3000u);
  EXPECT_LT(le32(latency[0], 74), 2'000'000u);
  ASSERT_FALSE(latency_events.empty());
  const auto shown = nlohmann::json::parse(latency_events[0]);
  EXPECT_EQ(shown["samples"], 1);
  EXPECT_EQ(shown["windowMs"], 5000);
  EXPECT_EQ(shown["medianUs"], le32(latency[0], 74));
  EXPECT_FALSE(haptic_events.empty());
  EXPECT_NE(std::find(haptic_events.begin(), haptic_events.end(), "{\"lt\":0,\"rt\":0,\"lm\":80,\"rm\":40}"),
            haptic_events.end());
}


TEST(PadSession, the_announce_sequence_follows_windows_set_configuration_when_switched_on) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  ::setenv("QUORBLEND_ANNOUNCE_KICK", "1", 1);
  const std::uint16_t usbip_port = qbtest::free_port();
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::vector<std::uint8_t> replies;
  std::thread windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    const int fd = f.get();
    auto set_configuration = submit_command(5, 0, 0, 0);
    set_configuration[41] = 0x09, set_configuration[42] = 0x01;
    send_all(fd, set_configuration);
    replies = recv_n(fd, 1024);  // everything until the session shuts the connection down
    ::close(fd);
  });
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await wait_until([] { return logged("puente: SET_CONFIGURATION(1) inyectado → status 0"); }, std::chrono::seconds(15));
    co_await wait_until([] { return logged("puente: SET_INTERFACE(1, alt 0) inyectado → status 0"); }, std::chrono::seconds(10));
    co_await linktest::sleep_for(std::chrono::milliseconds(100));
    select_pad_device(0x054c, 0x0ce6);
    co_await linktest::sleep_for(std::chrono::seconds(60));
  };
  auto ended = run_bounded(rt.io,
                           session_beside(rt, phone.address(), usbip_port, scenario),
                           std::chrono::seconds(40));
  windows.join();
  ::unsetenv("QUORBLEND_ANNOUNCE_KICK");
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  EXPECT_TRUE(logged("puente: SET_CONFIGURATION del driver completado (status 0); arranca la secuencia de anuncio"));
  // Windows hears only of its own request.
  ASSERT_EQ(replies.size(), 48u);
  EXPECT_EQ(be32(replies, 4), 5u);
  std::vector<std::string> setups;
  const auto report = phone.report();
  for (const auto& body : report["received"]) {
    const std::string h = body.get<std::string>();
    if (h.substr(0, 2) == "0d") setups.push_back(h.substr(66, 16));
  }
  EXPECT_EQ(setups, (std::vector<std::string>{"0009010000000000", "010b000001000000", "8006000100004000",
                                              "8006000100001200", "0009010000000000", "010b000001000000"}))
      << report.dump();
}


TEST(PadSession, windows_letting_go_reattaches_after_three_seconds_over_a_new_link) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  const std::uint16_t usbip_port = qbtest::free_port();
  // Each link ends with the phone hanging up once the PC released the pad on it.
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}, {"close_after_claims", 2}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--connections", "2", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::thread windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    ::close(f.get());  // Windows lets go of the pad
  });
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await wait_until([&] { return logged("adjunto terminado: Ok(Driver)"); }, std::chrono::seconds(15));
    co_await wait_until([&] {
      std::lock_guard lock(usbip.windows->mutex);
      return !usbip.windows->later_imports.empty();
    }, std::chrono::seconds(15));
    co_await wait_until([&] { return link_session_active().load(); }, std::chrono::seconds(10));
    // The updater sees the running pad session ("/__update"'s "session"), so it installs nothing meanwhile.
    EXPECT_NE(update_status_json().find("\"session\":true"), std::string::npos) << update_status_json();
    select_pad_device(0x054c, 0x0ce6);
    co_await linktest::sleep_for(std::chrono::seconds(60));
  };
  std::chrono::steady_clock::time_point released_at{};
  auto watch_status = [&]() -> boost::asio::awaitable<void> {
    auto sub = rt.bus->events.subscribe(co_await boost::asio::this_coro::executor);
    for (;;) {
      auto got = co_await sub.receive();
      if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "status" && e->data.find("main.bst.released") != std::string::npos) {
        released_at = std::chrono::steady_clock::now();
      }
    }
  };
  auto ended = run_bounded(rt.io,
                           [&]() -> boost::asio::awaitable<RuntimeResult<void>> {
                             auto raced = co_await (server_session(phone.address(), "SALON-PC", rt.handles, usbip_port) ||
                                                    scenario() || watch_status());
                             if (raced.index() != 0) co_return std::unexpected(RuntimeFailure{"no terminó", {}});
                             co_return std::get<0>(std::move(raced));
                           }(),
                           std::chrono::seconds(45));
  windows.join();
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  EXPECT_NE(released_at, std::chrono::steady_clock::time_point{});
  std::vector<std::vector<std::string>> calls;
  {
    std::lock_guard lock(usbip.windows->mutex);
    calls = usbip.windows->calls;
    for (const int fd : usbip.windows->later_imports) ::close(fd);
  }
  std::size_t attaches = 0;
  for (const auto& c : calls) attaches += c.size() >= 3 && c[2] == "attach";
  EXPECT_EQ(attaches, 2u);
  const auto report = phone.report();
  ASSERT_EQ(report["sessions"].size(), 2u) << report.dump();
  // Both links claimed the pad; the first one also released it after Windows let go.
  std::size_t claims_first = 0, claims_second = 0;
  for (const auto& b : report["sessions"][0]["received"]) claims_first += b.get<std::string>().substr(0, 2) == "23";
  for (const auto& b : report["sessions"][1]["received"]) claims_second += b.get<std::string>().substr(0, 2) == "23";
  EXPECT_EQ(claims_first, 2u);
  EXPECT_GE(claims_second, 1u);
  EXPECT_TRUE(logged("adjunto terminado: Ok(Switch)"));
}


// A pad that answers every input request with an error: after 90 in a row the session lets the pad go
// (to reconnect), each failure passed on to Windows with its status.
TEST(PadSession, ninety_failed_inputs_in_a_row_end_the_pad_session) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}, {"in_status", -71}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::vector<std::int32_t> statuses;
  std::thread windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    const int fd = f.get();
    for (std::uint32_t seq = 1; seq <= 95; ++seq) {
      if (!send_all(fd, submit_command(seq, 1, 1, 64))) break;
      const auto reply = recv_n(fd, 48);
      if (reply.size() < 48) break;
      statuses.push_back(static_cast<std::int32_t>(be32(reply, 20)));
    }
    ::close(fd);
  });
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, qbtest::free_port()),
                           std::chrono::seconds(40));
  windows.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(logged("servidor: 90 entradas seguidas con error (status -71); el mando parece dormido o ausente. "
                     "Soltando para reconectar."));
  EXPECT_TRUE(logged("adjunto terminado: Ok(Server)"));
  ASSERT_EQ(statuses.size(), 90u);  // the 90th answer still reached Windows; nothing after it
  for (const auto status : statuses) EXPECT_EQ(status, -71);
}

// The pad's reports may come at the USB polling rate: the page gets at most one "pad" event per 16 ms but
// every button change at once, and the log one button line per burst (a burst ends after 250 ms without
// a change), the changes folded into it counted in the next line and the session's totals at its end.
// "Windows" asks for each report in turn and the runtime's clock is set before each one.
TEST(PadSession, the_page_and_the_log_take_the_pads_reports_at_a_human_pace) {
  using namespace std::chrono_literals;
  Runtime rt;
  rt.pin(server_public());
  platform::ManualSteadyClock clock;
  rt.handles.clock = &clock;
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  const auto report = [](std::uint16_t buttons) {
    const std::uint8_t word[2] = {static_cast<std::uint8_t>(buttons), static_cast<std::uint8_t>(buttons >> 8)};
    return "20000d0e" + hex(word) + std::string(24, '0');
  };
  constexpr std::uint16_t kA = 0x0010, kB = 0x0020;
  struct Step {
    std::chrono::milliseconds at;
    std::uint16_t buttons;
  };
  const Step steps[] = {
      {0ms, kA},              // 1: shown, a line
      {0ms, kA},              // 2: too soon
      {10ms, kA},             // 3: too soon
      {16ms, kA},             // 4: one frame time later: shown
      {20ms, kB},             // 5: a change, shown at once; its line folded into the burst
      {100ms, kA},            // 6: the same
      {349ms, kB},            // 7: 249 ms after the last change: still the burst
      {599ms, kA},            // 8: 250 ms of quiet: a line, with the three changes before it
      {605ms, kA},            // 9: too soon
      {610ms, 0},             // 10: the release, a change: shown, no line of its own
  };
  nlohmann::json reports = nlohmann::json::array();
  for (const Step& s : steps) reports.push_back(report(s.buttons));
  const nlohmann::json pad = {
      {"descriptors", kPadDescriptors}, {"in_data_list", reports}, {"close_after_in", std::size(steps)}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  ui_on_view().store(true);
  std::size_t answered = 0;
  std::thread windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    const int fd = f.get();
    const auto start = clock.now();
    for (std::uint32_t i = 0; i < std::size(steps); ++i) {
      // The report is read (and shown or not) before its answer reaches Windows.
      clock.set(start + steps[i].at);
      if (!send_all(fd, submit_command(i + 1, 1, 1, 64))) break;
      if (recv_n(fd, 48 + 18).size() != 48 + 18) break;
      ++answered;
    }
    (void)recv_n(fd, 1);  // until the session's end shuts the connection
    ::close(fd);
  });
  std::vector<int> shown;  // the report numbers the page got
  auto page = [&]() -> boost::asio::awaitable<void> {
    auto sub = rt.bus->events.subscribe(co_await boost::asio::this_coro::executor);
    for (;;) {
      auto got = co_await sub.receive();
      if (const auto* e = std::get_if<UiEvent>(&got); e && e->name == "pad") {
        shown.push_back(nlohmann::json::parse(e->data).value("n", -1));
      }
    }
  };
  auto ended = run_bounded(rt.io, session_beside(rt, phone.address(), qbtest::free_port(), page),
                           std::chrono::seconds(40));
  windows.join();
  ui_on_view().store(false);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(answered, std::size(steps));
  EXPECT_TRUE(logged("adjunto terminado: Ok(Server)"));
  EXPECT_EQ(shown, (std::vector<int>{1, 4, 5, 6, 7, 8, 10}));
  std::vector<std::string> button_lines;
  for (const auto& line : log_tail().lines()) {
    if (const auto at = line.find("mando: botones "); at != std::string::npos) button_lines.push_back(line.substr(at));
  }
  EXPECT_EQ(button_lines, (std::vector<std::string>{"mando: botones 0x0010 (a)",
                                                    "mando: botones 0x0010 (a) (y 3 cambios antes, sin línea propia)"}));
  EXPECT_TRUE(logged("mando: 3 informes no mostrados en la página (uno por fotograma como mucho) y 3 cambios de "
                     "botones sin línea propia en esta sesión"));
  (void)phone.report(false);
}

// The page's level commands ("/rumble") during a pad session, end to end: played on all four motors and
// answered ok, or answered with the missing completion when the pad never completes the transfer; and
// a phone request for another token gets its refusal.
TEST(PadSession, the_pages_rumble_levels_are_played_and_answered) {
  for (const bool completes : {true, false}) {
    Runtime rt;
    rt.pin(server_public());
    select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
    UsbipStandIn usbip;
    // A set-levels request (mode 1) for token 0x9999, which is not the claimed one.
    std::vector<std::uint8_t> stranger(48, 0);
    stranger[0] = 0x41;
    stranger[25] = 0x99, stranger[26] = 0x99;
    stranger[29] = 15;
    stranger[33] = 5;
    stranger[37] = 0x0F;
    stranger[38] = 50;
    stranger[47] = 1;
    nlohmann::json pad = {{"descriptors", kPadDescriptors}, {"after_grant", {hex(stranger)}}};
    if (!completes) pad["silent_out"] = true;
    const nlohmann::json plan = nlohmann::json::array({
        {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
    });
    PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
    set_server_address(phone.address());
    auto ui = qbtest::serve_ui_on_loopback(rt.io, rt.bus, kUiToken);
    std::string reply;
    auto page = [&]() -> boost::asio::awaitable<void> {
      co_await wait_until([&] { return rt.bus->haptics_slot.clone().has_value(); }, std::chrono::seconds(15));
      std::atomic<bool> done{false};
      std::thread call([&] {
        reply = qbtest::http_exchange(ui.port, qbtest::get_request(ui.port, "/rumble?lt=40&rm=60&token=" + std::string(kUiToken)),
                                      std::chrono::seconds(10));
        done = true;
      });
      co_await wait_until([&] { return done.load(); }, std::chrono::seconds(15));
      call.join();
      select_pad_device(0x054c, 0x0ce6);  // the session ends with a switch
      co_await linktest::sleep_for(std::chrono::seconds(60));
    };
    std::thread keep_windows = usbip.windows_holds_the_pad(std::chrono::seconds(20));
    auto ended = run_bounded(rt.io,
                             session_beside(rt, phone.address(), qbtest::free_port(), page),
                             std::chrono::seconds(40));
    keep_windows.join();
    select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
    ASSERT_TRUE(ended.has_value()) << completes;
    if (completes) {
      EXPECT_NE(reply.find("{\"ok\":true}"), std::string::npos) << reply;
    } else {
      EXPECT_NE(reply.find("{\"ok\":false,\"error\":\"sin completion del servidor en 1 s\"}"), std::string::npos) << reply;
    }
    const auto report = phone.report();
    std::vector<std::string> levels, refusals;
    for (const auto& body : report["received"]) {
      const std::string h = body.get<std::string>();
      if (h.substr(0, 2) == "12" && h.substr(66, 16) == "0100000002010000") levels.push_back(h.substr(92 + 10, 10));
      if (h.substr(0, 2) == "42" && h.substr(66, 8) == "05000000") refusals.push_back(h.substr(74, 8));
    }
    // Mask 0x0F, then the levels lt, rt, lm, rm.
    EXPECT_EQ(levels, (std::vector<std::string>{"0f2800003c"})) << report.dump();
    EXPECT_EQ(refusals, (std::vector<std::string>{"ffffffff"})) << report.dump();  // status -1: no way to that pad
  }
}

// Only the newest of several queued set-levels requests is played: the phone's mode-1 requests that a
// newer one replaced are answered "superseded" (status 1, step 0, last), and the page's level commands
// that a newer one replaced are answered "sustituido"; only the last of each is sent to the pad.
TEST(PadSession, queued_set_levels_requests_give_way_to_the_newest) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  const auto request = [](std::uint8_t number, std::uint8_t mode, std::uint8_t lt, std::uint16_t on_ms) {
    std::vector<std::uint8_t> r(48, 0);
    r[0] = 0x41;
    r[25] = 0x50, r[26] = 0x51;  // the claimed token 0x5150
    r[29] = 15;
    r[33] = number;
    r[37] = 0x0F;
    r[38] = lt;
    r[42] = static_cast<std::uint8_t>(on_ms), r[43] = static_cast<std::uint8_t>(on_ms >> 8);
    r[47] = mode;
    return hex(r);
  };
  // #1 is one long pulse: while it plays, #2 and #3 (read by the PC before #1's first step completes)
  // and the page's four level commands wait in the queue behind it.
  const nlohmann::json pad = {{"descriptors", kPadDescriptors},
                              {"after_grant", {request(1, 2, 10, 8000)}},
                              {"before_first_out", {request(2, 1, 20, 0), request(3, 1, 30, 0)}}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::vector<std::expected<std::string, std::string>> answers;
  auto page = [&]() -> boost::asio::awaitable<void> {
    auto events = rt.bus->events.subscribe(co_await boost::asio::this_coro::executor);
    // The first step of #1 has been played: the task now waits out its 8 s on time.
    for (;;) {
      auto got = co_await events.receive();
      if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "haptic" && e->data == "{\"lt\":10,\"rt\":0,\"lm\":0,\"rm\":0}")
        break;
    }
    auto sender = rt.bus->haptics_slot.clone();
    if (!sender) co_return;
    std::vector<host::Receiver<std::expected<std::string, std::string>>> replies;
    for (const std::uint8_t lt : {1, 2, 3, 44}) {
      auto [reply, reply_rx] = host::make_one_shot<std::expected<std::string, std::string>>();
      HapticsRequest command{"", "", std::move(reply)};
      command.kind = HapticsRequest::Levels;
      command.levels = {lt, 0, 0, 0};
      sender->send(std::move(command));
      replies.push_back(std::move(reply_rx));
    }
    for (auto& reply_rx : replies) {
      auto [ec, answer] = co_await reply_rx.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (answer) answers.push_back(*answer);
    }
    co_await wait_until([] { return logged("háptica remota #3: enviada"); }, std::chrono::seconds(10));
    select_pad_device(0x054c, 0x0ce6);  // the session ends with a switch
    co_await linktest::sleep_for(std::chrono::seconds(90));
  };
  std::thread keep_windows = usbip.windows_holds_the_pad(std::chrono::seconds(30));
  auto ended = run_bounded(rt.io,
                           session_beside(rt, phone.address(), qbtest::free_port(), page),
                           std::chrono::seconds(90));
  keep_windows.join();
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  using Answer = std::expected<std::string, std::string>;
  EXPECT_EQ(answers, (std::vector<Answer>{std::string("sustituido"), std::string("sustituido"),
                                          std::string("sustituido"), std::string("niveles")}));
  const auto report = phone.report();
  std::vector<std::string> levels, results;
  for (const auto& body : report["received"]) {
    const std::string h = body.get<std::string>();
    if (h.substr(0, 2) == "12" && h.substr(66, 16) == "0100000002010000") levels.push_back(h.substr(92 + 10, 10));
    // Request number, status, first level, step and last.
    if (h.substr(0, 2) == "42") results.push_back(h.substr(66, 2) + " " + h.substr(74, 8) + " " + h.substr(82, 2) + " " + h.substr(92, 4));
  }
  // #1's pulse and its stop, #3, and the page's last command; #2 and the first three commands never.
  EXPECT_EQ(levels, (std::vector<std::string>{"0f0a000000", "0f00000000", "0f1e000000", "0f2c000000"})) << report.dump();
  EXPECT_EQ(results, (std::vector<std::string>{"01 00000000 0a 0100", "01 00000000 00 0201", "02 01000000 00 0001",
                                               "03 00000000 1e 0101"}))
      << report.dump();
  EXPECT_TRUE(logged("vibración pedida por el servidor (#3, modo 1, máscara 0x0f, niveles [30, 0, 0, 0])"));
  EXPECT_FALSE(logged("vibración pedida por el servidor (#2, modo 1, máscara 0x0f, niveles [20, 0, 0, 0])"));
}

// With the pad driving the mouse (L3 held for the gesture), the game sees the pad at rest: the input
// reports reach Windows with their buttons, triggers and sticks zeroed.
TEST(PadSession, while_the_pad_drives_the_mouse_windows_sees_it_at_rest) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  // An input report: L3 held, the left stick part-way.
  const std::string report = "20000d0e" "0040" "0000" "0000" "0010" "0000" "0000" "0000";
  // The phone hangs up once the PC released the pad Windows let go of.
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}, {"in_data", report}, {"close_after_claims", 2}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::vector<std::uint8_t> first, at_rest;
  std::thread windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    const int fd = f.get();
    const auto give_up = std::chrono::steady_clock::now() + qbtest::kHangGuard;
    for (std::uint32_t seq = 1; std::chrono::steady_clock::now() < give_up; ++seq) {
      if (!send_all(fd, submit_command(seq, 1, 1, 64))) break;
      auto reply = recv_n(fd, 48 + 18);
      if (reply.size() < 48 + 18) break;
      std::vector<std::uint8_t> data(reply.begin() + 48, reply.end());
      if (first.empty()) first = data;
      if (std::all_of(data.begin() + 4, data.end(), [](std::uint8_t b) { return b == 0; })) {
        at_rest = data;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);  // Windows lets go
  });
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, qbtest::free_port()),
                           std::chrono::seconds(40));
  windows.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(logged("mando como ratón: ACTIVADO; el juego ve el mando en reposo"));
  ASSERT_EQ(first.size(), 18u);
  EXPECT_EQ(first[5], 0x40);  // before the gesture: as the pad sent it
  ASSERT_EQ(at_rest.size(), 18u);
  EXPECT_EQ(at_rest[0], 0x20);  // the report's head kept
  EXPECT_EQ(at_rest[3], 0x0e);
}

// A phone that stops reading while it goes on sending: the PC's writes to it stall, but its input
// still flows (nothing the reading side does waits for a write), and the pad session ends when a write
// has waited longer than the link's limit.
TEST(PadSession, a_phone_that_stops_reading_keeps_its_input_flowing_and_the_session_ends_by_its_limit) {
  Runtime rt;
  rt.pin(server_public());
  rt.handles.frame_limit = std::chrono::milliseconds(2000);
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  std::vector<std::uint8_t> ping(40, 0);
  ping[0] = 0x0C;
  ping[29] = 7;
  const nlohmann::json pad = {
      {"descriptors", kPadDescriptors},
      {"deaf", {{"seconds", 12}, {"every", 0.02}, {"records", {hex(ping), input_record(1, 1, {1, 0, 1, 0})}}}}};
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  rt.handles.injector = &injector;
  ASSERT_TRUE(write_user_config(UserConfig{}));
  reset_input_allowance_cache();
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::atomic<bool> stop{false};
  std::size_t submits = 0;
  std::thread windows([&] {
    auto f = usbip.windows->imported.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    const int fd = f.get();
    timeval limit{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Windows keeps handing the pad OUT transfers; the phone never takes them.
    while (!stop.load()) {
      if (send_all(fd, submit_command(static_cast<std::uint32_t>(++submits), 0, 1, 1024))) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    ::close(fd);
  });
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, qbtest::free_port()),
                           std::chrono::seconds(40));
  stop = true;
  windows.join();
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());  // it ended, by itself
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(logged("adjunto terminado: Err(el móvil no lee: una escritura lleva 2 s parada)")) << submits;
  // The phone's pointer moves went on arriving while the writes stalled.
  std::size_t moves = 0;
  for (const auto& r : system.all_records()) moves += r.type == input::InputRecord::Type::Mouse && r.dx == 1;
  EXPECT_GE(moves, 10u);
  (void)phone.report(false);
}

TEST(PadSession, a_silent_microphone_is_closed_at_the_next_ping_and_a_click_gets_a_keyboard_check) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  auto& pc = simulated_pc_with_virtual_cable();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_NE(enc, nullptr);
  std::int16_t pcm[960] = {};
  std::uint8_t opus[1275];
  const int len = opus_encode(enc, pcm, 960, opus, sizeof opus);
  opus_encoder_destroy(enc);
  ASSERT_GT(len, 0);
  std::vector<std::uint8_t> mic(43 + static_cast<std::size_t>(len), 0);
  mic[0] = 'R';
  mic[33] = 1;
  mic[39] = 1;
  mic[41] = static_cast<std::uint8_t>(len);
  std::copy(opus, opus + len, mic.begin() + 43);
  std::vector<std::uint8_t> ping(40, 0);
  ping[0] = 0x0C;
  ping[29] = 7;
  // A click from the phone while the pad is attached: a keyboard check follows it.
  const nlohmann::json pad = {{"descriptors", kPadDescriptors},
                              {"after_grant", {hex(mic), hex(ping), input_record(2, 1, {1, 1}), {{"sleep", 2.3}}, hex(ping)}}};
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  rt.handles.injector = &injector;
  ASSERT_TRUE(write_user_config(UserConfig{}));
  reset_input_allowance_cache();
  const std::uint32_t seq_before = keyboard_seq().load();
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  std::thread windows = usbip.windows_holds_the_pad(std::chrono::seconds(20));
  const std::string closed = "micrófono del móvil: cerrado por silencio (";
  bool open_after_first_ping = false;
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    co_await wait_until([] { return logged("micrófono del móvil: abierto"); }, std::chrono::seconds(15));
    co_await linktest::sleep_for(std::chrono::milliseconds(500));
    open_after_first_ping = !logged(closed);
    co_await wait_until([&] { return logged(closed); }, std::chrono::seconds(10));
    select_pad_device(0x054c, 0x0ce6);
    co_await linktest::sleep_for(std::chrono::seconds(60));
  };
  auto ended = run_bounded(rt.io,
                           session_beside(rt, phone.address(), qbtest::free_port(), scenario),
                           std::chrono::seconds(40));
  windows.join();
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  EXPECT_TRUE(open_after_first_ping);  // a ping right after a record leaves it open
  EXPECT_TRUE(logged(closed));
  EXPECT_TRUE(logged("entrada del móvil: puntero y teclado por el enlace"));
  ASSERT_FALSE(system.all_records().empty());
  EXPECT_EQ(system.all_records()[0].type, input::InputRecord::Type::Mouse);
  EXPECT_EQ(keyboard_seq().load(), seq_before + 1);
  reset_input_allowance_cache();
  std::lock_guard lock(pc.mutex);
  EXPECT_EQ(pc.find("{cable-in}")->streams_open, 0u);
  pc.reset();
}

// The names of this process's threads, as the system lists them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// A pad session dropped unfinished, as the bring-up's stop drops it, with the pad attached, the
// pad-as-mouse thread running and a keyboard check under way after a click: once the pool has stopped
// (as the bring-up stops it, first), the pad is detached, the check has run, and no thread of the session
// is left (a detached one used to run on into the program's end, on objects going away).
TEST(PadSession, nothing_of_a_dropped_pad_session_outlives_the_pools_stop) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  rt.handles.injector = &injector;
  ASSERT_TRUE(write_user_config(UserConfig{}));
  reset_input_allowance_cache();
  // The resolver's thread comes with the first connection and stays with the runtime: it is there
  // before, too.
  {
    boost::asio::ip::tcp::resolver resolver(rt.io);
    (void)resolver.resolve("127.0.0.1", "1");
    std::optional<int> resolved = run_bounded(rt.io, [&]() -> boost::asio::awaitable<int> {
      (void)co_await resolver.async_resolve("127.0.0.1", "1", boost::asio::use_awaitable);
      co_return 1;
    }());
    ASSERT_TRUE(resolved.has_value());
  }
  const auto threads_before = thread_names();
  auto pool = std::make_shared<BlockingPool>();
  rt.handles.blocking = pool;
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}, {"after_grant", {input_record(2, 1, {1, 1})}}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  const std::uint32_t seq_before = keyboard_seq().load();
  {
    // Only this session's lines count below (an earlier test logged the same ones).
    auto tail = log_tail().slot().lock();
    tail->clear();
  }
  std::thread windows = usbip.windows_holds_the_pad(std::chrono::seconds(20));
  bool under_way = false;
  auto stop = [&]() -> boost::asio::awaitable<void> {
    under_way = co_await wait_until(
        [] {
          return logged("entrada del móvil: puntero y teclado por el enlace") &&
                 logged("mando como ratón: reloj en marcha") && usbip_attached().load();
        },
        std::chrono::seconds(20));
  };
  auto ended = run_bounded(rt.io, session_beside(rt, phone.address(), qbtest::free_port(), stop),
                           std::chrono::seconds(40));
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());  // dropped, not ended
  EXPECT_TRUE(under_way);
  pool->stop();
  windows.join();
  {
    std::lock_guard lock(usbip.windows->mutex);
    const auto& calls = usbip.windows->calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::vector<std::string>{"detach", "-p", "1"}), 1);
  }
  EXPECT_FALSE(usbip_attached().load());
  EXPECT_EQ(keyboard_seq().load(), seq_before + 1);
  EXPECT_EQ(thread_names(), threads_before);
  (void)phone.report(false);
  reset_input_allowance_cache();
}

// A session with the phone's chosen pad, dropped by its caller (as a knock that wins drops it) once the
// pad session runs: whether it got there. "Windows" holds the imported connection until the session's
// end shuts it.
bool drop_during_pad_session(Runtime& rt, UsbipStandIn& usbip) {
  const nlohmann::json pad = {{"descriptors", kPadDescriptors}};
  const nlohmann::json plan = nlohmann::json::array({
      {{"pad", {{"vid", "3285"}, {"pid", "0689"}, {"meta", "Pad"}, {"name", "Elegido"}, {"token", 0x5150u}}}},
  });
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", kHangGuard, "--pad", pad.dump()});
  set_server_address(phone.address());
  link_session_active().store(false);
  std::thread windows = usbip.windows_holds_the_pad(std::chrono::seconds(20));
  bool under_way = false;
  auto stop = [&]() -> boost::asio::awaitable<void> {
    under_way = co_await wait_until([] { return link_session_active().load(); }, std::chrono::seconds(20));
  };
  auto ended = run_bounded(rt.io, session_beside(rt, phone.address(), qbtest::free_port(), stop),
                           std::chrono::seconds(40));
  windows.join();
  (void)phone.report(false);
  EXPECT_TRUE(ended.has_value());
  EXPECT_TRUE(ended && !ended->has_value());  // dropped, not ended
  return under_way;
}

std::size_t detaches_of(FakeWindows& windows, std::string_view port) {
  std::lock_guard lock(windows.mutex);
  return static_cast<std::size_t>(std::count(windows.calls.begin(), windows.calls.end(),
                                             std::vector<std::string>{"detach", "-p", std::string(port)}));
}

// usbip.exe has imported the pad but reports its port only after the session was dropped: the attach
// runs on the pool, which nobody waits for when the export goes, so the port comes when no guard is left
// to take it. It is detached all the same, once, and the pad no longer counts as attached.
TEST(PadSession, a_port_reported_after_the_session_was_dropped_is_detached_once) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  std::promise<void> report_port;
  usbip.windows->first_attach_returns = report_port.get_future().share();
  auto pool = std::make_shared<BlockingPool>();
  rt.handles.blocking = pool;
  usbip_attached().store(false);

  EXPECT_TRUE(drop_during_pad_session(rt, usbip));
  EXPECT_FALSE(usbip_attached().load());  // not reported yet
  EXPECT_EQ(detaches_of(*usbip.windows, "1"), 0u);
  report_port.set_value();
  pool->stop();  // waits for the attach
  EXPECT_EQ(detaches_of(*usbip.windows, "1"), 1u);
  EXPECT_FALSE(usbip_attached().load());
  usbip_attached().store(false);
}

// Any local program can read the attach's bus id off usbip's command line. One that asks to import with
// it first, from its own process, is refused: only the attach's own process (here the stand-in's, which
// is this one) imports, and the session goes on into its pad session.
TEST(PadSession, a_local_program_that_read_the_bus_id_cannot_import_before_the_attach) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  usbip.windows->intruder_first = true;
  EXPECT_TRUE(drop_during_pad_session(rt, usbip));
  std::lock_guard lock(usbip.windows->mutex);
  EXPECT_EQ(usbip.windows->intruder_status, 4);  // the refusal
  ASSERT_EQ(usbip.windows->import_reply.size(), 320u);
  EXPECT_EQ(be32(usbip.windows->import_reply, 4), 0u);  // the attach's own import: OK
  EXPECT_TRUE(usbip_busid_form_ok(usbip.windows->busid)) << usbip.windows->busid;
}

// A dropped session cancels Windows' reading too: that ends the pad session as the cancellation it
// is, not as Windows letting go of the pad. The log says so, the page hears the link is gone (not that
// the pad is being attached again, online) and the pad session no longer counts as running.
TEST(PadSession, a_dropped_pad_session_ends_as_cancelled_not_as_let_go_by_the_driver) {
  Runtime rt;
  rt.pin(server_public());
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  UsbipStandIn usbip;
  auto pool = std::make_shared<BlockingPool>();
  rt.handles.blocking = pool;
  {
    auto tail = log_tail().slot().lock();
    tail->clear();
  }
  auto statuses = rt.bus->events.subscribe(rt.io.get_executor());

  EXPECT_TRUE(drop_during_pad_session(rt, usbip));
  EXPECT_TRUE(logged("adjunto terminado: Err(cancelado)"));
  EXPECT_FALSE(logged("adjunto terminado: Ok("));
  EXPECT_FALSE(link_session_active().load());
  std::vector<std::string> seen;  // the statuses from the claim on
  auto drained = run_bounded(rt.io, [&]() -> boost::asio::awaitable<bool> {
    for (;;) {
      auto got = co_await statuses.receive();
      if (std::holds_alternative<UiBroadcast::Closed>(got)) co_return false;
      const auto* e = std::get_if<UiEvent>(&got);
      if (!e || e->name != "status") continue;
      if (e->data == "{\"text\":\"\",\"online\":true}") seen.clear();
      seen.push_back(e->data);
      if (e->data.find("main.bst.serverGone") != std::string::npos) co_return true;
    }
  }(), std::chrono::seconds(10));
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(*drained);
  ASSERT_EQ(seen.size(), 2u) << testing::PrintToString(seen);
  EXPECT_EQ(seen[1],
            "{\"text\":\"Servidor desconectado. Reintentando…\",\"online\":false,\"key\":\"main.bst.serverGone\","
            "\"vars\":{}}");
  // The pad goes with the session: its port is detached once.
  pool->stop();
  EXPECT_EQ(detaches_of(*usbip.windows, "1"), 1u);
  EXPECT_FALSE(usbip_attached().load());
}

}  // namespace
