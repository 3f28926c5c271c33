// Endpoint listing, the default switch, the audio-default record and the virtual cable search on the
// simulated PC's endpoint table.
#include <gtest/gtest.h>

#include <fstream>

#include "qbtest/temp_dir.hpp"
#include "stream_audio/cable.hpp"
#include "stream_audio/endpoints.hpp"
#include "stream_audio/sim/audio_pc.hpp"

namespace quorblend::audio {
namespace {

// The reference is to the simulated PC that the functions under test consult, so whatever a test
// puts in its table is what they see. It is reset before and after each test, so endpoints,
// defaults and failure switches do not carry over.
struct EndpointsFixture : ::testing::Test {
  sim::SimAudioPc& pc = sim::sim_audio_pc();
  void SetUp() override {
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
  void TearDown() override { SetUp(); }
  void add(std::string id, std::string name, Direction d, std::uint32_t channels = 2) {
    // The tests hold this lock only while they change the table, and release it before calling the
    // functions under test.
    std::lock_guard lock(pc.mutex);
    sim::SimEndpoint e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.direction = d;
    e.channels = channels;
    pc.endpoints.push_back(std::move(e));
  }
};

TEST_F(EndpointsFixture, lists_in_order_with_fallback_names_channels_and_the_default) {
  add("{a}", "Altavoces", Direction::Render, 8);
  add("{b}", "Auriculares", Direction::Render);
  add("{c}", "Micrófono", Direction::Capture, 1);
  {
    std::lock_guard lock(pc.mutex);
    // Indices follow the order of the add calls. {b} loses its readable name and is listed under
    // its id, while {a} loses its mix format and is listed with 0 channels although it was added
    // with 8.
    pc.endpoints[1].name_unreadable = true;
    pc.endpoints[0].mix_format_fails = true;
    pc.defaults[Direction::Render] = "{b}";
  }
  const auto list = list_audio_endpoints(Direction::Render);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<AudioEndpoint>{{"{a}", "Altavoces", 0, false}, {"{b}", "{b}", 2, true}}));
  // The UI list carries the same facts, but its default flag comes before the channel count.
  EXPECT_EQ(list_render_devices_for_ui(),
            (std::vector<RenderDevice>{{"{a}", "Altavoces", false, 0}, {"{b}", "{b}", true, 2}}));
  EXPECT_EQ(query_endpoint_channel_count(""), 2u);
  // A count of 0 covers both an endpoint whose format cannot be read and an id that is not in the
  // table, so callers cannot tell the two apart.
  EXPECT_EQ(query_endpoint_channel_count("{a}"), 0u);
  EXPECT_EQ(query_endpoint_channel_count("{zz}"), 0u);
  {
    std::lock_guard lock(pc.mutex);
    pc.defaults.clear();
    // The failure switch is per direction: the render list must keep working while the capture
    // list reports an error.
    pc.listing_fails[Direction::Capture] = true;
  }
  const auto again = list_audio_endpoints(Direction::Render);
  ASSERT_TRUE(again);
  for (const auto& e : *again) EXPECT_FALSE(e.is_default);
  EXPECT_FALSE(list_audio_endpoints(Direction::Capture));
  EXPECT_TRUE(list_render_devices_for_ui().size() == 2);
}

TEST_F(EndpointsFixture, default_switch_through_the_policy_object_and_its_absence) {
  add("{a}", "Altavoces", Direction::Render);
  add("{b}", "Steam Streaming Speakers", Direction::Render);
  ASSERT_TRUE(set_default_audio_endpoint("{b}"));
  EXPECT_TRUE(list_audio_endpoints(Direction::Render)->at(1).is_default);
  // An unknown id must come back as a system error with its HRESULT in the text, distinct from the
  // code given below when the policy object is gone.
  const auto missing = set_default_audio_endpoint("{none}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_text(missing.error()), "audio.error.system (0x80070490)");
  {
    std::lock_guard lock(pc.mutex);
    pc.policy_config_present = false;
  }
  const auto absent = set_default_audio_endpoint("{a}");
  ASSERT_FALSE(absent);
  EXPECT_EQ(to_text(absent.error()), "audio.error.system (0x80040154)");
  EXPECT_TRUE(list_audio_endpoints(Direction::Render)->at(1).is_default);  // nothing switched
  // The device format depends on the same policy object, so this fails although {b} exists.
  EXPECT_FALSE(set_endpoint_device_format("{b}", 6, 16));
}

TEST(AudioDefaultRecord, reads_the_two_keys_and_refuses_the_rest) {
  qbtest::TempDir dir;
  struct Case {
    std::string text;
    std::optional<AudioDefaultRecord> want;
  };
  // Keys are case-sensitive and both are required, and a later empty sink spoils a record that was
  // already complete. A byte that is not valid UTF-8 refuses the record too. The no-break space
  // literal is split before the A because a hex escape would otherwise take that letter as another
  // digit.
  const Case cases[] = {
      {"sink=A\nprev=B\n", AudioDefaultRecord{"A", "B"}},
      {"sink=A\nprev=B", AudioDefaultRecord{"A", "B"}},
      {"sink= A\r\nprev=B\n", AudioDefaultRecord{"A", "B"}},
      {"sink=\xC2\xA0" "A\xE2\x80\x83\nprev=B", AudioDefaultRecord{"A", "B"}},  // Unicode blanks
      {"Sink=A\nprev=B\n", std::nullopt},
      {"sink=A\nprev=B\nsink=\n", std::nullopt},
      {"sink=A\n", std::nullopt},
      {"sink=A\nprev=\xFF\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir / "audio-default.txt";
    // Binary mode keeps the line endings as written. The temporary stream closes at the end of the
    // statement, so the text is on disk before it is read, and each case replaces the previous
    // one.
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(read_audio_default_record(path), c.want) << c.text;
  }
  EXPECT_EQ(read_audio_default_record(dir / "missing.txt"), std::nullopt);
}

TEST(VirtualCableNames, keyword_test_and_pairing_table) {
  EXPECT_TRUE(is_cable_name("VB-AUDIO Point"));
  EXPECT_TRUE(is_cable_name("CABLE In 16ch"));
  EXPECT_TRUE(is_cable_name("Voicemeeter Input"));
  EXPECT_FALSE(is_cable_name("Altavoces"));
  EXPECT_FALSE(is_cable_name("V\xC3\x8DRTUAL"));  // a non-ASCII letter is not folded
  struct Case {
    std::string_view render, capture;
    bool pair;
  };
  // Equal names pair only if they are cable names, and pairing is case-sensitive. Otherwise Input
  // on the render side must become Output on the capture side with the rest identical, so a
  // different suffix or the longer word Inputs does not pair.
  const Case cases[] = {
      {"Virtual Speakers", "Virtual Speakers", true},
      {"CABLE Input (VB-Audio Virtual Cable)", "CABLE Output (VB-Audio Virtual Cable)", true},
      {"Voicemeeter Input (VB-Audio Voicemeeter VAIO)", "Voicemeeter Output (VB-Audio Voicemeeter VAIO)", true},
      {"virtual speakers", "Virtual Speakers", false},
      {"CABLE Input (VB-Audio Virtual Cable)", "CABLE Output (VB-Audio Cable B)", false},
      {"CABLE Inputs", "CABLE Outputs", false},
      {"Altavoces", "Altavoces", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cable_names_pair(c.render, c.capture), c.pair) << c.render;
}

TEST_F(EndpointsFixture, cable_search_takes_the_first_render_end_with_a_twin) {
  add("{r1}", "Virtual Sink A", Direction::Render);  // no twin: the search goes on
  add("{r2}", "CABLE Input (VB-Audio Virtual Cable)", Direction::Render);
  add("{c0}", "Micrófono", Direction::Capture);
  add("{c1}", "CABLE Output (VB-Audio Virtual Cable)", Direction::Capture);
  // This has the same name as {c1}; the earlier entry in the list must win.
  add("{c2}", "CABLE Output (VB-Audio Virtual Cable)", Direction::Capture);
  const auto cable = find_virtual_audio_cable();
  ASSERT_TRUE(cable);
  EXPECT_EQ(cable->render.id, "{r2}");
  EXPECT_EQ(cable->capture.id, "{c1}");
  {
    std::lock_guard lock(pc.mutex);
    // The matching pair is still in the table, but without a capture list there is nothing to
    // match against.
    pc.listing_fails[Direction::Capture] = true;
  }
  EXPECT_FALSE(find_virtual_audio_cable());
}

}  // namespace
}  // namespace quorblend::audio
