// The runtime against the test phone server (phone_server.py: an independent Noise responder and LZ4
// encoder) on loopback: the owner's approval of a new phone, an identity change refused until the code
// is given, one session's records end to end, and the top loop's back-off. Every run is bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <opus/opus.h>

#include "crypto.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "link_test_support.hpp"
#include "qbtest/free_ports.hpp"
#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"
#include "zq/config.hpp"
#include "zq/log.hpp"
#include "zq/phone_outbox.hpp"
#include "zq/runtime.hpp"

namespace {

using namespace quorblend;
using namespace quorblend::zq;
using namespace boost::asio::experimental::awaitable_operators;
using linktest::PhoneServer;
using linktest::run_bounded;
using linktest::StoreFolder;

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

TEST(PhoneTrust, a_new_phone_is_pinned_only_after_the_owner_approves_its_fingerprint) {
  Runtime rt;
  PhoneServer phone({"--script", "runtime", "--connections", "2", "--hold", "0.2"});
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
  PhoneServer phone({"--script", "runtime", "--connections", "3", "--hold", "0.5", "--code", "246810", "--plan",
                     "[{\"control\": \"" + tick + "\"}]"});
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
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", "3"});
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240),
                           std::chrono::seconds(20));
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
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", "5"});
  set_server_address(phone.address());
  auto scenario = [&]() -> boost::asio::awaitable<bool> {
    const bool offered = co_await wait_until([] { return logged("el servidor ofrece: Xbox Series Mando gris (045e:0b12)"); },
                                             std::chrono::seconds(10));
    select_pad_device(0x054c, 0x0ce6);
    co_await linktest::sleep_for(std::chrono::seconds(10));
    co_return offered;
  };
  auto ended = run_bounded(rt.io,
                           [&]() -> boost::asio::awaitable<RuntimeResult<void>> {
                             auto raced = co_await (server_session(phone.address(), "SALON-PC", rt.handles, 3240) ||
                                                    scenario());
                             if (raced.index() == 1) co_return std::unexpected(RuntimeFailure{"no terminó", {}});
                             co_return std::get<0>(std::move(raced));
                           }(),
                           std::chrono::seconds(30));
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
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", "3"});
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240), std::chrono::seconds(20));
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
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", "2"});
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240), std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().text, "registro de dispositivo ilegible");
  EXPECT_EQ(attached_pad_ids(), (AttachedPadIds{true, 0x1532, 0x0a14}));
  EXPECT_EQ(lookup_pad_kind(0x1532, 0x0a14), 3);
  pad_kind_table().replace({});
}

TEST(PhoneSession, microphone_records_are_played_into_the_virtual_cable) {
  Runtime rt;
  rt.pin(server_public());
  auto& pc = audio::sim::sim_audio_pc();
  {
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
  }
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
  PhoneServer phone({"--script", "runtime", "--plan", plan.dump(), "--hold", "0.5"});
  set_server_address(phone.address());
  auto ended = run_bounded(rt.io, server_session(phone.address(), "SALON-PC", rt.handles, 3240), std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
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
          s.fell_back = co_await wait_until([&] { return current_server_address() == fallback; }, std::chrono::seconds(10));
          s.unpinned = current_device_choice() == DeviceChoice::none();
          s.file_gone = !std::filesystem::exists(chosen_file);
          // The owner's phone answers again: the return timer goes back to it, not to the fallback.
          tcp::acceptor mine_acceptor(rt.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), mine_port));
          auto back = co_await (wait_until([&] { return current_server_address() == mine; }, std::chrono::seconds(10)) ||
                                hold_connections(mine_acceptor));
          s.came_back = back.index() == 0 && std::get<0>(back);
          s.after = current_device_choice();
          co_return s;
        };
        auto raced = co_await (bridge_runtime(options) || hold_connections(other) || scenario());
        co_return std::get<2>(std::move(raced));
      }(),
      std::chrono::seconds(30));
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->fell_back);
  EXPECT_TRUE(seen->unpinned);
  EXPECT_TRUE(seen->file_gone);
  EXPECT_TRUE(seen->came_back);
  EXPECT_EQ(seen->after, DeviceChoice::device(mine));
  EXPECT_FALSE(fallback_return_slot().copy().value().has_value());
  chosen_device_slot().store(DeviceChoice::none());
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
    auto seen = run_bounded(rt.io,
                            [&]() -> boost::asio::awaitable<DeviceChoice> {
                              auto raced = co_await (bridge_runtime(options) || linktest::sleep_for(std::chrono::milliseconds(50)));
                              (void)raced;
                              co_return current_device_choice();
                            }(),
                            std::chrono::seconds(10));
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
                          std::chrono::seconds(40));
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

}  // namespace
