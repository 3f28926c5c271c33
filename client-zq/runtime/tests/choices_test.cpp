// The runtime's pure parts: the owner's choices and their files, the lists for the page, the phone's
// input conversion and allowance, the clipboard exchange, and the top loop's judgements.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "link_test_support.hpp"
#include "stream_host/session/session_services.hpp"
#include "stream_input/injector.hpp"
#ifndef _WIN32
#include "stream_input/sim/sim_input.hpp"
#endif
#include "zq/core/config.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/runtime/runtime.hpp"

namespace {

using namespace quorblend;
using namespace quorblend::zq;
namespace li = quorblend::zq::link::input;

// Binary mode keeps line endings as they are on disk, so the exact comparisons also hold on
// Windows. A file that does not open reads as empty text.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of its own for config.ini and the runtime's files, and fresh process-wide slots.
struct Fixture {
  // As a member it is ready before the constructor body resets the slots, and it is still there
  // while the destructor body runs.
  linktest::StoreFolder folder;
  Fixture() {
    forget_known_devices_for_test();
    chosen_device_slot().store(DeviceChoice::none());
    set_server_address("");
    phone_linked().store(false);
    select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
    clear_offered_devices();
    clear_phone_outbox();
  }
  // The names are kept in process-wide state, so those learnt from this folder must not reach the
  // next test.
  ~Fixture() { forget_known_devices_for_test(); }
  std::filesystem::path dir() const { return folder.path() / "Quorblend"; }
};

// An accepted address comes back trimmed. The refused ones include characters that would upset the
// files the address is written to: a line break or an equals sign could read as another setting in
// a key=value file.
TEST(PhoneAddress, only_host_and_port_pass) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"192.168.1.5:7575", "192.168.1.5:7575"},
      {"  movil-ana.local:7575 \n", "movil-ana.local:7575"},
      {"[fe80::1%3]:7575", "[fe80::1%3]:7575"},
      {"192.168.1.5", nullptr},
      {"192.168.1.5:", nullptr},
      {"192.168.1.5:+80", nullptr},
      {"192.168.1.5:65536", nullptr},
      {"a|b:7575", nullptr},
      {"a=b:7575", nullptr},
      {"a\nhost_input_keyboard=1:7575", nullptr},
      {"a b:7575", nullptr},
      {":7575", nullptr},
      {"[zz]:7575", nullptr},
  };
  for (const auto& c : cases) {
    // The port rule here is stricter than in split_server_address: "+80" is refused as a port here
    // but read as 80 there.
    auto got = validate_phone_address(c.text);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// The first equals sign divides key from name, so "Pixel = de Ana" keeps its own. Lines without a
// key, a name or an equals sign are dropped, and the later of two entries for c:3 wins.
TEST(KnownDevices, ini_lines_read_as_the_file_says) {
  const auto map = parse_known_devices(
      "a:1=Pixel = de Ana\r\n=sin clave\nb:2=\n  c:3  =  Tablet  \nsin igual\nc:3=Tablet nueva\n");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a:1", "Pixel = de Ana"}, {"c:3", "Tablet nueva"}}));
  // Rendering follows the map's key order and ends each line with a bare line feed, whatever the
  // input used.
  EXPECT_EQ(render_known_devices(map), "a:1=Pixel = de Ana\nc:3=Tablet nueva\n");
}

TEST(KnownDevices, a_phone_name_is_kept_clean_in_aparatos_ini) {
  Fixture f;
  // The name is filed under the current server address, so that has to be set first.
  set_server_address("192.168.1.5:7575");
  merge_known_device("  Pixel\nde=Ana\r ");
  // The line break and the equals sign inside the name each became a space, and the outer blanks
  // and the carriage return are gone; otherwise the entry would spread over two lines.
  EXPECT_EQ(read_text(f.dir() / "aparatos.ini"), "192.168.1.5:7575=Pixel de Ana\n");
  EXPECT_EQ(lookup_device_name("192.168.1.5:7575"), std::optional<std::string>("Pixel de Ana"));
  // Read back from the file in a new run.
  forget_known_devices_for_test();
  // The names held in memory were just dropped, so this answer can only come from the file.
  EXPECT_EQ(lookup_device_name("192.168.1.5:7575"), std::optional<std::string>("Pixel de Ana"));
}

// One pick has to reach the choice slot, the server address, the choice file and the
// configuration, and change all three signals. The signals are compared for inequality because
// only the change matters, not the value.
TEST(ChooseDevice, stores_the_trimmed_address_everywhere_and_wakes_the_runtime) {
  Fixture f;
  const auto device_before = link_wake().current();
  const auto knock_before = knock_signal().current();
  const auto choice_before = choice_signal().current();
  EXPECT_TRUE(choose_device("  192.168.1.7:7575 "));
  EXPECT_EQ(current_device_choice(), DeviceChoice::device("192.168.1.7:7575"));
  EXPECT_EQ(current_server_address(), "192.168.1.7:7575");
  EXPECT_EQ(read_text(f.dir() / "aparato-elegido.txt"), "192.168.1.7:7575");
  const UserConfig config = load_user_config();
  EXPECT_EQ(config.server, "192.168.1.7:7575");
  EXPECT_EQ(config.servers.front(), "192.168.1.7:7575");
  EXPECT_NE(link_wake().current(), device_before);
  EXPECT_NE(knock_signal().current(), knock_before);
  EXPECT_NE(choice_signal().current(), choice_before);

  // The same phone again while it is linked: only the choice signal.
  phone_linked().store(true);
  // Picking the linked phone again must not disturb its session, so neither the link signal nor
  // the knock may move.
  const auto device_mid = link_wake().current();
  const auto knock_mid = knock_signal().current();
  EXPECT_TRUE(choose_device("192.168.1.7:7575"));
  EXPECT_EQ(link_wake().current(), device_mid);
  EXPECT_EQ(knock_signal().current(), knock_mid);
  phone_linked().store(false);

  // Nothing that is not host:port reaches the files.
  EXPECT_FALSE(choose_device("   "));
  EXPECT_FALSE(choose_device("x|host_rendezvous=evil:1"));
  // Both refused picks left the configuration and the choice file with the earlier phone.
  EXPECT_EQ(load_user_config().server, "192.168.1.7:7575");
  EXPECT_EQ(read_text(f.dir() / "aparato-elegido.txt"), "192.168.1.7:7575");
}

TEST(ChooseDevice, disconnect_keeps_the_address_and_the_page_sees_it_off) {
  Fixture f;
  ASSERT_TRUE(choose_device("10.0.0.2:7575"));
  // No session runs here, so the test sets and clears the linked flag itself, as if a phone had
  // been connected when the owner disconnected.
  phone_linked().store(true);
  disconnect_by_user();
  phone_linked().store(false);
  EXPECT_EQ(current_device_choice(), DeviceChoice::off());
  EXPECT_EQ(current_server_address(), "10.0.0.2:7575");
  // This is the word that read_chosen_device looks for at the next start, which keeps the PC
  // disconnected across a restart.
  EXPECT_EQ(read_text(f.dir() / "aparato-elegido.txt"), "off");
  const auto json = nlohmann::json::parse(devices_json());
  EXPECT_TRUE(json["off"].get<bool>());
  EXPECT_FALSE(json["pinned"].get<bool>());
  ASSERT_FALSE(json["items"].empty());
  EXPECT_EQ(json["items"][0]["addr"], "10.0.0.2:7575");
  // The address is still the server address, yet it is not shown as current while the choice is
  // off.
  EXPECT_FALSE(json["items"][0]["current"].get<bool>());
  // Picking any phone while off wakes the runtime even when it is the same address.
  const auto knock = knock_signal().current();
  EXPECT_TRUE(choose_device("10.0.0.2:7575"));
  EXPECT_NE(knock_signal().current(), knock);
}

TEST(ChooseDevice, devices_json_lists_the_current_phone_first_with_its_name) {
  Fixture f;
  UserConfig config;
  config.server = "10.0.0.1:7575";
  config.servers = {"10.0.0.1:7575", " ", "10.0.0.2:7575"};
  ASSERT_TRUE(write_user_config(config));
  set_server_address("10.0.0.9:7575");
  merge_known_device("Pixel");
  phone_linked().store(true);
  const std::string json = devices_json();
  phone_linked().store(false);
  // Comparing the whole string also fixes the order of the keys and the escaping, which a parsed
  // comparison would not show.
  EXPECT_EQ(json,
            "{\"off\":false,\"pinned\":false,\"setup\":true,\"items\":["
            "{\"addr\":\"10.0.0.9:7575\",\"name\":\"Pixel\",\"current\":true,\"linked\":true},"
            "{\"addr\":\"10.0.0.1:7575\",\"name\":\"\",\"current\":false,\"linked\":false},"
            "{\"addr\":\"10.0.0.2:7575\",\"name\":\"\",\"current\":false,\"linked\":false}]}");
}

// The built-in address alone is no phone set up; an address of the owner's or a phone that told its
// name is.
TEST(ChooseDevice, devices_json_tells_whether_a_phone_link_was_ever_set_up) {
  struct Case {
    const char* name;
    std::string server;
    bool named;
    bool set_up;
  };
  const Case cases[] = {
      {"nothing but the built-in address", std::string(kDefaultServer), false, false},
      {"the built-in address, with a phone that linked there", std::string(kDefaultServer), true, true},
      {"an address of the owner's", "10.0.0.5:7575", false, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case drops the name learnt in the one before; without it the second
    // case's phone could make a later one look set up.
    Fixture f;
    UserConfig config;
    config.server = c.server;
    config.servers = {c.server};
    ASSERT_TRUE(write_user_config(config));
    set_server_address(c.server);
    // Comes after set_server_address because the name is stored under the current address. It is
    // the only difference between the first two cases.
    if (c.named) merge_known_device("Pixel");
    const auto json = nlohmann::json::parse(devices_json());
    EXPECT_EQ(json["setup"].get<bool>(), c.set_up) << c.name;
  }
}

// Vendor and product ids identify a pad: the second event for 045e:028e changes the name and inUse
// of the existing entry and keeps its place, while the other pad is added after it.
TEST(OfferedDevices, one_entry_per_pad_updated_in_place) {
  Fixture f;
  boost::asio::io_context io;
  UiBus bus(io.get_executor(), true);
  link::PadRecord pad;
  pad.vendor_id = 0x045e;
  pad.product_id = 0x028e;
  pad.meta_text = "Xbox 360";
  devices_event(bus, pad);
  pad.pad_name = "Mando";
  pad.in_use = true;
  devices_event(bus, pad);
  link::PadRecord chosen;
  chosen.vendor_id = kDefaultSelectedVendor;
  chosen.product_id = kDefaultSelectedProduct;
  chosen.pad_name = "Elegido";
  devices_event(bus, chosen);
  // The outer value() opens the guarded copy and the inner one the stored event; either throws if
  // there is nothing, which fails the test.
  const auto body = bus.last_devices.copy().value().value();
  EXPECT_EQ(body,
            "[{\"name\":\"Mando\",\"meta\":\"Xbox 360 · 045e:028e\",\"vid\":\"045e\",\"pid\":\"028e\",\"inUse\":true,"
            "\"current\":false},{\"name\":\"Elegido\",\"meta\":\" · 3285:0689\",\"vid\":\"3285\",\"pid\":\"0689\","
            "\"inUse\":false,\"current\":true}]");
  // Three events came from two pads, so two entries remain.
  EXPECT_EQ(offered_devices().size(), 2u);
  // Choosing the same pad again does not disturb a session.
  const auto moved = link_wake().current();
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
  EXPECT_EQ(link_wake().current(), moved);
  select_pad_device(0x054c, 0x0ce6);
  EXPECT_NE(link_wake().current(), moved);
  // The selection is process-wide, so it goes back to the default for the tests that follow.
  select_pad_device(kDefaultSelectedVendor, kDefaultSelectedProduct);
}

// The waiter returns the flag as it stood when the wait ended. Had the first knock woken it, the
// result would be false; only the second one, raised after the unlink, gives true.
TEST(Knock, a_knock_while_a_phone_is_linked_is_not_for_the_runtime) {
  boost::asio::io_context io;
  phone_linked().store(true);
  bool unlinked = false;
  auto woke_after_unlink = linktest::run_bounded(io, [&]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both lambdas are named locals because their coroutines use the captures through the closure
    // object, which has to live until the race is over.
    auto waiter = [&]() -> boost::asio::awaitable<bool> {
      (void)co_await wait_for_knock();
      co_return unlinked;
    };
    auto knocker = [&]() -> boost::asio::awaitable<void> {
      // Gives the waiter time to start waiting, so that the first knock really reaches it.
      co_await linktest::sleep_for(std::chrono::milliseconds(20));
      raise_knock();  // linked: ignored
      co_await linktest::sleep_for(std::chrono::milliseconds(20));
      unlinked = true;
      // The flag has to drop before the knock: wait_for_knock looks at it on waking and would go
      // back to waiting.
      phone_linked().store(false);
      raise_knock();
      // Keeps this side from finishing first, since its return would win the race.
      co_await linktest::sleep_for(std::chrono::seconds(10));
    };
    auto raced = co_await (waiter() || knocker());
    co_return raced.index() == 0 && std::get<0>(raced);
  }());
  phone_linked().store(false);
  ASSERT_TRUE(woke_after_unlink.has_value());
  EXPECT_TRUE(*woke_after_unlink);
}

// Covers the next entry, the wrap at the end, an address outside the list and a list too short to
// rotate. The table then checks that a known word or number in a cause sets the class, and that an
// unknown failure shows its deepest cause.
TEST(TopLoopRules, rotation_and_error_classes) {
  const std::vector<std::string> abc{"A", "B", "C"};
  EXPECT_EQ(rotation_next(abc, "B"), std::optional<std::string>("C"));
  EXPECT_EQ(rotation_next(abc, "C"), std::optional<std::string>("A"));
  EXPECT_EQ(rotation_next(abc, "X"), std::optional<std::string>("B"));
  EXPECT_EQ(rotation_next({"A"}, "A"), std::nullopt);

  struct Case {
    RuntimeFailure failure;
    const char* key;
    const char* text;
  } cases[] = {
      {{"conectando a x", {"os error 10061", "algo más"}}, "refused", "conexión rechazada (¿servidor parado?)"},
      {{"conectando a x", {"Connection refused"}}, "refused", "conexión rechazada (¿servidor parado?)"},
      {{"conectando a x", {"timed out"}}, "timeout", "no responde"},
      {{"conectando a x", {"Network is unreachable"}}, "unreachable", "equipo inalcanzable"},
      {{"cifrado: Rejected(3)", {}}, "", "cifrado: Rejected(3)"},
      {{"sesión", {"fuera", "la causa"}}, "", "la causa"},
  };
  for (const auto& c : cases) {
    const ErrorClass got = classify_link_error(c.failure);
    EXPECT_EQ(got.key, c.key) << c.failure.chain();
    EXPECT_EQ(got.text, c.text) << c.failure.chain();
  }
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ((RuntimeFailure{"a", {"b", "c"}}).chain(), "a: b: c");
}

// The last colon divides host from port, so an IPv6 host keeps its own colons, and also its
// brackets, which the top loop's answers() strips. Port 65536 does not fit in 16 bits and is
// refused.
TEST(ServerAddress, splits_at_the_last_colon) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"192.168.1.5:7575", true, "192.168.1.5", 7575}, {"[fe80::1]:7575", true, "[fe80::1]", 7575},
      {"h:+80", true, "h", 80},                        {"h:", false, "", 0},
      {"h:+", false, "", 0},                           {"h:-1", false, "", 0},
      {"h:65536", false, "", 0},                       {"h", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = split_server_address(c.text);
    // Stops the test on a mismatch, so the host and port are compared only for a case that was
    // expected to parse.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

// The fixed value 99 lets the conversion test see that the field is carried through unchanged.
link::PhoneInputEvent event_of(std::uint8_t subtype, link::PhoneInput input, std::uint16_t seq = 1) {
  link::PhoneInputEvent e;
  e.subtype = subtype;
  e.input = std::move(input);
  e.input_seq = seq;
  e.value = 99;
  return e;
}

// Pointer events need the first flag of the allowance and keys the second. Buttons 4 and 5 map to
// X1 and X2, the numbers 0 and 6 on either side of the range give nothing, and a pad event is not
// converted here.
TEST(PhoneInput, conversion_follows_the_allowance) {
  const InputAllowance both{true, true};
  const InputAllowance pointer_only{true, false};
  struct Case {
    link::PhoneInputEvent event;
    InputAllowance allowance;
    std::optional<input::InputEvent> want;
  } cases[] = {
      {event_of(1, li::PointerMove{-3, 4}), both, input::RelativeMove{-3, 4}},
      {event_of(2, li::MouseButton{0, true}), both, std::nullopt},
      {event_of(2, li::MouseButton{6, true}), both, std::nullopt},
      {event_of(2, li::MouseButton{4, true}), both, input::MouseButton{input::MouseButtonId::X1, true}},
      {event_of(2, li::MouseButton{5, false}), both, input::MouseButton{input::MouseButtonId::X2, false}},
      {event_of(3, li::Wheel{120, -120}), both, input::Wheel{120, -120}},
      {event_of(5, li::Key{0x41, true}), pointer_only, std::nullopt},
      {event_of(1, li::PointerMove{1, 1}), pointer_only, input::RelativeMove{1, 1}},
      {event_of(6, li::PointerAbsolute{65535, 0}), both, input::NormalisedMove{65535, 0}},
      {event_of(6, li::PointerAbsolute{1, 2}), InputAllowance{false, true}, std::nullopt},
      {event_of(4, li::Pad{}), both, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = convert_phone_input(c.event, c.allowance);
    // The subtype is a byte that would print as a character, so it is cast to show as a number in
    // the failure message.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << int(c.event.subtype);
    if (got) {
      EXPECT_EQ(got->event, *c.want);
      EXPECT_EQ(got->value, 99u);
    }
  }
}

// An input kind is allowed only if the settings file, the streaming scope and the client's rights
// all agree, so the test changes one of them at a time.
TEST(PhoneInput, allowance_reads_settings_and_the_streaming_clients_rights) {
  Fixture f;
  UserConfig config;
  config.host_input_keyboard = false;
  ASSERT_TRUE(write_user_config(config));
  // An earlier test may have filled the cache within the last 2 s, which would hide the file just
  // written.
  reset_input_allowance_cache();
  host::set_streaming_input_scope(255);
  host::set_streaming_client_permissions(std::nullopt);
  EXPECT_EQ(phone_input_allowance(), (InputAllowance{true, false}));
  // The file is read at most every 2 s: a change right now is not seen yet.
  config.host_input_keyboard = true;
  ASSERT_TRUE(write_user_config(config));
  EXPECT_EQ(phone_input_allowance(), (InputAllowance{true, false}));
  reset_input_allowance_cache();
  EXPECT_EQ(phone_input_allowance(), (InputAllowance{true, true}));
  host::set_streaming_input_scope(1);
  // Scope 1 refuses both kinds although the file now allows them.
  EXPECT_EQ(phone_input_allowance(), (InputAllowance{false, false}));
  host::set_streaming_input_scope(2);
  host::Permissions rights;
  rights.mouse = false;
  host::set_streaming_client_permissions(rights);
  // Scope 2 lets the client's rights decide: only the mouse was taken away, so the keyboard stays.
  EXPECT_EQ(phone_input_allowance(), (InputAllowance{false, true}));
  // The rights, the scope and the cached settings are process-wide and are put back for later
  // tests.
  host::set_streaming_client_permissions(std::nullopt);
  host::set_streaming_input_scope(255);
  reset_input_allowance_cache();
}

#ifndef _WIN32
TEST(PhoneInput, flush_injects_keys_then_the_gathered_move) {
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  input::PhoneInputGate gate;
  (void)input::admit_input_event(gate, input::RelativeMove{1, -1}, 1);
  (void)input::admit_input_event(gate, input::KeyByVirtualKey{true, 0x41}, 2);
  (void)input::admit_input_event(gate, input::RelativeMove{2, -1}, 3);
  (void)input::admit_input_event(gate, input::KeyByVirtualKey{false, 0x41}, 4);
  // Whatever the gate queued, a flush leaves it empty and its pending move goes out last.
  gate.move_pending = true;
  // Set by hand, so the check does not depend on how the gate merged the moves above.
  gate.pending_dx = 3;
  gate.pending_dy = -2;
  // Counted before the flush empties the queue: one record is expected for each queued event, plus
  // one for the gathered move.
  const std::size_t queued = gate.queue.size();
  flush_pending_input(gate, injector);
  EXPECT_TRUE(gate.queue.empty());
  EXPECT_FALSE(gate.move_pending);
  const auto records = system.all_records();
  ASSERT_EQ(records.size(), queued + 1);
  EXPECT_EQ(records.back().type, input::InputRecord::Type::Mouse);
  EXPECT_EQ(records.back().dx, 3);
  EXPECT_EQ(records.back().dy, -2);
  system.clear();
  gate.move_pending = true;
  flush_pending_input(gate, injector);
  // The move is marked pending but no motion was added after the first flush, so nothing is
  // injected. This also shows that the first flush cleared the sums.
  EXPECT_TRUE(system.all_records().empty());
  EXPECT_EQ(pad_status_key("pad.virtual", 0), "pad.virtual");
  // A zero index leaves the key bare; any other test value here, such as 2, is added after a dot.
  EXPECT_EQ(pad_status_key("pad.virtual", 2), "pad.virtual.2");
}
#endif

// A clipboard that tests fill and read, with opens that fail while `busy` lasts.
class FakeClipboard final : public ClipboardBackend {
 public:
  // An empty optional stands for a clipboard without text, which is different from text that holds
  // only the closing zero unit.
  std::optional<std::u16string> units;
  int busy = 0;
  int opens = 0;
  bool open() override {
    // Failed opens are counted too, so a test can see how many tries were made.
    ++opens;
    if (busy > 0) {
      --busy;
      return false;
    }
    return true;
  }
  void close() override {}
  std::optional<std::u16string> get_text_units() override { return units; }
  bool set_text(const std::u16string& text) override {
    units = text;
    return true;
  }
};

// Takes the first record and expects no second one. It returns nothing when the outbox was empty,
// so callers check the result before reading it.
std::optional<platform::Bytes> only_outbox_record() {
  auto first = pop_phone_outbox();
  EXPECT_FALSE(pop_phone_outbox().has_value());
  return first;
}

TEST(Clipboard, phone_text_to_pc_and_the_64000_byte_cut) {
  clear_phone_outbox();
  FakeClipboard clip;
  // The sleep does nothing, so a retry would cost the test no time.
  ClipboardContext context{true, true, &clip, [](std::chrono::milliseconds) {}};
  // Text of exactly the maximum length passes whole; the clipboard holds one unit more for the
  // closing zero.
  const std::string exact(link::kMaxClipboardBytes, 'a');
  EXPECT_TRUE(clipboard_exchange(event_of(10, li::ClipboardText{false, exact}), context));
  ASSERT_TRUE(clip.units);
  EXPECT_EQ(clip.units->size(), exact.size() + 1);
  EXPECT_EQ(clip.units->back(), u'\0');
  EXPECT_TRUE(clipboard_exchange(event_of(10, li::ClipboardText{false, ""}), context));
  // Empty text is still written and replaces the previous content with the closing zero alone.
  EXPECT_EQ(*clip.units, std::u16string(1, u'\0'));
  // Not a clipboard event: left to the caller.
  EXPECT_FALSE(clipboard_exchange(event_of(1, li::PointerMove{}), context));
}

TEST(Clipboard, pc_text_to_phone_cut_on_a_character_boundary) {
  clear_phone_outbox();
  FakeClipboard clip;
  ClipboardContext context{true, true, &clip, [](std::chrono::milliseconds) {}};
  // 63,999 ASCII bytes and then "ñ" (two bytes): 64,001 bytes, cut before the "ñ".
  std::u16string text(63'999, u'x');
  // With this letter the text takes 64,001 bytes in UTF-8. Keeping only its first byte would fit
  // the limit but leave a broken character, so the cut falls at 63,999.
  text += u'ñ';
  text.push_back(u'\0');
  clip.units = text;
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  auto record = only_outbox_record();
  ASSERT_TRUE(record);
  // The text starts after 37 bytes of header.
  ASSERT_EQ(record->size(), 37u + 63'999u);
  EXPECT_EQ((*record)[0], 0x51);
  EXPECT_EQ((*record)[33], 1);  // cut
  // The length is stored low byte first: 63,999 is 0xF9FF, so byte 35 holds 0xFF and byte 36 holds
  // 0xF9.
  EXPECT_EQ((*record)[35] | ((*record)[36] << 8), 63'999);

  // A lone surrogate becomes U+FFFD; the text ends at an embedded zero unit.
  clip.units = std::u16string{u'a', static_cast<char16_t>(0xD800), u'b', u'\0', u'z', u'\0'};
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  record = only_outbox_record();
  ASSERT_TRUE(record);
  // The literal is in two pieces because "b" is a hex digit and would otherwise be read as part of
  // the escape before it.
  EXPECT_EQ(std::string(record->begin() + 37, record->end()), "a\xEF\xBF\xBD" "b");
  // Ending at the zero unit does not count as a cut, although a "z" follows it.
  EXPECT_EQ((*record)[33], 0);
}

// Each exchange returns true because the event was a clipboard event and has been dealt with, even
// when nothing is sent or written. The outbox and the clipboard content show what really happened.
TEST(Clipboard, nothing_is_sent_when_busy_empty_refused_or_untrusted) {
  clear_phone_outbox();
  FakeClipboard clip;
  std::chrono::milliseconds slept{0};
  // Adds up the requested pauses instead of sleeping, so the total wait can be checked at once.
  ClipboardContext context{true, true, &clip, [&](std::chrono::milliseconds d) { slept += d; }};
  // The length is given because a plain literal would end at the zero: seven letters and the
  // closing zero make 8 units.
  clip.units = std::u16string(u"secreto\0", 8);
  clip.busy = 8;
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  // Exactly as many opens fail as are tried, so the exchange gives up without reading the text.
  EXPECT_EQ(clip.opens, 8);
  EXPECT_EQ(slept, std::chrono::milliseconds(360));
  EXPECT_FALSE(pop_phone_outbox());

  // Only the closing zero is present, so there is no text to send; the next case has no text block
  // at all.
  clip.units = std::u16string(1, u'\0');
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  clip.units.reset();
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  EXPECT_FALSE(pop_phone_outbox());

  clip.units = std::u16string(u"secreto\0", 8);
  ClipboardContext off = context;
  off.serve_pc_text = false;  // the owner's setting, off by default
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), off));
  ClipboardContext plain = context;
  // An untrusted link stops both directions: the request gets no answer and the phone's text is
  // not written.
  plain.trusted_link = false;
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), plain));
  EXPECT_TRUE(clipboard_exchange(event_of(10, li::ClipboardText{false, "pegar"}), plain));
  host::Permissions rights;
  // The client's rights stop both directions in the same way, even on a trusted link.
  rights.clipboard = false;
  host::set_streaming_client_permissions(rights);
  EXPECT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  EXPECT_TRUE(clipboard_exchange(event_of(10, li::ClipboardText{false, "pegar"}), context));
  host::set_streaming_client_permissions(std::nullopt);
  EXPECT_FALSE(pop_phone_outbox());
  // Neither "pegar" reached the clipboard.
  EXPECT_EQ(*clip.units, std::u16string(u"secreto\0", 8));
  // A file that does not exist gives the defaults, and there the phone clipboard is off.
  EXPECT_FALSE(load_user_config_from("does-not-exist.ini").phone_clipboard);
}

// The PC's own clipboard: Windows' on Windows (under Wine too), the simulated PC's elsewhere.
TEST(Clipboard, round_trip_through_the_system_clipboard) {
  clear_phone_outbox();
  // Without a backend the exchange uses the system's clipboard, and without a sleep function its
  // own pauses.
  ClipboardContext context{true, true, nullptr, {}};
  // The accented letter and the emoji, which needs two UTF-16 units, put the conversion to the
  // test in both directions.
  const std::string text = "hola, móvil 📋";
  ASSERT_TRUE(clipboard_exchange(event_of(10, li::ClipboardText{false, text}), context));
  ASSERT_TRUE(clipboard_exchange(event_of(11, li::ClipboardRequest{}), context));
  auto record = only_outbox_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(record->begin() + 37, record->end()), text);
}

// The runtime hands the app's outbox to the login: its status texts reach the phone session.
TEST(SendLoginAndHelloTest, status_goes_to_the_apps_outbox_by_default) {
  linktest::StoreFolder folder;
  clear_phone_outbox();
  platform::Bytes sent;
  boost::asio::io_context io;
  auto phone_link = linktest::run_bounded(
      io, link::send_login_and_hello(std::make_unique<linktest::ScriptedReader>(),
                                     std::make_unique<linktest::RecordingWriter>(&sent), link::kAppName, "PC",
                                     RuntimeHandles{}.hello));
  // The first check is that the run finished, the second that the login succeeded.
  ASSERT_TRUE(phone_link && *phone_link);
  auto queued = pop_phone_outbox();
  ASSERT_TRUE(queued);
  // In this record the text starts after 39 bytes, two more than in a clipboard record.
  const auto text = std::string(queued->begin() + 39, queued->end());
  EXPECT_EQ((*queued)[0], 0x48);
  EXPECT_EQ(text, "mic.available=false");
  // The login queues this one status and nothing else.
  EXPECT_FALSE(pop_phone_outbox());
}

}  // namespace
