/*
 * Checks the host's shared record as a whole: how it is built from the four JSON stores of a
 * folder, and how the free functions that take it change and read its locked slots. Tests that
 * need a record build their own over a fresh temporary folder, so no store files carry over
 * between them. Work usually goes in through one function and is read back through another or
 * straight from the locked field. Some tests also poison a slot's lock, to fix what callers get
 * when that state can no longer be read.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/state/host_shared.hpp"
#include "test_host.hpp"
#include "platform/log.hpp"

namespace quorblend::host {

// The session runtime's audio record, as far as these tests need it: it counts its releases.
struct SessionAudio {
  // The counter is borrowed, so it must outlive each handle to this record, including the one the
  // host keeps.
  explicit SessionAudio(int* released) : released_(released) {}
  // Runs when the last shared handle goes, so the count shows the moment the host lets go of its
  // copy.
  ~SessionAudio() { ++*released_; }
  int* released_;
};

namespace {

using qbtest::fixture;

TEST(HostSharedNew, an_empty_folder_gives_the_stated_defaults) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir / "host");
  HostShared& s = *host.shared;
  EXPECT_TRUE(s.paired_clients.lock()->by_unique_id.empty());
  {
    auto catalog = s.app_catalog.lock();
    EXPECT_EQ(catalog->desktop.title, "Escritorio");
    EXPECT_EQ(catalog->desktop.id, 1u);
    EXPECT_FALSE(catalog->big_picture);
    EXPECT_TRUE(catalog->apps.empty());
    // The desktop entry already holds id 1, so 2 is the first number free for a stored app.
    EXPECT_EQ(catalog->next_id, 2u);
    EXPECT_EQ(visible_apps(*catalog).size(), 1u);
  }
  EXPECT_EQ(*s.parental.store.lock(), Store{});
  EXPECT_EQ(s.parental.path, dir / "host" / "parental.json");
  {
    auto commands = s.pc_commands.lock();
    EXPECT_EQ(commands->commands, default_pc_commands());
    EXPECT_EQ(commands->path, dir / "host" / "commands.json");
  }
  // The generation is reached through a pointer and read atomically, so unlike its neighbours it
  // needs no lock.
  EXPECT_EQ(s.launch_generation->load(), 0u);
  EXPECT_EQ(s.running_app.lock()->state, RunningAppState::Empty);
  EXPECT_EQ(current_stream_snapshot(s), StreamStatus{});
  EXPECT_FALSE(pending_pairing(s));
  EXPECT_TRUE(s.current_public_address.lock()->empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "host"));  // building writes nothing
}

TEST(HostSharedNew, loads_the_four_stores_of_a_fixture_folder) {
  qbtest::TempDir dir;
  for (const char* name : {"paired.json", "apps.json", "parental.json", "commands.json"}) {
    qbtest::write_all(dir / name, fixture(name));
  }
  // Big Picture is switched on here because its entry exists only when the configuration asks for
  // it; the defaults test above sees none.
  auto host = qbtest::make_test_host(dir.path(), [](HostConfig& c) { c.steam_big_picture = true; });
  HostShared& s = *host.shared;
  EXPECT_EQ(s.paired_clients.lock()->by_unique_id.size(), 2u);
  {
    auto catalog = s.app_catalog.lock();
    EXPECT_EQ(catalog->apps.size(), 2u);
    // One past the app with id 40 that the lookup test finds in this same fixture, so a new app
    // cannot reuse a stored id.
    EXPECT_EQ(catalog->next_id, 41u);
    ASSERT_TRUE(catalog->big_picture);
    // The desktop, Big Picture and the two stored apps: 1 + 1 + 2 = 4.
    EXPECT_EQ(visible_apps(*catalog).size(), 4u);
  }
  EXPECT_EQ(s.parental.store.lock()->profiles.size(), 2u);
  EXPECT_EQ(s.pc_commands.lock()->commands.size(), 3u);
  for (const char* name : {"paired.json", "apps.json", "parental.json", "commands.json"}) {
    EXPECT_EQ(qbtest::read_all(dir / name), fixture(name)) << name;  // loading leaves the files alone
  }
}

TEST(HostSharedNew, bad_store_files_are_set_aside_with_a_log_line) {
  qbtest::TempDir dir;
  for (const char* name : {"paired.json", "apps.json", "parental.json", "commands.json"}) {
    // An unclosed brace makes the text invalid JSON, so all four loaders have to take their
    // failure path.
    qbtest::write_all(dir / name, "{ roto");
  }
  auto host = qbtest::make_test_host(dir.path());
  for (const char* name : {"paired.json", "apps.json", "parental.json", "commands.json"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    // The unreadable bytes are kept under the old name plus a suffix, as in apps.json.bad, so the
    // user's data can still be recovered.
    EXPECT_EQ(qbtest::read_all(dir / (std::string(name) + ".bad")), "{ roto") << name;
  }
  EXPECT_EQ(host.shared->pc_commands.lock()->commands, default_pc_commands());
  const auto lines = platform::log_tail().lines();
  int set_aside = 0;
  for (const auto& line : lines) {
    // Both fragments must be in the same line: the failure and the name the file was moved to. One
    // such line per store gives the 4 expected below.
    if (line.find("host de streaming: no se pudo usar ") != std::string::npos && line.find(".bad") != std::string::npos) {
      ++set_aside;
    }
  }
  EXPECT_EQ(set_aside, 4);
}

TEST(HostSharedRecord, events_wait_for_the_host_start_to_attach_the_sender) {
  qbtest::TempDir dir;
  auto [pin_tx, pin_rx] = make_channel<PinRequest>();
  auto [cmd_tx, cmd_rx] = make_channel<HostCommand>();
  // Built directly instead of through the test host, so that the test holds the other end of both
  // channels and can watch them close.
  auto shared = host_shared_new(HostIdentity{}, qbtest::config_in(dir.path()), pin_tx, cmd_tx);
  EXPECT_FALSE(shared->host_events.lock()->has_value());
  post_host_event(*shared, host_event::Note{"antes"});  // dropped: nobody listens yet

  auto [event_tx, event_rx] = make_channel<HostEvent>();
  // The sender sits in an optional that starts out empty; filling it under the lock is what turns
  // posting on.
  shared->host_events.lock()->emplace(std::move(event_tx));
  post_host_event(*shared, host_event::Note{"despu\u00E9s"});
  const auto got = event_rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(host_event_log_line(*got), "host de streaming: despu\u00E9s");
  // Exactly one event was queued, so the note posted before the sender was attached was not kept
  // for later delivery.
  EXPECT_FALSE(event_rx.try_receive());

  { auto loop_ended = std::move(event_rx); }
  post_host_event(*shared, host_event::Note{"tarde"});  // dropped: the loop ended

  // Releasing the record releases its senders: with no other sender left, the receivers see the end.
  pin_tx = Sender<PinRequest>();
  // Assignment swaps the old state into the by-value parameter, whose destructor then lowers the
  // sender count; this gives up the test's own sender.
  cmd_tx = Sender<HostCommand>();
  // The record still holds its own copy of the sender, so the count is not yet zero.
  EXPECT_FALSE(pin_rx.closed());
  shared.reset();
  EXPECT_TRUE(pin_rx.closed());
  EXPECT_TRUE(cmd_rx.closed());
}

TEST(HostSharedRecord, text_form_shows_only_the_configuration) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  host.shared->current_public_address.lock()->assign("203.0.113.9");
  const std::string text = debug_text(*host.shared);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("HostShared { config: HostConfig { hostname: \"Prueba\"", 0), 0u);
  EXPECT_TRUE(text.ends_with(" }, .. }"));
  // The address was set just above, so its absence shows that runtime state is left out of the
  // text and not merely empty.
  EXPECT_EQ(text.find("203.0.113.9"), std::string::npos);
  const std::string pretty = debug_text(*host.shared, true);
  EXPECT_EQ(pretty.rfind("HostShared {\n    config: HostConfig {\n        hostname: \"Prueba\",\n", 0), 0u);
  EXPECT_TRUE(pretty.ends_with("\n    },\n    ..\n}"));
}

TEST(HostEvents, log_lines_show_the_path_never_the_query) {
  const SocketAddress home{boost::asio::ip::make_address("192.168.1.30"), 51000};
  const SocketAddress away{boost::asio::ip::make_address("81.2.3.4"), 4000};
  struct Case {
    HostEvent event;
    std::string line;
  };
  // Each row pairs an event with its full line. A private address is tagged "casa", a public one
  // "de fuera", and a missing one prints "?". The launch row carries key parameters in its query
  // and the line stops at /launch; the rejected certificate's second value is left out as well.
  const Case cases[] = {
      {host_event::Request{"/serverinfo", "u1", home, 10, 200, false, false, false},
       "host de streaming: HTTP /serverinfo \u2192 200 [192.168.1.30:51000 \u00B7 casa]"},
      {host_event::Request{"/launch?rikey=00112233&rikeyid=7", std::nullopt, away, 0, 200, true, true, true},
       "host de streaming: HTTPS /launch \u2192 200 [81.2.3.4:4000 \u00B7 de fuera]"},
      {host_event::Request{"/pair", std::nullopt, std::nullopt, 0, 401, true, true, false},
       "host de streaming: HTTPS /pair \u2192 401 (certificado no emparejado) [?]"},
      {host_event::TlsFailed{"tls handshake eof", away},
       "host de streaming: saludo TLS fallido con [81.2.3.4:4000 \u00B7 de fuera]: tls handshake eof"},
      {host_event::Reinstalled{"M\u00F3vil", "192.168.1.30", "old-id"},
       "host de streaming: \u00ABM\u00F3vil\u00BB (192.168.1.30) vuelve con un certificado nuevo y, con el permiso "
       "del due\u00F1o, sustituye a old-id"},
      {host_event::CertRejected{"0011223344556677", {"AAAAAAAAAAAAAAAA"}},
       "host de streaming: certificado de cliente rechazado (0011223344556677)"},
      {host_event::Note{"sesi\u00F3n parental"}, "host de streaming: sesi\u00F3n parental"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_event_log_line(c.event), c.line);
}

TEST(PendingPairing, one_device_waits_at_a_time) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  HostShared& s = *host.shared;
  // The returned receiver is the waiter's end of a channel; the answer arrives there as a single
  // byte.
  auto first = begin_pending_pairing(s, "u1", "Tele", "123456", "192.168.1.4", 100);
  ASSERT_TRUE(first);
  // Refused although the id is different, because there is one slot and not one per device; the
  // check below shows the first request is unchanged.
  EXPECT_FALSE(begin_pending_pairing(s, "u2", "Otro", "999999", "x", 101));
  EXPECT_EQ(pending_pairing(s), (PendingPairingInfo{"u1", "Tele", "123456", "192.168.1.4", 100, ""}));

  EXPECT_FALSE(answer_pending_pairing(s, "u2", kPairingLetIn));  // not the waiting one
  EXPECT_TRUE(pending_pairing(s));
  EXPECT_TRUE(answer_pending_pairing(s, "u1", kPairingRefuse));
  // The answer is queued before the answering call returns, so a read that does not wait already
  // finds it.
  EXPECT_EQ(first->try_receive(), kPairingRefuse);
  EXPECT_FALSE(pending_pairing(s));
  EXPECT_FALSE(answer_pending_pairing(s, "u1", kPairingLetIn));  // nothing waits any more
}

// A plain unpair request names a uniqueid only: every record under it gets one notice, asked again
// it keeps that one, the notices stop at their bound, and a record gone takes its notice with it.
TEST(UnpairAsks, one_notice_per_record_within_a_bound) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  HostShared& s = *host.shared;
  {
    auto clients = s.paired_clients.lock();
    const auto named = [](std::string name) {
      PairedClient c;
      c.device_name = std::move(name);
      return c;
    };
    clients->by_unique_id["AAAA"] = named("roth");
    clients->by_unique_id["AAAA#1"] = named("sofá");
    // Shares its first letters with AAAA but is a different id. Only the exact id or the id
    // followed by "#" and a suffix may match, so this record must get no notice.
    clients->by_unique_id["AAAAB"] = named("otro");
    for (int i = 0; i < 10; ++i) clients->by_unique_id["dev" + std::to_string(i)] = named("d");
  }
  note_unpair_ask(s, "AAAA", "192.168.1.4");
  // No record has this id, so no notice is made for it.
  note_unpair_ask(s, "nadie", "192.168.1.4");
  // The repeat replaces the address in both existing notices, which is why .5 and not .4 is
  // expected, and adds none.
  note_unpair_ask(s, "AAAA", "192.168.1.5");
  EXPECT_EQ(current_unpair_asks(s),
            (std::vector<UnpairAsk>{{"AAAA", "roth", "192.168.1.5"}, {"AAAA#1", "sofá", "192.168.1.5"}}));
  // Ten more asks on top of the two notices would make 12, which is enough to run into the bound.
  for (int i = 0; i < 10; ++i) note_unpair_ask(s, "dev" + std::to_string(i), "x");
  EXPECT_EQ(current_unpair_asks(s).size(), kMaxUnpairAsks);
  EXPECT_TRUE(drop_unpair_ask(s, "AAAA"));
  EXPECT_FALSE(drop_unpair_ask(s, "AAAA"));
  // Only the client record is erased here; its notice disappears because the next listing no
  // longer finds the record.
  s.paired_clients.lock()->by_unique_id.erase("AAAA#1");
  const auto left = current_unpair_asks(s);
  EXPECT_EQ(left.size(), kMaxUnpairAsks - 2);
  // Notices keep their order of arrival, so with both AAAA entries gone the oldest one left is
  // dev0.
  EXPECT_EQ(left.front().key, "dev0");
}

TEST(PendingPairing, a_request_whose_waiter_left_blocks_until_answered_or_ended) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  HostShared& s = *host.shared;
  { auto gave_up = begin_pending_pairing(s, "u1", "Tele", "1", "a", 1); }
  // The first receiver was destroyed at the end of its block, yet the request still fills the
  // slot; the waiter leaving does not free it.
  EXPECT_FALSE(begin_pending_pairing(s, "u2", "Otro", "2", "b", 2));
  EXPECT_FALSE(answer_pending_pairing(s, "u1", kPairingLetIn));  // emptied, but nobody got the byte
  EXPECT_FALSE(pending_pairing(s));

  auto waiting = begin_pending_pairing(s, "u3", "Tercero", "3", "c", 3);
  ASSERT_TRUE(waiting);
  // Ending names the request it means, so a late call for another device cannot remove the one now
  // waiting.
  end_pending_pairing(s, "u4");
  EXPECT_TRUE(pending_pairing(s));
  end_pending_pairing(s, "u3");
  EXPECT_FALSE(pending_pairing(s));
  EXPECT_EQ(waiting->try_receive(), std::nullopt);
  EXPECT_TRUE(waiting->closed());  // closed without an answer

  // A poisoned slot counts as taken for a new request and as empty for a reader, so neither call
  // throws.
  qbtest::poison(s.pending_pairing_slot);
  EXPECT_FALSE(begin_pending_pairing(s, "u5", "n", "5", "e", 5));
  EXPECT_FALSE(pending_pairing(s));
}

TEST(RunningApp, moves_between_its_three_states) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  HostShared& s = *host.shared;
  // Advancing with no app leaves the state Empty; only a running app moves on to Closing.
  advance_running_app_state(s);
  EXPECT_EQ(s.running_app.lock()->state, RunningAppState::Empty);

  LaunchRequest first;
  first.uniqueid = "u1";
  first.app = make_desktop_entry("Escritorio");
  first.rikey[0] = 0xAB;
  set_running_app(s, first);
  advance_running_app_state(s);
  {
    auto app = s.running_app.lock();
    EXPECT_EQ(app->state, RunningAppState::Closing);
    ASSERT_TRUE(app->request);
    // The request stays available while the app is closing; it is clearing that removes it.
    EXPECT_EQ(clone_running_app(*app->request), first);
  }
  LaunchRequest second = first;
  second.uniqueid = "u2";
  // A new launch may replace an app that is still closing: the state goes straight back to Running
  // with the new request.
  set_running_app(s, second);
  EXPECT_EQ(s.running_app.lock()->state, RunningAppState::Running);
  EXPECT_EQ(s.running_app.lock()->request->uniqueid, "u2");
  clear_running_app(s);
  EXPECT_EQ(s.running_app.lock()->state, RunningAppState::Empty);
  EXPECT_FALSE(s.running_app.lock()->request);
}

TEST(StreamStatus, the_snapshot_and_the_session_audio) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  HostShared& s = *host.shared;
  int released = 0;
  // The temporary handle is handed over, so the host's slot holds the last reference and alone
  // decides when the record is destroyed.
  set_session_audio(s, std::make_shared<SessionAudio>(&released), 6);
  EXPECT_EQ(current_stream_snapshot(s).audio_channels, 6u);
  EXPECT_TRUE(*s.session_audio.lock());
  set_session_audio(s, nullptr, 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(current_stream_snapshot(s).audio_channels, 0u);

  s.stream_snapshot.lock()->client = "0011223344556677";
  s.stream_snapshot.lock()->active = true;
  EXPECT_EQ(current_stream_snapshot(s).client, "0011223344556677");
  qbtest::poison(s.session_audio);
  set_session_audio(s, std::make_shared<SessionAudio>(&released), 2);
  EXPECT_EQ(released, 2);  // a poisoned slot releases the handle it was given
  // The channel count is kept in the snapshot under a separate lock, so it is updated even when
  // the audio slot is unusable.
  EXPECT_EQ(current_stream_snapshot(s).audio_channels, 2u);
  qbtest::poison(s.stream_snapshot);
  // The client and active flag set earlier are not returned: a poisoned snapshot reads as the
  // default status.
  EXPECT_EQ(current_stream_snapshot(s), StreamStatus{});
}

TEST(FindAppById, looks_up_visible_apps_and_refreshes_the_library_for_its_ids) {
  qbtest::TempDir dir;
  qbtest::write_all(dir / "apps.json", fixture("apps.json"));
  auto host = qbtest::make_test_host(dir.path(), [](HostConfig& c) { c.steam_big_picture = true; });
  HostShared& s = *host.shared;
  EXPECT_EQ(find_app_by_id(s, 1)->title, "Escritorio");
  EXPECT_EQ(find_app_by_id(s, 1000001)->title, "Steam Big Picture");
  EXPECT_EQ(find_app_by_id(s, 40)->title, "Navegador \u00F1");
  EXPECT_FALSE(find_app_by_id(s, 3));

  // The scan time is set only once the library has been refreshed, so it tells whether a lookup
  // triggered a scan.
  const auto scanned = [&] { return s.app_catalog.lock()->last_library_scan.has_value(); };
  // The nearest ids on either side of the library range, which runs from 1100000000 to 1399999999;
  // neither may cost a scan.
  for (const std::uint32_t outside : {1099999999u, 1400000000u}) {
    EXPECT_FALSE(find_app_by_id(s, outside));
    EXPECT_FALSE(scanned()) << outside;
  }
  EXPECT_FALSE(find_app_by_id(s, 1399999999));
  EXPECT_TRUE(scanned());
  // Forgetting the scan time lets the check at the lower end of the range prove a new scan, not
  // the earlier one.
  s.app_catalog.lock()->last_library_scan.reset();
  EXPECT_FALSE(find_app_by_id(s, 1100000000));
  EXPECT_TRUE(scanned());

  qbtest::poison(s.app_catalog);
  EXPECT_FALSE(find_app_by_id(s, 1));
}

TEST(VisibleApps, hides_switched_off_hidden_and_covered_library_games) {
  AppCatalog catalog;
  catalog.desktop = make_desktop_entry("Escritorio");
  const auto game = [](std::uint32_t id, std::string title, std::string target, LauncherKind launcher) {
    AppEntry e;
    e.id = id;
    e.title = std::move(title);
    e.target = std::move(target);
    e.library_origin = LibraryGame{};
    e.library_origin->launcher = launcher;
    return e;
  };
  catalog.library_games = {game(1100000001, "Portal", "steam://rungameid/1", LauncherKind::Steam),
                           game(1100000002, "Oculto", "steam://rungameid/2", LauncherKind::Steam),
                           game(1200000003, "\u00C9pico", "com.epic://3", LauncherKind::Epic),
                           game(1300000004, "Cubierto", "C:\\gog\\game.exe", LauncherKind::Gog),
                           game(1300000005, "\u00C1rbol", "C:\\gog\\arbol.exe", LauncherKind::Gog)};
  catalog.library.hidden = {1100000002};
  catalog.library.epic = false;
  AppEntry stored;
  stored.id = 2;
  stored.title = "Propia";
  // The leading spaces are deliberate: targets are compared without them, so this stored app
  // covers the library game with the same path.
  stored.target = "  C:\\gog\\game.exe";
  AppEntry other;
  other.id = 3;
  other.title = "\u00E1rbol";  // differs only in a non-ASCII letter's case: not the same title
  catalog.apps = {stored, other};
  std::vector<std::uint32_t> visible;
  for (const AppEntry* e : visible_apps(catalog)) visible.push_back(e->id);
  // The order is desktop, library games, then stored apps. 1100000002 is hidden, 1200000003
  // belongs to the switched-off Epic library and 1300000004 is covered by stored app 2, which
  // leaves these five.
  EXPECT_EQ(visible, (std::vector<std::uint32_t>{1, 1100000001, 1300000005, 2, 3}));
  const auto candidates = collect_library_candidates(catalog);
  // Candidates still include hidden and covered games, marked as such, but drop a switched-off
  // launcher: 5 games less the Epic one. Cubierto therefore moves up to index 2.
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_TRUE(candidates[1].hidden);
  EXPECT_TRUE(candidates[2].covered);
}

}  // namespace
}  // namespace quorblend::host
