/*
 * Checks the queue of records waiting for the phone and the byte layout of the text records put in
 * it. The queue tests work on local PhoneOutbox objects and cover its bound, its behaviour once
 * broken and concurrent pushes. The last test goes through the process-wide queue instead, from
 * queued text to popped record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "zq/core/log.hpp"
#include "zq/bus/phone_outbox.hpp"

namespace quorblend::zq {
namespace {

// Compares each line of the log tail from its fifteenth character on, past the stamp. The size
// check comes first because substr throws when its start lies beyond the end. The log is shared by
// the process, so callers compare counts taken before and after.
std::size_t full_queue_lines() {
  const auto tail = log_tail().lines();
  return static_cast<std::size_t>(std::count_if(tail.begin(), tail.end(), [](const std::string& line) {
    return line.size() > 14 && std::string_view(line).substr(14) == kPhoneOutboxFullLog;
  }));
}

TEST(PhoneOutboxQueue, keeps_the_sixteen_newest_and_says_so_once) {
  log_message("prueba: antes de llenar la cola");  // so the full-queue line is not folded into an older run
  const std::size_t before = full_queue_lines();
  PhoneOutbox outbox;
  // Seventeen pushes are one more than fits: the last one drops record 1 and logs the single line,
  // so the pops below run from 2 to 17.
  for (std::uint8_t i = 1; i <= 17; ++i) outbox.push({i});
  EXPECT_EQ(full_queue_lines(), before + 1);
  for (std::uint8_t i = 2; i <= 17; ++i) {
    const auto record = outbox.pop();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, platform::Bytes{i});
  }
  EXPECT_EQ(outbox.pop(), std::nullopt);
}

TEST(PhoneOutboxQueue, clear_and_broken_queue) {
  PhoneOutbox outbox;
  outbox.push({1});
  outbox.push({2});
  outbox.clear();
  EXPECT_EQ(outbox.pop(), std::nullopt);
  outbox.push({3});
  // An exception leaving the callback breaks the queue and still reaches the caller. From here
  // push drops its record, pop gives nothing and clear does nothing, so the one entry left at the
  // end is record 3.
  EXPECT_THROW(outbox.slot().with([](std::deque<platform::Bytes>&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  outbox.push({4});
  EXPECT_EQ(outbox.pop(), std::nullopt);
  outbox.clear();
  EXPECT_EQ(outbox.slot().lock()->size(), 1u) << "a broken queue is left as it is";
}

TEST(PhoneOutboxQueue, many_pushers_never_exceed_the_bound) {
  PhoneOutbox outbox;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&outbox, t] {
      for (int i = 0; i < 200; ++i) outbox.push({static_cast<std::uint8_t>(t)});
    });
  }
  // Joining first means no push can run during the count. The 8 x 200 = 1600 pushes overfill the
  // queue, so it must drain to exactly its bound.
  for (auto& t : threads) t.join();
  std::size_t n = 0;
  while (outbox.pop()) ++n;
  EXPECT_EQ(n, kPhoneOutboxRecords);
}

// The text starts at byte 39, with its length at 37-38, low byte first. The value at byte 29
// counts what follows byte 32: 39 - 33 = 6 for an empty text, 43 - 33 = 10 for "hola".
TEST(TextRecord, layout) {
  const auto empty = make_text_record("");
  ASSERT_EQ(empty.size(), 39u);
  platform::Bytes expected(39, 0);
  expected[0] = 0x48;
  expected[29] = 6;
  EXPECT_EQ(empty, expected);

  const auto hola = make_text_record("hola");
  ASSERT_EQ(hola.size(), 43u);
  EXPECT_EQ(hola[29], 10);
  EXPECT_EQ(hola[37], 4);
  EXPECT_EQ(std::string(hola.begin() + 39, hola.end()), "hola");

  std::string long_text(600, 'x');
  long_text[511] = 'y';
  long_text[512] = 'z';
  const auto cut = make_text_record(long_text);
  ASSERT_EQ(cut.size(), 551u);
  // 518 is 512 + 6, stored as 6 and then 2, so this text exercises the high bytes of both lengths.
  EXPECT_EQ(cut[29] | (cut[30] << 8), 518);
  EXPECT_EQ(cut[37] | (cut[38] << 8), 512);
  EXPECT_EQ(cut.back(), 'y');
  EXPECT_TRUE(std::all_of(cut.begin() + 1, cut.begin() + 29, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(cut.begin() + 33, cut.begin() + 37, [](std::uint8_t b) { return b == 0; }));

  // A character that would straddle the 512-byte limit is left out whole, never cut in half.
  std::string accented(511, 'x');
  // The literal is split because a hex escape takes in every hex digit after it, and "ab" would
  // become part of \xB1. Only the first byte of the two-byte character fits, so the text ends at
  // 511 bytes and the "ab" behind it goes too.
  accented += "\xC3\xB1" "ab";  // n with tilde at bytes 511-512
  const auto boundary = make_text_record(accented);
  EXPECT_EQ(boundary[37] | (boundary[38] << 8), 511);
  EXPECT_EQ(boundary.back(), 'x');
}

TEST(TextRecord, queued_for_the_phone) {
  // The queue is process-wide, so records left by earlier code would otherwise be popped first.
  clear_phone_outbox();
  queue_text_for_phone("copiado");
  EXPECT_EQ(pop_phone_outbox(), make_text_record("copiado"));
  EXPECT_EQ(pop_phone_outbox(), std::nullopt);
}

}  // namespace
}  // namespace quorblend::zq
