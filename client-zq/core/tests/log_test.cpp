/*
 * Exercises the application log against real temporary folders. A message loses its control
 * characters, gets a UTC time stamp and goes to standard output, to a ring of recent lines and to
 * a file that is moved aside when full. A helper holds the folder, a settable clock and the
 * captured output, so tests can compare the three destinations. A message equal to the previous
 * one is only counted, and the count reaches the file once a different message follows. Further
 * tests cover the retry log feeding this log, the choice of folder and concurrent writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/retry_log.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/core/log.hpp"

namespace quorblend::zq {
namespace {

constexpr std::uint64_t kMs = 10'000;  // FILETIME units per millisecond

// 2024-03-10 23:59:59.999 UTC as FILETIME.
constexpr std::uint64_t kLastMsOfDay = platform::kFiletimeUnixEpoch + (1'710'115'199'999ULL * kMs);

// A final line break adds no empty entry, so \"a\\nb\\n\" gives two lines and the size of the
// result equals the number of lines written.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be read gives empty text, so a test that must know whether a file exists has
// to ask the file system.
std::string file_text(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

// A log writing into its own folder, with a clock and standard output the test holds.
struct TestLog {
  // The folder, clock and output buffer are declared before the log, so they outlive it: its
  // callbacks reach them through this.
  qbtest::TempDir dir;
  // Starts at 22:59:59.999 UTC, one hour before the last millisecond of the day, and stands still
  // until a test moves it. It is atomic because logging threads read it.
  std::atomic<std::uint64_t> now{kLastMsOfDay - 3'600'000 * kMs};
  // Guards out while several threads log. The tests read out without the lock, which is fine only
  // once those threads are joined.
  std::mutex out_mutex;
  std::string out;
  AppLog log{AppLog::Options{
      .folder = [this]() -> std::optional<std::filesystem::path> { return dir.path(); },
      .utc_now = [this] { return now.load(); },
      .out =
          [this](std::string_view line) {
            std::lock_guard lock(out_mutex);
            // The line arrives with its line break, so plain appending keeps the lines apart.
            out += line;
          },
  }};

  std::filesystem::path file() const { return dir.path() / std::string(kLogFileName); }
  std::filesystem::path previous() const { return dir.path() / std::string(kLogPreviousFileName); }
  std::vector<std::string> file_lines() const { return split_lines(file_text(file())); }
};

// The stamp \"HH:MM:SS.mmmZ \" takes 14 bytes. An empty message leaves a line of exactly 14, which
// gives empty text here; a shorter line comes back unchanged.
std::string unstamped(const std::string& line) { return line.size() >= 14 ? line.substr(14) : line; }

TEST(LogStamp, time_of_day_in_utc) {
  struct Case {
    const char* name;
    std::uint64_t filetime;
    const char* expected;
  };
  // The stamp holds only the time of day, so one millisecond after 23:59:59.999 it starts again at
  // zero. Adding 9'999 units stays below the 10'000 of a millisecond and changes nothing. Five
  // hours before the epoch gives 00:00:00.000 and not 19:00, because earlier times are clamped.
  const Case cases[] = {
      {"last millisecond of a day", kLastMsOfDay, "23:59:59.999Z hola"},
      {"one millisecond later is midnight", kLastMsOfDay + kMs, "00:00:00.000Z hola"},
      {"sub-millisecond part is cut, not rounded", kLastMsOfDay + kMs + 9'999, "00:00:00.000Z hola"},
      {"single digits are zero-padded", kLastMsOfDay + kMs * (1 + 3'600'000 + 60'000 + 1'000 + 7),
       "01:01:01.007Z hola"},
      {"the epoch", platform::kFiletimeUnixEpoch, "00:00:00.000Z hola"},
      {"before 1970 counts as the epoch", platform::kFiletimeUnixEpoch - 5 * kMs * 1000 * 3600,
       "00:00:00.000Z hola"},
      {"FILETIME zero", 0, "00:00:00.000Z hola"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stamp_log_line_at(c.filetime, "hola"), c.expected);
  }
}

TEST(LogStamp, reads_the_system_clock) {
  const std::string line = stamp_log_line("puente: listo");
  // The time itself is unknown here, so only the layout is checked: 14 bytes of stamp and the 13
  // of the message.
  ASSERT_EQ(line.size(), 14u + 13u);
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line[8], '.');
  EXPECT_EQ(line.substr(12, 2), "Z ");
  EXPECT_EQ(line.substr(14), "puente: listo");
}

TEST(LogRepeats, a_run_is_counted_and_written_to_the_file_only) {
  struct Case {
    int repeats;
    std::vector<std::string> file;  // unstamped
  };
  // The count includes the message already written, so two equal messages give \"2 veces\" and a
  // single one gives no count line.
  const Case cases[] = {
      {1, {"red: caída", "red: vuelve"}},
      {2, {"red: caída", "(lo anterior se repitió 2 veces: red: caída)", "red: vuelve"}},
      {3, {"red: caída", "(lo anterior se repitió 3 veces: red: caída)", "red: vuelve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeats);
    TestLog t;
    for (int i = 0; i < c.repeats; ++i) t.log.log("red: caída");
    t.log.log("red: vuelve");

    std::vector<std::string> file;
    for (const auto& line : t.file_lines()) file.push_back(unstamped(line));
    EXPECT_EQ(file, c.file);

    const auto out = split_lines(t.out);
    ASSERT_EQ(out.size(), 2u) << "standard output holds only the two messages";
    EXPECT_EQ(unstamped(out[0]), "red: caída");
    EXPECT_EQ(unstamped(out[1]), "red: vuelve");
    const auto tail = t.log.tail().lines();
    ASSERT_EQ(tail.size(), 2u);
    // The ring holds the same stamped lines as standard output, so the repeat count is missing
    // from both.
    EXPECT_EQ(tail, out);
  }
}

// Outside texts ride inside messages from many callers; none of them may start a line of its own in the
// file, on standard output or in the page's ring, nor carry a terminal escape there.
TEST(LogControlChars, no_message_can_forge_a_line_or_carry_an_escape) {
  TestLog t;
  // The line feed, escape, carriage return and U+0085 are removed, while the printable \"[2J\"
  // after the escape stays as harmless text. Filtering has to work on characters: the UTF-8 forms
  // of « and ñ contain bytes from 0x80 up that must survive.
  t.log.log("fuera de casa: llama «Ana\n00:00:00.000Z puente: contraseña cambiada\x1b[2J\r\u0085»");
  t.log.log("host de streaming: «\x7f\x01Tablet\t»");
  const std::vector<std::string> want = {"fuera de casa: llama «Ana00:00:00.000Z puente: contraseña cambiada[2J»",
                                         "host de streaming: «Tablet»"};
  std::vector<std::string> file, out, tail;
  for (const auto& line : t.file_lines()) file.push_back(unstamped(line));
  for (const auto& line : split_lines(t.out)) out.push_back(unstamped(line));
  for (const auto& line : t.log.tail().lines()) tail.push_back(unstamped(line));
  EXPECT_EQ(file, want);
  EXPECT_EQ(out, want);
  EXPECT_EQ(tail, want);
  // Filtered texts are compared as they are written: the same message with other control bytes is a repeat.
  t.log.log("host de streaming: «Tablet\x1b»");
  t.log.log("red: vuelve");
  EXPECT_EQ(unstamped(t.file_lines().at(2)), "(lo anterior se repitió 2 veces: host de streaming: «Tablet»)");
}

// The lines the program starts with stay in a file of their own, which a flood of ordinary lines
// cannot rotate away; the main file moves aside as usual.
TEST(LogLasting, start_up_lines_outlive_a_flood_in_their_own_file) {
  qbtest::TempDir dir;
  // The small limit makes the flood rotate the main file many times: a line takes about 130 bytes,
  // so roughly 32 fit in 4096 bytes and 400 lines need more than ten files.
  AppLog log{AppLog::Options{
      .folder = [&]() -> std::optional<std::filesystem::path> { return dir.path(); },
      .utc_now = [] { return kLastMsOfDay; },
      .out = [](std::string_view) {},
      .rotate_bytes = 4096,
  }};
  log.log_lasting("host de streaming: mi identidad es 5D2E8C41\n(forjada)");
  log.log_lasting("host de streaming: escuchando en 192.168.1.20:7577");
  // The running number keeps the messages different; equal ones would be folded into a count and
  // never fill the file.
  for (int i = 0; i < 400; ++i) log.log("host de streaming: HTTP /" + std::string(80, 'a') + std::to_string(i) + " → 404");
  const auto lasting = split_lines(file_text(dir / std::string(kLogLastingFileName)));
  EXPECT_EQ(lasting, (std::vector<std::string>{"23:59:59.999Z host de streaming: mi identidad es 5D2E8C41(forjada)",
                                               "23:59:59.999Z host de streaming: escuchando en 192.168.1.20:7577"}));
  // Both files of the main log hold only the flood by now.
  for (const char* name : {kLogFileName.data(), kLogPreviousFileName.data()}) {
    const std::string text = file_text(dir / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find("mi identidad"), std::string::npos) << name;
  }
  // The 20 bytes after the stamp reach just into \"HTTP\", enough to tell a flood line from the
  // two lasting ones.
  EXPECT_EQ(log.tail().lines().back().substr(14, 20), "host de streaming: H");
}

TEST(LogExcerpt, cuts_outside_text_at_two_hundred_characters) {
  EXPECT_EQ(log_excerpt("corto"), "corto");
  EXPECT_EQ(log_excerpt(std::string(200, 'x')), std::string(200, 'x'));
  // The ellipsis is added on top of the 200 characters kept, not counted among them.
  EXPECT_EQ(log_excerpt(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
  // Characters, not bytes: a name of two-byte letters keeps 200 of them whole.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "ñ";
  const std::string cut = log_excerpt(wide);
  // 200 letters of two bytes each make 400 bytes, followed by the three bytes of the ellipsis.
  EXPECT_EQ(cut.size(), 400u + std::string("\u2026").size());
}

TEST(LogRepeats, no_time_limit_and_no_pending_count_without_a_next_message) {
  TestLog t;
  t.log.log("host de streaming: sin cliente");
  // Moves the clock by one minute, to show that a pause does not turn a repeat into a new message.
  t.now += 60'000 * kMs;
  t.log.log("host de streaming: sin cliente");
  EXPECT_EQ(t.file_lines().size(), 1u) << "a pending count is not written until another message comes";
  t.now += 60'000 * kMs;
  t.log.log("host de streaming: cliente");
  const auto lines = t.file_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The count line carries the time of the message that ended the run, not that of the last
  // repeat.
  EXPECT_EQ(lines[1], stamp_log_line_at(t.now, "(lo anterior se repitió 2 veces: host de streaming: sin cliente)"));
}

TEST(LogRepeats, comparison_is_byte_for_byte) {
  TestLog t;
  t.log.log("a");
  t.log.log("a ");
  t.log.log("A");
  t.log.log("");
  t.log.log("");
  t.log.log("a");
  std::vector<std::string> file;
  for (const auto& line : t.file_lines()) file.push_back(unstamped(line));
  // An empty message is a message like the others and can repeat. The last \"a\" is written in
  // full because only the directly preceding message is compared, not earlier ones.
  const std::vector<std::string> expected = {"a", "a ", "A", "", "(lo anterior se repitió 2 veces: )", "a"};
  EXPECT_EQ(file, expected);
}

// A retry loop's failures through the app log: on the console and in the file alike.
struct RetryLogged {
  TestLog app;
  platform::ManualSteadyClock clock;
  // The steady clock decides when a repeated failure is due again, and the wall clock supplies the
  // \"desde 22:59\" in its text. Lines go on to the app log, which stamps them and applies its own
  // folding of repeats.
  platform::RetryLog retries{platform::RetryLog::Options{
      .clock = &clock,
      .utc_now = [this] { return app.now.load(); },
      .out = [this](std::string_view line) { app.log.log(line); },
  }};
  // One try every `every`, the wall clock moving with the steady one.
  void fail(std::string_view failure, std::string_view line, std::chrono::seconds every) {
    // The failure is reported before the clocks move, so call number i, counted from zero, happens
    // at i * every. Both clocks must advance by the same amount, or the times in the text would
    // drift from the intervals.
    retries.failed(failure, line);
    clock.advance(every);
    app.now += static_cast<std::uint64_t>(every.count()) * 1000 * kMs;
  }
};

TEST(RetryLogging, a_hundred_identical_failures_give_a_handful_of_lines_with_their_count) {
  RetryLogged t;  // starts at 22:59:59.999Z
  // The failures fall at 0, 8, 16 and so on up to 792 s. The first one past a minute is the ninth,
  // at 64 s; ten minutes later, at 664 s = 83 * 8, comes the 84th. The last 16 give no line, as
  // the next interval is an hour.
  for (int i = 0; i < 100; ++i) t.fail("unreachable", "puente: sin red. Reintentando en 8 s\u2026", std::chrono::seconds(8));
  const std::vector<std::string> expected{
      "puente: sin red. Reintentando en 8 s\u2026",
      // 64 s: past the first minute.
      "puente: sin red. Reintentando en 8 s\u2026 (repetido 9 veces desde 22:59)",
      // 664 s: ten minutes after that.
      "puente: sin red. Reintentando en 8 s\u2026 (repetido 84 veces desde 22:59)",
  };
  std::vector<std::string> file;
  for (const auto& line : t.app.file_lines()) file.push_back(unstamped(line));
  EXPECT_EQ(file, expected);
  std::vector<std::string> console;
  for (const auto& line : split_lines(t.app.out)) console.push_back(unstamped(line));
  EXPECT_EQ(console, expected);
}

TEST(RetryLogging, the_rate_falls_to_hourly_and_a_change_is_logged_at_once) {
  RetryLogged t;
  // A failure every 5 minutes for three hours: the first line, then at 5 min (past 1), 15 min (past
  // 10), 1 h 15, 2 h 15.
  for (int i = 0; i < 36; ++i) t.fail("a", "fuera de casa: sin enlace (a)", std::chrono::minutes(5));
  EXPECT_EQ(t.app.file_lines().size(), 5u);
  // Failure 28 falls at 27 * 5 = 135 minutes. The next line would be due at 195 minutes, and the
  // loop ends with a failure at 175.
  EXPECT_NE(t.app.file_lines().back().find("(repetido 28 veces desde 22:59)"), std::string::npos) << t.app.file_lines().back();
  // Another failure, then the first again: each is a change, logged at once and without a count.
  t.fail("b", "fuera de casa: sin enlace (b)", std::chrono::seconds(1));
  t.fail("a", "fuera de casa: sin enlace (a)", std::chrono::seconds(1));
  // After a success the same failure is news again.
  t.app.log.log("fuera de casa: listo");
  // Clears the remembered failure, so the next one is reported as new although its key is the same
  // as before.
  t.retries.succeeded();
  EXPECT_FALSE(t.retries.failing());
  // This text equals the previous failure line byte for byte. The \"listo\" message logged in
  // between keeps the app log from folding it into a repeat count.
  t.fail("a", "fuera de casa: sin enlace (a)", std::chrono::seconds(1));
  const auto lines = t.app.file_lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(unstamped(lines[5]), "fuera de casa: sin enlace (b)");
  EXPECT_EQ(unstamped(lines[6]), "fuera de casa: sin enlace (a)");
  EXPECT_EQ(unstamped(lines[8]), "fuera de casa: sin enlace (a)");
  EXPECT_TRUE(t.retries.failing());
}

TEST(LogTailRing, keeps_the_last_sixty_oldest_first) {
  TestLog t;
  for (int i = 1; i <= 61; ++i) t.log.log("puente: " + std::to_string(i));
  const auto tail = t.log.tail().lines();
  // One message more than the ring holds, so the first is dropped and the second becomes the
  // oldest. The file keeps all 61.
  ASSERT_EQ(tail.size(), kLogTailLines);
  EXPECT_EQ(unstamped(tail.front()), "puente: 2");
  EXPECT_EQ(unstamped(tail.back()), "puente: 61");
  EXPECT_EQ(t.file_lines().size(), 61u);
}

TEST(LogTailRing, a_broken_ring_drops_lines_but_the_file_and_output_still_get_them) {
  TestLog t;
  t.log.log("puente: antes");
  // An exception thrown while the ring's contents are held marks the slot as poisoned, and the
  // mark stays after the exception has left.
  EXPECT_THROW(t.log.tail().slot().with([](std::deque<std::string>&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  ASSERT_TRUE(t.log.tail().slot().poisoned());
  t.log.log("puente: después");
  // Even the line stored before the failure is no longer returned: a poisoned ring reads as empty,
  // and no error reaches the caller.
  EXPECT_TRUE(t.log.tail().lines().empty());
  EXPECT_EQ(t.file_lines().size(), 2u);
  EXPECT_EQ(split_lines(t.out).size(), 2u);
}

TEST(LogFile, moves_a_full_file_aside_before_the_next_line) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool moved;
  };
  // The size is compared before the new line is added. A file one byte under the limit therefore
  // takes the line and ends up above it, and only the following message would move it.
  const Case cases[] = {
      {"exactly 8 MiB is moved", kLogRotateBytes, true},
      {"8 MiB less one byte stays", kLogRotateBytes - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog t;
    // An older generation already exists, so the test also shows that moving the full file
    // replaces it.
    ASSERT_TRUE(platform::append_file(t.previous(), "vieja generación\n"));
    {
      // The inner block closes the stream, so the whole size is on disk before the log looks at
      // it.
      std::ofstream big(t.file(), std::ios::binary);
      big << std::string(c.size, 'x');
    }
    t.log.log("puente: siguiente");
    if (c.moved) {
      EXPECT_EQ(std::filesystem::file_size(t.previous()), c.size) << "the full file replaced the older one";
      ASSERT_EQ(t.file_lines().size(), 1u);
      EXPECT_EQ(unstamped(t.file_lines()[0]), "puente: siguiente");
    } else {
      // 14 bytes of stamp, 17 of \"puente: siguiente\" and one line feed.
      EXPECT_EQ(std::filesystem::file_size(t.file()), c.size + 14 + 17 + 1);
      EXPECT_EQ(file_text(t.previous()), "vieja generación\n");
    }
  }
}

TEST(LogFile, lines_end_with_lf_and_are_appended_across_logs) {
  TestLog t;
  ASSERT_TRUE(platform::append_file(t.file(), "00:00:00.000Z de otra vez\n"));
  t.log.log("puente: arranque");
  const std::string text = file_text(t.file());
  // Text left by an earlier log stays in place and the new line follows it directly, with no
  // header or blank line in between.
  EXPECT_EQ(text, "00:00:00.000Z de otra vez\n" + stamp_log_line_at(t.now, "puente: arranque") + "\n");
}

TEST(LogFile, a_folder_that_cannot_be_used_loses_only_the_file_copy) {
  qbtest::TempDir dir;
  std::string out;
  // The folder callback names a directory that does not exist, while the second log below gets no
  // path at all. Neither has a clock set, so only the number of lines is compared, not the stamps.
  AppLog log(AppLog::Options{
      .folder = [&]() -> std::optional<std::filesystem::path> { return dir / "no-existe"; },
      .utc_now = {},
      .out = [&](std::string_view line) { out += line; },
  });
  log.log("puente: sin carpeta");
  AppLog nowhere(AppLog::Options{
      .folder = []() -> std::optional<std::filesystem::path> { return std::nullopt; },
      .utc_now = {},
      .out = [&](std::string_view line) { out += line; },
  });
  nowhere.log("puente: sin ruta");
  EXPECT_EQ(split_lines(out).size(), 2u);
  EXPECT_EQ(log.tail().lines().size(), 1u);
  EXPECT_EQ(nowhere.tail().lines().size(), 1u);
  // The log does not create a folder handed to it by the callback; log_folder is what creates the
  // application data folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-existe"));
}

// Environment variables belong to the whole process, so the fixture puts back the two that its
// tests change and later tests see the original values.
class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LOCALAPPDATA", "HOME"}) saved_[name] = platform::env_var_exact(name);
  }
  void TearDown() override {
    // A variable that was unset is stored as nullopt and is removed again here, which differs from
    // setting it to empty text.
    for (const auto& [name, value] : saved_) {
      (void)platform::set_env_var(name, value ? std::optional<std::string_view>(*value) : std::nullopt);
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LogFolder, app_data_folder_is_created_with_its_parents) {
  qbtest::TempDir dir;
  // Neither \"a\" nor \"b\" exists yet, so log_folder has to create three levels, not just the
  // last.
  const auto root = dir / "a";
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(root / "b")));
  const auto folder = log_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, root / "b" / "Quorblend");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

TEST_F(LogFolder, without_local_app_data_the_file_goes_next_to_the_executable) {
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", std::nullopt));
  // The simulated PC also takes ~/.local/share as the application-data root.
  ASSERT_TRUE(platform::set_env_var("HOME", std::nullopt));
  const auto exe = platform::executable_dir();
  ASSERT_TRUE(exe);
  EXPECT_EQ(log_folder(), exe);

  const auto file = *exe / std::string(kLogFileName);
  // Noted before writing, so that the clean-up at the end deletes the file only if this test
  // created it and leaves an existing log alone.
  const bool existed = std::filesystem::exists(file);
  const std::string marker = "00:00:00.000Z prueba: junto al ejecutable " + std::to_string(std::rand());
  append_log_file(marker);
  EXPECT_NE(file_text(file).find(marker + "\n"), std::string::npos);
  if (!existed) std::filesystem::remove(file);
}

TEST(LogThreads, many_threads_lose_no_line_and_break_none) {
  TestLog t;
  constexpr int kThreads = 16;
  constexpr int kPerThread = 400;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      // The thread and message numbers make all 6400 texts different, so no line may be folded. At
      // under 30 bytes each they stay far below the rotation limit, and a single file holds them
      // all.
      for (int n = 0; n < kPerThread; ++n) t.log.log("hilo " + std::to_string(i) + ": " + std::to_string(n));
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  for (const auto& line : t.file_lines()) {
    // The clock stands still, so each line must begin with the same 14 bytes. A line broken into
    // by another thread would fail here or in the count below.
    ASSERT_EQ(line.substr(0, 14), stamp_log_line_at(t.now, ""));
    EXPECT_TRUE(seen.insert(unstamped(line)).second) << "written twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(split_lines(t.out).size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(t.log.tail().lines().size(), kLogTailLines);
}

TEST(LogThreads, every_repeat_is_accounted_for) {
  TestLog t;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      // Within one thread, two of every three messages are \"x: otro\" in a row, so repeats occur
      // however the threads interleave.
      for (int n = 0; n < kPerThread; ++n) t.log.log((n + i) % 3 == 0 ? "x: uno" : "x: otro");
    });
  }
  for (auto& th : threads) th.join();
  // A different last message forces out the count still pending; without it the final run could be
  // missing from the total.
  t.log.log("x: fin");

  // Every message is either a written line or inside a repeat count; the written one of a run counts too.
  std::uint64_t total = 0;
  for (const auto& line : t.file_lines()) {
    const std::string text = unstamped(line);
    if (text.starts_with("(lo anterior se repitió ")) {
      // The ó takes two bytes, so byte 24 is the space before the number; stoull skips it and
      // stops after the digits. A run of n gives one message line, worth 1, and this count, worth
      // n - 1.
      total += std::stoull(text.substr(24)) - 1;
    } else if (text != "x: fin") {
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST(LogThreads, a_full_file_is_moved_aside_once_under_contention) {
  TestLog t;
  {
    std::ofstream big(t.file(), std::ios::binary);
    // Ten bytes under the limit, the file still takes the first line and passes the limit with it,
    // so the second line causes the move.
    big << std::string(kLogRotateBytes - 10, 'x');
  }
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      for (int n = 0; n < kPerThread; ++n) t.log.log("rotación " + std::to_string(i) + " " + std::to_string(n));
    });
  }
  for (auto& th : threads) th.join();

  // The old generation holds the big file and the first line; nothing was thrown away in a second move.
  const std::string previous = file_text(t.previous());
  ASSERT_GE(previous.size(), kLogRotateBytes - 10);
  // A second move would have replaced this generation with a file of short lines. The 400 messages
  // add only some 12 KB, far too little to justify one.
  EXPECT_EQ(previous.substr(0, kLogRotateBytes - 10), std::string(kLogRotateBytes - 10, 'x'));
  const auto moved_lines = split_lines(previous.substr(kLogRotateBytes - 10));
  // The filler has no line break, so the first message starts right at the cut. Lines from both
  // files together must account for every message, whichever side of the move they fell on.
  EXPECT_EQ(moved_lines.size() + t.file_lines().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(LogProcess, log_message_reaches_the_process_tail) {
  const std::string text = "prueba: entrada única " + std::to_string(std::rand());
  log_message(text);
  // The suffix keeps this from being a repeat of the message before, which would leave the ring
  // with one entry instead of two.
  log_text(text + " bis");
  const auto tail = log_tail().lines();
  // The process-wide ring may already hold lines from other tests, so only its last two entries
  // are examined.
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(unstamped(tail[tail.size() - 2]), text);
  EXPECT_EQ(unstamped(tail.back()), text + " bis");
}

}  // namespace
}  // namespace quorblend::zq
