/*
 * Exercises the small guarded slots through which parts of the app hand each other values:
 * addresses, codes, senders, hooks and host state. Many tests follow one path: store a value, read
 * it back, break the slot with break_slot, then check that readers get the empty value and writers
 * change nothing. Some tests use local slots, others the process-wide ones. Those shared slots
 * outlive a test, so the tests using them compare against a starting value or empty the slot at
 * the end. The last tests follow a chosen server address into config.ini under a temporary data
 * folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/core/config.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {
namespace {

// Breaks a slot by letting an exception escape while its value is held; the value itself stays
// untouched. A failed ASSERT in here returns only from this helper, so the calling test would run
// on.
template <class T>
void break_slot(platform::Guarded<T>& slot) {
  EXPECT_THROW(slot.with([](T&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  ASSERT_TRUE(slot.poisoned());
}

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(PhoneAddress, change_trims_and_moves_the_counter_only_on_a_real_change) {
  set_server_address("");
  // The counter belongs to the whole process and may already have moved, so the checks below are
  // relative to this reading.
  const std::uint32_t start = link_wake().current();

  change_server_address("  192.168.1.30:7575 \t");
  EXPECT_EQ(current_server_address(), "192.168.1.30:7575");
  EXPECT_EQ(link_wake().current(), start + 1);

  // The stored address was trimmed, so this compares equal to it and the counter stays put.
  change_server_address("192.168.1.30:7575");
  EXPECT_EQ(link_wake().current(), start + 1) << "the same address again";
  change_server_address("   ");
  EXPECT_EQ(current_server_address(), "192.168.1.30:7575");
  EXPECT_EQ(link_wake().current(), start + 1) << "blanks only";

  // Unlike change, which ignores blanks and keeps the old address, set stores them trimmed, and so
  // empties the slot.
  set_server_address("   ");
  EXPECT_EQ(current_server_address(), "");
  EXPECT_EQ(link_wake().current(), start + 1) << "set never wakes";
}

// Once broken, the slot reads as empty and set is dropped, yet change answers Broken for a real
// address. Blanks are still Unchanged. Locking the slot directly shows that "a:1" was never
// overwritten.
TEST(PhoneAddress, a_broken_slot_loses_the_address_but_still_says_it_changed) {
  PhoneAddressSlot slot;
  slot.set("a:1");
  break_slot(slot.slot());
  EXPECT_EQ(slot.current(), "");
  slot.set("b:1");
  EXPECT_EQ(slot.change("c:1"), PhoneAddressSlot::Change::Broken);
  EXPECT_EQ(slot.change("  "), PhoneAddressSlot::Change::Unchanged);
  EXPECT_EQ(*slot.slot().lock(), "a:1");
}

TEST(LinkWakeWaiters, every_waiter_is_woken_by_every_move) {
  LinkWake wake;
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  {
    auto sub_a = wake.subscribe([&] { ++a; });
    auto sub_b = wake.subscribe([&] { ++b; });
    wake.notify_change();
    wake.notify_change();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    // Moving a subscription hands over its registration. The new owner also ends with this block,
    // so the third move below runs neither callback, while the counter still reaches 3.
    auto moved = std::move(sub_a);
  }
  wake.notify_change();
  EXPECT_EQ(a, 2) << "a waiter is gone with its subscription";
  EXPECT_EQ(wake.current(), 3u);
}

TEST(LinkWakeWaiters, blocked_threads_see_the_move) {
  LinkWake wake;
  const std::uint32_t seen = wake.current();
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread waits against the value read before any of them started, so one that gets here
      // after the move returns at once instead of missing it. The 20 seconds only bound a failing
      // run.
      if (wake.wait_for_change(seen, std::chrono::seconds(20)) != seen) ++woken;
    });
  }
  // Makes it likely that the threads are already blocked when the move comes; the expected result
  // does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  wake.notify_change();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(wake.wait_for_change(seen, std::chrono::milliseconds(1)), seen + 1) << "a past move is seen at once";
}

TEST(PairingCode, is_taken_once) {
  PairingCodeSlot slot;
  EXPECT_TRUE(set_pairing_code(slot, "123456"));
  // A second code replaces the first, so the take below gives "654321" and empties the slot.
  EXPECT_TRUE(set_pairing_code(slot, "654321"));
  EXPECT_EQ(take_pairing_code(slot), "654321");
  EXPECT_EQ(take_pairing_code(slot), std::nullopt);
  // A code must be exactly six digits: these are too short, too long, not all digits and empty.
  // The slot is empty by now, so the final take also shows that a refused code leaves nothing
  // behind.
  for (const char* bad : {"12345", "1234567", "12345a", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(set_pairing_code(slot, bad));
  }
  EXPECT_EQ(take_pairing_code(slot), std::nullopt);
}

// On a broken slot even a valid code is refused, and take gives nothing although "111111" is still
// inside.
TEST(PairingCode, a_broken_slot_keeps_nothing_and_gives_nothing) {
  PairingCodeSlot slot;
  ASSERT_TRUE(slot.set("111111"));
  break_slot(slot.slot());
  EXPECT_FALSE(slot.set("222222"));
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_EQ(*slot.slot().lock(), "111111") << "left as it was";
}

TEST(SenderSlots, replacing_releases_the_previous_sender) {
  SenderSlot<std::shared_ptr<int>> slot;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  set_haptics_sender(slot, std::optional(first));
  // Two owners: the local pointer and the slot. The counts below rely on this to show when the
  // slot lets go.
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(*slot.clone().value(), 1);
  // Both setter functions are given the same slot here, so the second sender displaces the first.
  set_vibration_settings_sender(slot, std::optional(second));
  EXPECT_EQ(first.use_count(), 1) << "the slot let go of the first sender";
  slot.set(std::nullopt);
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(slot.clone(), std::nullopt);

  break_slot(slot.slot());
  slot.set(first);
  EXPECT_EQ(first.use_count(), 1) << "a broken slot releases the given sender at once";
  EXPECT_EQ(slot.clone(), std::nullopt);
}

TEST(RunningHost, publish_take_and_clear) {
  struct Handle {
    int id;
  };
  RunningHostSlot<Handle> slot;
  EXPECT_EQ(running_host_handle(slot), nullptr);
  auto handle = std::make_shared<Handle>(Handle{7});
  publish_host_handle(slot, handle);
  EXPECT_EQ(running_host_handle(slot)->id, 7);
  // Publishing an empty pointer is how the slot is cleared; the count of 1 shows that its share of
  // the handle was released.
  publish_host_handle(slot, std::shared_ptr<Handle>());
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_EQ(running_host_handle(slot), nullptr);

  break_slot(slot.slot());
  // A broken slot must not keep the host alive: the share passed in is released, and the count
  // stays at 1.
  publish_host_handle(slot, handle);
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_EQ(running_host_handle(slot), nullptr);
}

// The three numbers travel as one StreamTweak command and arrive in the order given. Once the
// receiving end is destroyed, sending reports false instead of queueing.
TEST(RunningHost, three_values_reach_the_session_until_it_is_gone) {
  auto [commands, session] = host::make_channel<host::HostCommand>();
  EXPECT_TRUE(send_three_value_request(commands, 20000, 60, 15));
  const auto got = session.try_receive();
  ASSERT_TRUE(got);
  const auto* tweak = std::get_if<host::host_command::StreamTweak>(&*got);
  ASSERT_NE(tweak, nullptr);
  EXPECT_EQ(tweak->first, 20000u);
  EXPECT_EQ(tweak->second, 60u);
  EXPECT_EQ(tweak->third, 15u);

  { auto gone = std::move(session); }  // the streaming host stopped
  EXPECT_FALSE(send_three_value_request(commands, 1, 2, 3));
}

// Presence is judged without reading the text. A broken slot counts as not filled, even though a
// text had been stored.
TEST(RunningHost, slot_text_presence) {
  HostSlotText text;
  EXPECT_FALSE(is_host_slot_filled(text));
  ASSERT_TRUE(text.replace(std::string("sesión")));
  EXPECT_TRUE(is_host_slot_filled(text));
  break_slot(text);
  EXPECT_FALSE(is_host_slot_filled(text));
}

TEST(HostStatus, copy_or_nothing) {
  HostStatusText text;
  EXPECT_EQ(host_status_text(text), std::nullopt);
  ASSERT_TRUE(text.replace(std::string("{\"state\":\"on\"}")));
  EXPECT_EQ(host_status_text(text), "{\"state\":\"on\"}");
  break_slot(text);
  EXPECT_EQ(host_status_text(text), std::nullopt);
}

// An IPv4 address wrapped in IPv6 form is unwrapped before it is stored, because the two forms do
// not compare equal. Real IPv6 addresses such as ::1 are kept as given.
TEST(StreamingClient, mapped_ipv4_is_stored_as_ipv4) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::1", "::1"},
      {"192.168.1.5", "192.168.1.5"},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    set_streaming_client_addr(ip(c.given));
    ASSERT_TRUE(streaming_client_addr());
    EXPECT_EQ(*streaming_client_addr(), ip(c.stored));
  }
  set_streaming_client_addr(std::nullopt);
  EXPECT_EQ(streaming_client_addr(), std::nullopt);
}

TEST(SeenAddressesTable, ipv4_and_ipv6_keys_are_distinct) {
  // The lock is held to the end of the test, so no other thread can see the entry made here before
  // it is cleared.
  auto table = seen_addresses().lock();
  ASSERT_FALSE(table.poisoned());
  table->entries[ip("192.168.1.20")] = SeenRecord{std::chrono::seconds(1), std::chrono::seconds(2)};
  const SeenRecord* found = lookup_seen_address(*table, ip("192.168.1.20"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->last, std::chrono::seconds(2));
  // The lookup does not unwrap mapped addresses: a caller holding the ::ffff: form must convert it
  // first or it finds nothing.
  EXPECT_EQ(lookup_seen_address(*table, ip("::ffff:192.168.1.20")), nullptr);
  EXPECT_EQ(lookup_seen_address(*table, ip("192.168.1.21")), nullptr);
  // The table is process-wide, so the entry must not remain for later tests.
  table->entries.clear();
}

TEST(PadKinds, first_matching_row_and_only_known_kinds) {
  PadKindTable table;
  EXPECT_EQ(table.lookup(1, 2), -1);
  // The rows cover a repeated pair, where the first row's 6 beats the later 1, and kinds on both
  // sides of what is accepted: 5 and 6 are returned, while 4, 7 and 0 read as -1, like a pair that
  // is not listed.
  table.replace({{0x054c, 0x0ce6, 6}, {0x054c, 0x0ce6, 1}, {0x045e, 0x028e, 4}, {1, 1, 5}, {1, 2, 7}, {1, 3, 0}});
  EXPECT_EQ(table.lookup(0x054c, 0x0ce6), 6) << "the first row wins";
  EXPECT_EQ(table.lookup(0x045e, 0x028e), -1) << "kind 4";
  EXPECT_EQ(table.lookup(1, 1), 5);
  EXPECT_EQ(table.lookup(1, 2), -1);
  EXPECT_EQ(table.lookup(1, 3), -1);
  EXPECT_EQ(table.lookup(0x028e, 0x045e), -1) << "ids swapped";
  break_slot(table.slot());
  EXPECT_EQ(table.lookup(0x054c, 0x0ce6), -1);
}

// Runs the same check on four slots, each with its own empty value: the choice none, no address, a
// pad record with present false, and a null hook.
TEST(BrokenSlots, readers_get_the_empty_value_and_writers_are_dropped) {
  {
    ChosenDeviceSlot slot;
    slot.store(DeviceChoice::device("10.0.0.2:7575"));
    EXPECT_EQ(slot.current(), DeviceChoice::device("10.0.0.2:7575"));
    break_slot(slot.slot());
    EXPECT_EQ(slot.current(), DeviceChoice::none());
  }
  {
    StreamingClientSlot slot;
    slot.set(ip("10.0.0.2"));
    break_slot(slot.slot());
    slot.set(ip("10.0.0.3"));
    EXPECT_EQ(slot.current(), std::nullopt);
    // The second address was dropped, not stored out of sight: the value inside is still the first
    // one.
    EXPECT_EQ(*slot.slot().lock(), ip("10.0.0.2"));
  }
  {
    AttachedPadSlot slot;
    EXPECT_EQ(slot.current(), AttachedPadIds{});
    slot.set(0x054c, 0x09cc);
    EXPECT_EQ(slot.current(), (AttachedPadIds{true, 0x054c, 0x09cc}));
    break_slot(slot.slot());
    slot.set(1, 2);
    EXPECT_FALSE(slot.current().present);
  }
  {
    GameInputCheckSlot slot;
    EXPECT_EQ(slot.current(), nullptr);
    slot.set(std::make_shared<const GameInputCheckSlot::Hook>([] { return true; }));
    // The inner dereference reaches the function held by the shared pointer, and the last
    // parentheses call it. A reader must test for null first, since an unset or broken slot gives
    // a null pointer.
    EXPECT_TRUE((*slot.current())());
    break_slot(slot.slot());
    EXPECT_EQ(slot.current(), nullptr);
  }
}

TEST(HookSlots, process_wide_hooks_are_replaced_whole) {
  int shown = 0;
  window_hook_slot().set(std::make_shared<const WindowHookSlot::Hook>([&] { ++shown; }));
  // Setting replaces the earlier hook and does not chain to it, so one call adds 10 and not 11.
  window_hook_slot().set(std::make_shared<const WindowHookSlot::Hook>([&] { shown += 10; }));
  (*window_hook_slot().current())();
  EXPECT_EQ(shown, 10);
  // The hook refers to the local counter, so it has to leave the process-wide slot before this
  // test returns.
  window_hook_slot().set(nullptr);
  EXPECT_EQ(window_hook_slot().current(), nullptr);

  gamepad_test_hook_slot().set(std::make_shared<const GamepadTestHookSlot::Hook>(
      [](std::string_view motor, std::string_view) -> std::optional<std::string> {
        if (motor == "left") return std::nullopt;
        return "sin mando";
      }));
  const auto hook = gamepad_test_hook_slot().current();
  EXPECT_EQ((*hook)("left", "pulse"), std::nullopt);
  EXPECT_EQ((*hook)("right", "pulse"), "sin mando");
  gamepad_test_hook_slot().set(nullptr);
}

TEST(Helpers, hex_lower) {
  // One byte below 16 and one with letters: each byte gives two digits, so 0x00 keeps its leading
  // zero, and the letters come out in lower case.
  const std::uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(hex_lower(bytes), "00ab");
  EXPECT_EQ(hex_lower({}), "");
}

// Points LOCALAPPDATA at a temporary folder, so that loading and saving the settings never touches
// the user's own config.ini. GoogleTest builds a new fixture for each test, so each starts with no
// file.
class SaveServerChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before it is overwritten, because TearDown has to put it back. An empty optional
    // records that the variable was not set, and TearDown then removes it again.
    saved_ = platform::env_var_exact("LOCALAPPDATA");
    ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(dir_.path())));
  }
  void TearDown() override {
    (void)platform::set_env_var("LOCALAPPDATA", saved_ ? std::optional<std::string_view>(*saved_) : std::nullopt);
    // The address slot is process-wide and would otherwise carry this test's address into the next
    // one.
    set_server_address("");
  }
  std::filesystem::path file() const { return dir_.path() / "Quorblend" / "config.ini"; }

  qbtest::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(SaveServerChoice, saves_only_the_current_address) {
  set_server_address("10.0.0.7:7575");
  save_server_choice("10.0.0.8:7575");
  EXPECT_FALSE(std::filesystem::exists(file())) << "overtaken by another change";
  save_server_choice("   ");
  EXPECT_FALSE(std::filesystem::exists(file()));

  save_server_choice(" 10.0.0.7:7575 ");
  const UserConfig saved = load_user_config();
  EXPECT_EQ(saved.server, "10.0.0.7:7575");
  // The new address goes in front of the default one that the list starts with.
  EXPECT_EQ(saved.servers, (std::vector<std::string>{"10.0.0.7:7575", std::string(kDefaultServer)}));

  // Already the server: the file is left alone.
  ASSERT_TRUE(platform::replace_file(file(), format_user_config(saved) + "# mano\n"));
  // The extra line added above acts as a marker: writing the file whole from a record would drop
  // it, so finding it still at the end shows that nothing was written.
  save_server_choice("10.0.0.7:7575");
  EXPECT_TRUE(platform::read_file(file()).value().ends_with("# mano\n"));
}

TEST_F(SaveServerChoice, a_known_address_is_not_listed_twice) {
  UserConfig c;
  c.server = "a:1";
  c.servers = {"a:1", "10.0.0.9:7575"};
  ASSERT_TRUE(write_user_config(c));
  set_server_address("10.0.0.9:7575");
  save_server_choice("10.0.0.9:7575");
  const UserConfig saved = load_user_config();
  EXPECT_EQ(saved.server, "10.0.0.9:7575");
  // Only server changes. An address already in the list keeps its place and is not moved to the
  // front.
  EXPECT_EQ(saved.servers, (std::vector<std::string>{"a:1", "10.0.0.9:7575"}));
}

}  // namespace
}  // namespace quorblend::zq
