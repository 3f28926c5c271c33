// The handshake, the encrypted stream and the records against the test phone server, whose Noise
// responder is an independent implementation (Debian's python3-dissononce) and whose LZ4 blocks come
// from python3-lz4. Loopback only; every run is bounded by the test and by the server itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "link_test_support.hpp"
#include "zq/link/handshake.hpp"
#include "zq/link/records.hpp"

namespace {

using namespace quorblend::zq::link;
using linktest::hex_of;
using linktest::PhoneServer;
using linktest::run_bounded;
using linktest::StoreFolder;

const std::string& kServerPrivHex = linktest::kPhoneServerStaticHex;
// 64 hex digits decode to 32 bytes of 0xEE, a well-formed key that differs from the phone's, so a
// pin made from it fails on comparison and not on parsing.
const std::string kOtherPubHex(64, 'e');

// The public half is derived from the private key the phone server runs with, so the pins expected
// by the tests follow that key if it changes.
Key32 server_public() {
  return crypto::x25519_public(key_from_hex(kServerPrivHex).value()).value();
}

struct Attempt {
  // First, so that it outlives the sockets the outcome holds.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  // LanFirst is just a starting value. An attempt that did not finish would still show it, which
  // is why attempt() also checks that the bounded run completed.
  HandshakeOutcome outcome = LanFirst{};
  // Two layers: an empty optional means no read was tried, while a filled one holding an error
  // means the read was tried and failed.
  std::optional<IoResult<LinkFrame>> first_frame;  // read after a Connected outcome
  // Stays empty unless the first frame was a control frame whose body parsed as a text record.
  std::optional<TextRecord> answered;
};

struct Options {
  std::optional<std::string> code;
  bool home = true;
  bool read_one = false;  // read one frame and answer a text record with another
};

Options options(bool home, std::optional<std::string> code = std::nullopt, bool read_one = false) {
  Options o;
  o.home = home;
  o.code = std::move(code);
  o.read_one = read_one;
  return o;
}

// Runs one handshake to its end and, if options.read_one is set and the outcome is Connected,
// reads one frame and answers a control frame with a text. before_read is called between the
// handshake and that read, so a test can look at the store before any server message has been
// decrypted.
Attempt attempt(const LinkStoreHandle& store, std::uint16_t port, const Options& options,
                std::function<void()> before_read = {}) {
  HandshakeRequest request;
  request.store = store;
  request.host = "127.0.0.1";
  request.port = port;
  request.pairing_code = options.code;
  request.pc_name = "SALON-PC";
  // The flag is copied into the callback because the request is moved into the handshake. The
  // address is ignored: the phone is on loopback in these tests, so home or outside has to be
  // chosen by the test.
  request.is_home_network = [home = options.home](const boost::asio::ip::address&) { return home; };
  request.pin_first_contact = true;  // these attempts stand for a caller that pins a first contact at home
  Attempt result;
  asio::io_context& io = *result.io;
  // The lambda captures by reference and is called on the spot. Its closure is a temporary that
  // lives until the end of this full expression, and run_bounded drives the coroutine within it.
  // Keeping the awaitable for a later run would leave it with dangling captures.
  auto done = run_bounded(io, [&]() -> asio::awaitable<bool> {
    result.outcome = co_await noise_handshake(std::move(request));
    auto* connected = std::get_if<Connected>(&result.outcome);
    if (connected != nullptr && options.read_one) {
      if (before_read) before_read();
      result.first_frame = co_await next_link_frame(connected->link);
      // One dereference opens the optional and leaves the result, whose truth value says whether
      // the read worked. The next line needs two to reach the frame variant itself.
      if (*result.first_frame) {
        if (auto* control = std::get_if<ControlFrame>(&**result.first_frame)) {
          result.answered = parse_text_record(control->body);
          (void)co_await send_text_record(connected->link.writer, "adiós", 1, 2);
        }
      }
    }
    co_return true;
  }());
  // EXPECT and not ASSERT, since the ASSERT macros return void and this function returns a value.
  // The tests therefore go on after a run that timed out.
  EXPECT_TRUE(done.has_value());
  return result;
}

// Within one StoreFolder a second call reads back what the first store saved, which is how a test
// checks that a pin reached the disk.
LinkStoreHandle loaded_store() { return load_or_create_link_store(make_link_store_handle()); }

// Takes the store's lock for the lookup, so the caller must not already hold it. No pin for the id
// gives nullopt, which the tests compare with directly.
std::optional<std::string> pinned_hex(const LinkStoreHandle& store, const std::string& id) {
  std::lock_guard guard(store->lock);
  auto key = pinned_static_for(store->store->peers, id);
  if (!key) return std::nullopt;
  return key_to_hex(*key);
}

std::string failure_text(const HandshakeOutcome& outcome) {
  const auto* failed = std::get_if<Failed>(&outcome);
  return failed == nullptr ? "(no failure)" : debug_text(failed->error);
}

TEST(HandshakeInteropTest, first_contact_at_home_pins_the_server_and_the_link_works) {
  StoreFolder folder;
  auto store = loaded_store();
  PhoneServer phone({"--script", "tick"});
  Attempt a = attempt(store, phone.port(), options(true, std::nullopt, true));
  ASSERT_TRUE(std::holds_alternative<Connected>(a.outcome)) << failure_text(a.outcome);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.answered->text, "hola");
  auto report = phone.report();
  // With neither a pin nor a code the PC asks for mode 3. The other tests show mode 2 when a pin
  // exists and mode 1 when a code is used.
  EXPECT_EQ(report["mode"], 3);
  EXPECT_EQ(report["msg3_ok"], true);
  EXPECT_EQ(report["client_static"], store->store->our_pub);
  EXPECT_EQ(report["login"], hex_of(build_login_record(kAppName, "SALON-PC")));
  EXPECT_EQ(report["hello"].get<std::string>().substr(0, 2), "40");
  // The two numbers trade places between the functions: attempt() sends with 1, 2 through
  // send_text_record, and the same bytes come from build_text_record with 2, 1.
  EXPECT_EQ(report["answer"], hex_of(build_text_record("adiós", 2, 1)));
  EXPECT_EQ(pinned_hex(store, "movil-ana"), key_to_hex(server_public()));
  // A first contact is labelled with the host of the request.
  EXPECT_EQ(store->store->peers.at("movil-ana").label, "127.0.0.1");
  // And it is on disk.
  EXPECT_EQ(pinned_hex(loaded_store(), "movil-ana"), key_to_hex(server_public()));
}

TEST(HandshakeInteropTest, pinned_key_that_matches_connects_and_wins_over_a_code) {
  StoreFolder folder;
  auto store = loaded_store();
  ASSERT_TRUE(pin_peer(*store->store, "movil-ana", server_public(), "casa"));
  for (bool with_code : {false, true}) {
    SCOPED_TRACE(with_code);
    // The phone's code differs from the 123456 the PC may carry. Had the PC used its code, message
    // 3 would fail as in the wrong-code test, so msg3_ok shows that the pin decided.
    PhoneServer phone({"--code", "999999"});
    // A pin needs neither the home network nor the code.
    Attempt a = attempt(store, phone.port(), options(false, with_code ? std::optional<std::string>("123456") : std::nullopt));
    EXPECT_TRUE(std::holds_alternative<Connected>(a.outcome)) << failure_text(a.outcome);
    auto report = phone.report();
    EXPECT_EQ(report["mode"], 2);
    EXPECT_EQ(report["msg3_ok"], true);
  }
  // A new pin would have replaced this label with the request's host, 127.0.0.1.
  EXPECT_EQ(store->store->peers.at("movil-ana").label, "casa");  // nothing re-pinned
}

TEST(HandshakeInteropTest, changed_key_gives_identity_changed_and_message_3_is_never_sent) {
  StoreFolder folder;
  auto store = loaded_store();
  ASSERT_TRUE(pin_peer(*store->store, "movil-ana", key_from_hex(kOtherPubHex).value(), "casa"));
  // A changed key ends the same way at home and outside; being at home does not let the new key
  // replace the pin. The outcome just reports which of the two it was.
  for (bool home : {true, false}) {
    PhoneServer phone({});
    Attempt a = attempt(store, phone.port(), options(home));
    const auto* changed = std::get_if<IdentityChanged>(&a.outcome);
    ASSERT_NE(changed, nullptr) << failure_text(a.outcome);
    EXPECT_EQ(changed->server_id, "movil-ana");
    EXPECT_EQ(changed->home_network, home);
    auto report = phone.report();
    EXPECT_EQ(report["mode"], 2);
    EXPECT_EQ(report["msg3"], false);
  }
  EXPECT_EQ(pinned_hex(store, "movil-ana"), kOtherPubHex);
}

TEST(HandshakeInteropTest, right_pairing_code_pins_only_after_the_first_server_message) {
  StoreFolder folder;
  auto store = loaded_store();
  PhoneServer phone({"--code", "482913", "--script", "tick"});
  // The text "unset" tells a callback that did not run apart from one that ran and found no pin,
  // as the latter stores nullopt.
  std::optional<std::string> pinned_before_read = std::string("unset");
  Attempt a = attempt(store, phone.port(), options(false, "482913", true),
                      [&] { pinned_before_read = pinned_hex(store, "movil-ana"); });
  ASSERT_TRUE(std::holds_alternative<Connected>(a.outcome)) << failure_text(a.outcome);
  EXPECT_EQ(pinned_before_read, std::nullopt);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.answered->text, "hola");
  // The pin appears between the callback and the end of the attempt, that is, once the first frame
  // has been read. Decrypting it proves that the phone knew the code, because with a wrong one no
  // server message gets through.
  EXPECT_EQ(pinned_hex(store, "movil-ana"), key_to_hex(server_public()));
  auto report = phone.report();
  EXPECT_EQ(report["mode"], 1);
  EXPECT_EQ(report["msg3_ok"], true);
}

TEST(HandshakeInteropTest, wrong_pairing_code_is_refused_by_the_phone_and_nothing_is_pinned) {
  StoreFolder folder;
  auto store = loaded_store();
  PhoneServer phone({"--code", "111111", "--script", "tick"});
  // The PC counts as being at home here, yet the code takes precedence: the phone sees mode 1, not
  // the mode 3 of a plain first contact, and a wrong code does not fall back to pinning.
  Attempt a = attempt(store, phone.port(), options(true, "222222", true));
  auto report = phone.report();
  EXPECT_EQ(report["mode"], 1);
  EXPECT_EQ(report["msg3"], true);
  EXPECT_EQ(report["msg3_ok"], false);
  // The phone hangs up after message 3: the login may or may not have left, but no server message is
  // ever decrypted.
  if (std::holds_alternative<Connected>(a.outcome)) {
    ASSERT_TRUE(a.first_frame);
    EXPECT_FALSE(*a.first_frame);
  } else {
    EXPECT_NE(failure_text(a.outcome).find("login ZQ cifrado: "), std::string::npos) << failure_text(a.outcome);
  }
  EXPECT_EQ(pinned_hex(store, "movil-ana"), std::nullopt);
}

TEST(HandshakeInteropTest, status_bytes_end_the_attempt_before_noise) {
  StoreFolder folder;
  auto store = loaded_store();
  for (int status : {1, 2, 3, 4, 200}) {
    SCOPED_TRACE(status);
    PhoneServer phone({"--status", std::to_string(status)});
    Attempt a = attempt(store, phone.port(), options(true));
    EXPECT_EQ(failure_text(a.outcome), "Rejected(" + std::to_string(status) + ")");
    auto report = phone.report();
    // The mode byte is on the wire before the status is answered, so it is reported even for a
    // refused attempt. The msg3 key is absent altogether, unlike the changed-key test, where it is
    // present and false.
    EXPECT_EQ(report["mode"], 3);
    EXPECT_FALSE(report.contains("msg3"));
  }
  EXPECT_TRUE(store->store->peers.empty());
}

TEST(HandshakeInteropTest, outside_without_a_code_stops_before_the_mode_byte) {
  StoreFolder folder;
  auto store = loaded_store();
  PhoneServer phone({});
  Attempt a = attempt(store, phone.port(), options(false));
  EXPECT_TRUE(std::holds_alternative<LanFirst>(a.outcome)) << failure_text(a.outcome);
  // LanFirst is also the initial outcome of an Attempt, so the null mode is the separate evidence
  // that the PC stopped before choosing one.
  EXPECT_TRUE(phone.report()["mode"].is_null());
}

TEST(HandshakeInteropTest, server_id_rules) {
  struct Case {
    std::string id_hex;
    std::string failure;  // empty: connects
  };
  // Two hex digits make one byte, so 130 digits are 65 bytes, one too many, and 128 are 64, the
  // longest id accepted. The shortest is one byte, "61". Despite the wording of the failure, the
  // UTF-8 bytes of "móvil" pass; 61ff is refused, as 0xFF cannot occur in UTF-8.
  const Case cases[] = {
      {"", "Handshake(\"server_id de longitud inválida\")"},
      {std::string(130, '6'), "Handshake(\"server_id de longitud inválida\")"},
      {"61", ""},
      {std::string(128, '6'), ""},
      {hex_of(as_bytes("móvil")), ""},
      {"61ff", "Handshake(\"server_id no es ASCII\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_hex);
    // A fresh folder for each case keeps pins from earlier cases out, so each id is met as a first
    // contact.
    StoreFolder folder;
    auto store = loaded_store();
    PhoneServer phone({"--id-hex", c.id_hex});
    Attempt a = attempt(store, phone.port(), options(true));
    if (c.failure.empty()) {
      EXPECT_TRUE(std::holds_alternative<Connected>(a.outcome)) << failure_text(a.outcome);
    } else {
      EXPECT_EQ(failure_text(a.outcome), c.failure);
    }
    phone.report();
  }
}

TEST(HandshakeInteropTest, failed_save_of_a_first_contact_pin_fails_the_handshake) {
  StoreFolder folder;
  auto store = loaded_store();
  // The folder is swapped for a plain file of the same name after the keys were loaded. The
  // handshake still has its private key, but saving the pin must fail, since nothing can be
  // created beneath a file.
  std::filesystem::remove_all(folder.path() / "Quorblend");
  std::ofstream(folder.path() / "Quorblend") << "x";
  PhoneServer phone({});
  Attempt a = attempt(store, phone.port(), options(true));
  // rfind with position 0 matches at the start alone, making this a prefix test. The rest of the
  // text is the cause of the failed save and is left open.
  EXPECT_EQ(failure_text(a.outcome).rfind("Handshake(\"no se pudo fijar la estática: ", 0), 0u) << failure_text(a.outcome);
  EXPECT_EQ(phone.report(false)["msg3_ok"], true);  // the Noise handshake itself succeeded
}

TEST(HandshakeInteropTest, no_usable_private_key_fails_before_anything_is_sent) {
  PhoneServer phone({});
  // The handle is made but not loaded, so it holds no key pair. No StoreFolder is needed because
  // nothing is read from disk or written to it.
  Attempt a = attempt(make_link_store_handle(), phone.port(), options(true));
  EXPECT_EQ(failure_text(a.outcome), "Handshake(\"sin estática de cliente\")");
  phone.report(false);  // the PC hangs up before it reads the id, which may reset the connection
}

// The test phone server sends ticks, a ping, a pad record, a device-name record and a text over Noise;
// the PC decodes them, answers the ping and the text, and reads a control frame split over several
// transport messages.
TEST(PhoneLinkEndToEndTest, ticks_pings_and_records_from_the_phone) {
  StoreFolder folder;
  auto store = loaded_store();
  PhoneServer phone({"--script", "e2e"});
  HandshakeRequest request;
  request.store = store;
  request.host = "127.0.0.1";
  request.port = phone.port();
  request.pc_name = "SALON-PC";
  request.pin_first_contact = true;
  asio::io_context io;
  std::vector<LinkFrame> frames;
  // The ASSERT macros contain a plain return, which a coroutine may not have. Errors are carried
  // out in this string and asserted after the run; a run cut short without an error is caught by
  // the frame count.
  std::string failure;
  run_bounded(io, [&]() -> asio::awaitable<bool> {
    auto outcome = co_await noise_handshake(std::move(request));
    auto* connected = std::get_if<Connected>(&outcome);
    if (connected == nullptr) {
      failure = failure_text(outcome);
      co_return false;
    }
    PhoneLink& link = connected->link;
    // Three frames come back although the phone also sends ticks and a ping: next_link_frame deals
    // with those itself, answering the ping, and returns just the pad, device-name and text
    // records.
    for (int i = 0; i < 3; ++i) {
      auto frame = co_await next_link_frame(link);
      if (!frame) {
        failure = to_text(frame.error());
        co_return false;
      }
      frames.push_back(std::move(*frame));
    }
    (void)co_await send_text_record(link.writer, "recibido", 0, 0);
    // The 400-character text arrives in pieces over several transport messages and must come out
    // as a single frame.
    auto split = co_await next_link_frame(link);
    if (!split) {
      failure = to_text(split.error());
      co_return false;
    }
    frames.push_back(std::move(*split));
    (void)co_await send_kind09_record(link.writer);
    co_return true;
  }());
  ASSERT_EQ(failure, "");
  ASSERT_EQ(frames.size(), 4u);

  const auto& pad_frame = std::get<RecordFrame>(frames[0]);
  EXPECT_EQ(pad_frame.tag, kPadRecordTag);
  auto pad = decode_pad_record(pad_frame.content);
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->vendor_id, 0x045E);
  EXPECT_EQ(pad->product_id, 0x028E);
  EXPECT_EQ(pad->meta_text, "Xbox 360 ");
  EXPECT_EQ(pad->pad_name, "Mando del móvil");
  EXPECT_EQ(pad->pad_handle, 0xA1B2C3D4u);
  EXPECT_TRUE(pad->in_use);
  EXPECT_EQ(pad->bytes_170[15], 15);
  EXPECT_EQ(pad->value_186, 77u);
  EXPECT_EQ(pad->text_190, "serie");
  EXPECT_EQ(pad->value_254, 99u);
  EXPECT_EQ(pad->byte_258, 5);
  EXPECT_EQ(pad->text_467, "t467");

  const auto& name_frame = std::get<RecordFrame>(frames[1]);
  EXPECT_EQ(name_frame.tag, kDeviceNameRecordTag);
  auto name = decode_device_name_record(name_frame.content);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->device_name, "Pixel de Ana");
  EXPECT_EQ(name->second, "segu");
  EXPECT_EQ(name->third, "terce");

  auto text = parse_text_record(std::get<ControlFrame>(frames[2]).body);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (TextRecord{7, "hola, PC", 42}));
  auto big = parse_text_record(std::get<ControlFrame>(frames[3]).body);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text.size(), 400u);

  auto report = phone.report();
  // Two hex digits per byte: 0f, then 28 zero bytes, then 04 00 00 00, then the four echoed bytes.
  // That is 37 bytes, with the echo at offsets 33 to 36.
  ASSERT_TRUE(report["frames"].is_array());
  // The pong echoes bytes 33 to 36 of the ping; then the PC's answer to the text.
  EXPECT_EQ(report["frames"][0], "0f" + std::string(56, '0') + "04000000" "deadbeef");
  EXPECT_EQ(report["frames"][1], hex_of(build_text_record("recibido", 0, 0)));
  // The kind 09 record is 33 bytes long: its first byte and 32 zeros.
  EXPECT_EQ(report["after_split"], "09" + std::string(64, '0'));
}

// Pad and device-name blocks of the wrong inflated size, made by python3-lz4.
TEST(IndependentLz4Test, blocks_of_other_sizes_are_refused) {
  // Each block is one byte value repeated n times, for example 572 bytes of 5, as 572 % 7 is 5.
  // store_size=False leaves out the length prefix python3-lz4 would otherwise add, so the decoders
  // get a bare block. One block is printed per line, in hex.
  FILE* pipe = ::popen(
      "/usr/bin/python3 -c \"import lz4.block as b; [print(b.compress(bytes([n % 7]) * n, store_size=False).hex()) "
      "for n in (571, 572, 573, 756, 757)]\"",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<Bytes> blocks;
  // Long runs of one byte compress to a few bytes, so a line fits with much room to spare and
  // fgets does not split it.
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    blocks.push_back(linktest::bytes_of(hex, true));
  }
  ::pclose(pipe);
  // If Python or its lz4 module cannot run, no lines arrive and the test stops here, before
  // indexing the vector.
  ASSERT_EQ(blocks.size(), 5u);
  // The inflated size must match exactly: a pad record is 572 bytes, with 571 and 573 refused, and
  // a device-name record is 757, with 756 refused.
  EXPECT_FALSE(decode_pad_record(blocks[0]));
  EXPECT_TRUE(decode_pad_record(blocks[1]));
  EXPECT_FALSE(decode_pad_record(blocks[2]));
  EXPECT_FALSE(decode_device_name_record(blocks[3]));
  EXPECT_TRUE(decode_device_name_record(blocks[4]));
}

}  // namespace
