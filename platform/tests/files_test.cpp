#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::platform {
namespace {

TEST(Files, replace_then_read_back) {
  qbtest::TempDir dir;
  const auto target = dir / "paired.json";
  ASSERT_TRUE(replace_file(target, std::string_view("{}")));
  EXPECT_EQ(read_file(target).value(), "{}");
  ASSERT_TRUE(replace_file(target, std::string_view("{\n  \"a\": 1\n}")));
  EXPECT_EQ(read_file(target).value(), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(sibling_temp(target))) << "the temporary file is gone after the move";
}

TEST(Files, named_temp_sits_beside_the_target) {
  qbtest::TempDir dir;
  const auto target = dir / "link.bin";
  const auto temp = dir / "link.tmp";
  const std::uint8_t bytes[] = {0, 1, 2, 0xFF};
  ASSERT_TRUE(replace_file(target, bytes, temp));
  EXPECT_EQ(read_file(target).value(), std::string("\0\1\2\xFF", 4));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Files, missing_file_is_told_apart_from_an_unreadable_one) {
  qbtest::TempDir dir;
  auto missing = read_file(dir / "nada.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  auto folder = read_file(dir.path());  // a folder cannot be read as a file
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().kind, ErrorKind::NotFound);
}

TEST(Files, write_into_missing_folder_fails_and_leaves_nothing) {
  qbtest::TempDir dir;
  auto r = replace_file(dir / "no" / "config.ini", std::string_view("x=1"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(Files, reader_never_sees_a_half_written_file) {
  qbtest::TempDir dir;
  const auto target = dir / "store.json";
  // Two large, different contents: a torn write would show a mix or a short file.
  const std::string a(256 * 1024, 'a');
  const std::string b(384 * 1024, 'b');
  ASSERT_TRUE(replace_file(target, std::string_view(a)));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = read_file(target);
      if (!got) continue;  // Windows may refuse the open for the instant of the move
      ++reads;
      if (*got != a && *got != b) ++torn;
      // A reader that opened the file again at once would keep it open nearly all the time: Windows
      // refuses a move over an open file, and the writer's second of retries could all fall on a read.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto wrote = replace_file(target, std::string_view(i % 2 == 0 ? b : a));
    ASSERT_TRUE(wrote) << to_text(wrote.error());
  }
  // Keep the reader going until it has seen the file a few times, however the threads were scheduled.
  EXPECT_TRUE(qbtest::wait_until([&] { return reads.load() >= 20; }));
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(Files, move_replacing_sets_a_file_aside) {
  qbtest::TempDir dir;
  ASSERT_TRUE(replace_file(dir / "apps.json", std::string_view("broken")));
  ASSERT_TRUE(replace_file(dir / "apps.json.bad", std::string_view("older")));
  ASSERT_TRUE(move_replacing(dir / "apps.json", dir / "apps.json.bad"));
  EXPECT_EQ(read_file(dir / "apps.json.bad").value(), "broken");
  EXPECT_FALSE(std::filesystem::exists(dir / "apps.json"));
}

TEST(Files, append_creates_then_adds_at_the_end) {
  qbtest::TempDir dir;
  const auto target = dir / "quorblend-puente.log";
  ASSERT_TRUE(append_file(target, "uno\n"));
  ASSERT_TRUE(append_file(target, "dos\n"));
  EXPECT_EQ(read_file(target).value(), "uno\ndos\n");
  // The file is closed between appends, so it can be moved aside at any time.
  ASSERT_TRUE(move_replacing(target, dir / "quorblend-puente.log.1"));
  ASSERT_TRUE(append_file(target, "tres\n"));
  EXPECT_EQ(read_file(target).value(), "tres\n");
  EXPECT_FALSE(append_file(dir / "no-existe" / "x.log", "x\n"));
}

}  // namespace
}  // namespace quorblend::platform
