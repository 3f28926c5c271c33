// The reply writers of the parental and display routes: the "profile" element that joins the stored
// profile, the day's usage, the running session and the offered apps, and the "display" element.
#include <gtest/gtest.h>

#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/parental_session.hpp"
#include "stream_host/state/parental_time.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

// Fills only the date, which is what the day's usage is looked up by; the time of day keeps its
// initial value.
LocalNow day_at(int year, unsigned month, unsigned day) {
  LocalNow now;
  now.year = year;
  now.month = month;
  now.day = day;
  return now;
}

TEST(ParentalReport, profile_element_joins_store_usage_session_and_apps) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  {
    // The guard lives only inside this block, so the catalog is no longer locked when the profile
    // writer runs below.
    auto catalog = host.shared->app_catalog.lock();
    catalog->desktop.id = 1;
    catalog->desktop.title = "Escritorio";
    for (std::uint32_t id : {5u, 7u}) {
      AppEntry app;
      app.id = id;
      app.title = "App " + std::to_string(id);
      catalog->apps.push_back(app);
    }
  }
  ParentalControl& parental = host.shared->parental;
  const LocalNow today = day_at(2026, 3, 5);
  // The usage is stored under the same key and date the report asks for, so it returns as
  // usedTodayS="70".
  add_parental_usage(parental, "kid", "App 5", today, 70);
  // The limits name "kid", so only that profile's element gets playingS and app. The title holds
  // quotes, an ampersand and angle brackets to test attribute escaping.
  set_active_limits(parental, ActiveLimits{"kid", "App \"5\" & <co>", 42});

  Profile all;  // no app list: every offered app but the desktop
  all.session_min = 30;
  all.day_min = 60;
  // The mask 0x1F sets the five lowest bits, written as days 1-5. The limits are minutes of the
  // day: 960 / 60 = 16:00 and 1200 / 60 = 20:00.
  all.windows = {{0x1F, 960, 1200}};
  all.input = InputScope::PadTouch;
  EXPECT_EQ(write_parental_profiles(*host.shared, "kid", "Tablet & \"Co\"", all, today),
            "<profile uniqueid=\"kid\" name=\"Tablet &amp; &quot;Co&quot;\" sessionMin=\"30\" dayMin=\"60\" "
            "windows=\"1-5 16:00-20:00\" apps=\"5,7\" input=\"pad+touch\" usedTodayS=\"70\" playingS=\"42\" "
            "app=\"App &quot;5&quot; &amp; &lt;co&gt;\"/>");

  Profile listed;  // the desktop when listed; ids not offered never
  listed.name = "Peque";
  // App 1 is the desktop, which appears because it is listed; 99 is not in the catalog and drops
  // out, leaving "1,7".
  listed.apps = std::vector<std::uint32_t>{1, 7, 99};
  listed.input = InputScope::All;
  // The name argument is empty here, so the name stored in the profile is written.
  const std::string other = write_parental_profiles(*host.shared, "other", "", listed, today);
  EXPECT_NE(other.find(" name=\"Peque\""), std::string::npos);
  // The "/>" straight after usedTodayS shows that a key without a running session gets neither
  // playingS nor app.
  EXPECT_NE(other.find(" apps=\"1,7\" input=\"all\" usedTodayS=\"0\"/>"), std::string::npos) << other;

  Profile none;
  // A present but empty list allows nothing and gives apps="", unlike an absent list, which gave
  // "5,7" above.
  none.apps = std::vector<std::uint32_t>{};
  const std::string empty = write_parental_profiles(*host.shared, std::string(kNewClientTemplateKey), "", none, today);
  EXPECT_NE(empty.find("name=\"\""), std::string::npos);
  EXPECT_NE(empty.find("apps=\"\" input=\"pad\""), std::string::npos) << empty;
}

TEST(DisplayReply, display_element_escapes_the_name_and_marks_the_current_display) {
  DisplayEntry dell{"3f2a9c0d1e4b5a67", "\\\\.\\DISPLAY1", "Dell U2720Q", 2560, 1440, 60, true, false};
  DisplayEntry tv{"0b1c2d3e4f506172", "\\\\.\\DISPLAY2", "TV \"Sala\" & O'Neil", 1920, 1080, 60, false, false};
  // Without a current display the mark is 0. The apostrophe stays as it is, since the attributes
  // are in double quotes, and the device path is not written.
  EXPECT_EQ(write_display_element(std::nullopt, tv),
            "<display id=\"" + tv.id +
                "\" name=\"TV &quot;Sala&quot; &amp; O'Neil\" w=\"1920\" h=\"1080\" hz=\"60\" primary=\"0\" virtual=\"0\" "
                "current=\"0\"/>");
  // The current display is matched by its id.
  EXPECT_NE(write_display_element(dell.id, dell).find("current=\"1\""), std::string::npos);
}

}  // namespace
}  // namespace quorblend::host
