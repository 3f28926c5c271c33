#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qbtest/temp_dir.hpp"
#include "core/hex.hpp"
#include "stream_host/state/paired_clients.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

using qbtest::fixture;

TEST(PairedJson, round_trips_byte_for_byte) {
  for (const char* name : {"paired.json", "paired-empty.json"}) {
    const std::string text = fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    const auto clients = read_paired_clients(text);
    ASSERT_TRUE(clients) << name << ": " << clients.error();
    EXPECT_EQ(render_paired_clients(*clients), text) << name;
  }
  EXPECT_EQ(render_paired_clients(PairedClients{}), "{\n  \"by_unique_id\": {}\n}");
}

TEST(PairedJson, reads_fields_and_defaults) {
  const auto clients = read_paired_clients(fixture("paired.json"));
  ASSERT_TRUE(clients);
  const PairedClient& ana = clients->by_unique_id.at("0123ABCD");
  EXPECT_EQ(ana.device_name, "M\u00F3vil de Ana");
  EXPECT_TRUE(ana.trusted);
  EXPECT_FALSE(ana.permissions.keyboard);
  EXPECT_EQ(ana.permissions.touch, std::nullopt);
  EXPECT_EQ(clients->by_unique_id.at("9F00").last_seen_unix, 18446744073709551615ULL);

  const auto minimal = read_paired_clients(R"({"by_unique_id":{"u":{"device_name":"n","cert_der_hex":"AB"}}})");
  ASSERT_TRUE(minimal);
  const PairedClient& u = minimal->by_unique_id.at("u");
  EXPECT_FALSE(u.trusted);
  EXPECT_EQ(u.paired_unix, 0u);
  EXPECT_EQ(u.permissions, Permissions{});
  EXPECT_FALSE(u.permissions.commands);
}

TEST(PairedJson, accepts_the_wider_forms_it_never_writes) {
  // Records as arrays of their fields (missing tail values take defaults), members in any order,
  // unknown members skipped, and a uniqueid given twice keeping the later record.
  const auto read = read_paired_clients(
      " {\"x\": [1, {\"y\": 2}], \"by_unique_id\": {"
      "\"a\": [\"Uno\", \"01\", true, 5, 6, \"k\", [false, false, false, null, true]],"
      "\"b\": {\"cert_der_hex\": \"02\", \"device_name\": \"Dos\", \"extra\": null},"
      "\"b\": {\"device_name\": \"Dos bis\", \"cert_der_hex\": \"03\"}}}\r\n\t");
  ASSERT_TRUE(read) << read.error();
  const PairedClient& a = read->by_unique_id.at("a");
  EXPECT_EQ(a.device_key, "k");
  EXPECT_FALSE(a.permissions.gamepad);
  EXPECT_TRUE(a.permissions.clipboard);
  EXPECT_TRUE(a.permissions.launch);
  EXPECT_EQ(read->by_unique_id.at("b").device_name, "Dos bis");
  ASSERT_TRUE(read_paired_clients(R"([{"u": ["n", "AB"]}])"));
}

TEST(PairedJson, refuses_files_that_break_the_rules) {
  const char* cases[] = {
      "",
      "{",
      "{}",                                                                      // by_unique_id missing
      R"({"by_unique_id": {}} x)",                                               // text after the value
      R"({"by_unique_id": {}, "by_unique_id": {}})",                             // member given twice
      R"({"by_unique_id": {"u": {"device_name": "n"}}})",                        // no certificate
      R"({"by_unique_id": {"u": {"cert_der_hex": "AB"}}})",                      // no name
      R"({"by_unique_id": {"u": {"device_name": "n", "cert_der_hex": "AB", "trusted": 1}}})",
      R"({"by_unique_id": {"u": {"device_name": "n", "cert_der_hex": "AB", "paired_unix": -1}}})",
      R"({"by_unique_id": {"u": {"device_name": "n", "cert_der_hex": "AB", "paired_unix": 1.5}}})",
      R"({"by_unique_id": {"u": {"device_name": "n", "cert_der_hex": "AB", "paired_unix": 18446744073709551616}}})",
      R"({"by_unique_id": {"u": {"device_name": "n", "cert_der_hex": "AB", "device_name": "m"}}})",
      R"({"by_unique_id": {"u": {"device_name": "n", "cert_der_hex": "AB", "permissions": {"touch": 0}}}})",
      R"({"by_unique_id": {"u": {"device_name": null, "cert_der_hex": "AB"}}})",
      R"({"by_unique_id": {"u": ["n"]}})",                                       // required value missing
      R"({"by_unique_id": {"u": ["n", "AB", false, 0, 0, "", {}, "more"]}})",    // a value beyond the last field
      R"({"by_unique_id": []})",
      "\xEF\xBB\xBF{\"by_unique_id\": {}}",                                       // byte-order mark
      "{\"by_unique_id\": {\"u\": {\"device_name\": \"\xC3\", \"cert_der_hex\": \"AB\"}}}",  // not UTF-8
  };
  for (const char* text : cases) EXPECT_FALSE(read_paired_clients(text)) << text;
}

TEST(PairedStore, sets_an_unreadable_file_aside_and_starts_empty) {
  qbtest::TempDir dir;
  qbtest::write_all(dir / "paired.json", "{\"by_unique_id\": {\"u\": {\"device_name\": \"n\"}}}");
  qbtest::write_all(dir / "paired.json.bad", "older");
  StoreLoad load;
  EXPECT_TRUE(load_paired_clients(dir / "paired.json", load).by_unique_id.empty());
  EXPECT_EQ(load.outcome, StoreLoad::Outcome::SetAside);
  EXPECT_FALSE(std::filesystem::exists(dir / "paired.json"));
  EXPECT_EQ(qbtest::read_all(dir / "paired.json.bad"), "{\"by_unique_id\": {\"u\": {\"device_name\": \"n\"}}}");
  ASSERT_TRUE(load.log_line());
  EXPECT_NE(load.log_line()->find("paired.json.bad"), std::string::npos);

  StoreLoad missing;
  EXPECT_TRUE(load_paired_clients(dir / "none.json", missing).by_unique_id.empty());
  EXPECT_EQ(missing.outcome, StoreLoad::Outcome::Missing);
  EXPECT_FALSE(missing.log_line());
}

TEST(PairedStore, first_save_creates_the_folder_and_the_file_whole) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir / "host");
  {
    auto clients = host.shared->paired_clients.lock();
    upsert_paired_client(*clients, "u1", "Tele", platform::Bytes{0x30, 0x82}, "", 1000);
  }
  save_paired_clients(*host.shared);
  const auto written = read_paired_clients(qbtest::read_all(dir / "host" / "paired.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->by_unique_id.at("u1").cert_der_hex, "3082");
  EXPECT_FALSE(std::filesystem::exists(dir / "host" / "paired.json.tmp"));

  qbtest::poison(host.shared->paired_clients);
  host.shared->paired_clients.lock()->by_unique_id.clear();
  save_paired_clients(*host.shared);  // a poisoned store writes nothing
  EXPECT_TRUE(read_paired_clients(qbtest::read_all(dir / "host" / "paired.json"))->by_unique_id.contains("u1"));
}

TEST(PairedUpsert, renews_a_repairing_client_and_keeps_its_rights) {
  PairedClients clients;
  EXPECT_EQ(upsert_paired_client(clients, "u1", "Viejo", platform::Bytes{1}, "", 100), "u1");
  clients.by_unique_id.at("u1").trusted = true;
  clients.by_unique_id.at("u1").permissions.mouse = false;
  // The same certificate is the same device, whatever uniqueid it sends now.
  EXPECT_EQ(upsert_paired_client(clients, "u1-otro", "Nuevo", platform::Bytes{1}, "key", 200), "u1");
  ASSERT_EQ(clients.by_unique_id.size(), 1u);
  const PairedClient& c = clients.by_unique_id.at("u1");
  EXPECT_EQ(c.device_name, "Nuevo");
  EXPECT_EQ(c.cert_der_hex, "01");
  EXPECT_EQ(c.device_key, "key");
  EXPECT_TRUE(c.trusted);
  EXPECT_FALSE(c.permissions.mouse);
  EXPECT_EQ(c.paired_unix, 100u);
  EXPECT_EQ(c.last_seen_unix, 200u);

  clients.by_unique_id.at("u1").paired_unix = 0;
  upsert_paired_client(clients, "u1", "Nuevo", platform::Bytes{1}, "key", 300);
  EXPECT_EQ(clients.by_unique_id.at("u1").paired_unix, 300u);
}

// Clients of one make all send the same uniqueid: each certificate is a device of its own, and a
// record stored before (under the bare uniqueid) keeps its key.
TEST(PairedUpsert, another_certificate_with_the_same_uniqueid_is_another_device) {
  PairedClients clients;
  clients.by_unique_id["0123456789ABCDEF"] = PairedClient{"Tele", "01", true, 5, 6, "", Permissions{}};
  const std::string fingerprint = short_fingerprint(platform::Bytes{2});
  const std::string second = upsert_paired_client(clients, "0123456789ABCDEF", "Móvil", platform::Bytes{2}, "", 50);
  EXPECT_EQ(second, "0123456789ABCDEF#" + fingerprint);
  ASSERT_EQ(clients.by_unique_id.size(), 2u);
  const PairedClient& first = clients.by_unique_id.at("0123456789ABCDEF");
  EXPECT_EQ(first.device_name, "Tele");
  EXPECT_TRUE(first.trusted);
  const PairedClient& other = clients.by_unique_id.at(second);
  EXPECT_EQ(other.cert_der_hex, "02");
  EXPECT_FALSE(other.trusted) << "nothing of the first device is carried over";
  EXPECT_EQ(other.paired_unix, 50u);
  // Each re-pairs onto its own record.
  EXPECT_EQ(upsert_paired_client(clients, "0123456789ABCDEF", "Móvil 2", platform::Bytes{2}, "", 60), second);
  EXPECT_EQ(upsert_paired_client(clients, "0123456789ABCDEF", "Tele 2", platform::Bytes{1}, "", 60), "0123456789ABCDEF");
  EXPECT_EQ(clients.by_unique_id.size(), 2u);
  // A uniqueid that reads like a made key cannot take another device's record.
  const std::string third = upsert_paired_client(clients, second, "Raro", platform::Bytes{3}, "", 70);
  EXPECT_EQ(third, second + "#" + short_fingerprint(platform::Bytes{3}));
  clients.by_unique_id.erase(third);
  clients.by_unique_id["0123456789ABCDEF#" + short_fingerprint(platform::Bytes{4})] =
      PairedClient{"Falso", "AA", false, 0, 0, "", Permissions{}};
  EXPECT_EQ(paired_client_key(clients, "0123456789ABCDEF", platform::Bytes{4}),
            "0123456789ABCDEF#" + short_fingerprint(platform::Bytes{4}) + "-2");
  // The file keeps its form: both records read back under their keys.
  const auto read = read_paired_clients(render_paired_clients(clients));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, clients);
}

// A device key is a claim sent in the clear: on its own it takes over nothing.
TEST(PairedUpsert, a_known_device_key_alone_takes_over_no_record) {
  PairedClients clients;
  clients.by_unique_id["a-old"] = PairedClient{"A", "03", true, 5, 6, "phone", Permissions{}};
  clients.by_unique_id.at("a-old").permissions.keyboard = false;
  EXPECT_EQ(upsert_paired_client(clients, "z-new", "Z", platform::Bytes{4}, "phone", 50), "z-new");
  ASSERT_TRUE(clients.by_unique_id.contains("a-old"));
  EXPECT_TRUE(clients.by_unique_id.at("a-old").trusted);
  const PairedClient& z = clients.by_unique_id.at("z-new");
  EXPECT_FALSE(z.trusted);
  EXPECT_TRUE(z.permissions.keyboard);
  EXPECT_EQ(z.paired_unix, 50u);
  EXPECT_EQ(find_by_device_key(clients, "phone"), (std::pair<std::string, std::string>{"a-old", "A"}));
  EXPECT_EQ(find_by_device_key(clients, ""), std::nullopt);
}

// The owner let a reinstalled device replace its record: the old certificate goes, and its trust,
// rights, first pairing time and device key stay with the device.
TEST(PairedRebind, the_new_certificate_takes_the_old_records_place_and_rights) {
  PairedClients clients;
  clients.by_unique_id["0123456789ABCDEF"] = PairedClient{"Tele", "01", true, 5, 6, "phone", Permissions{}};
  clients.by_unique_id.at("0123456789ABCDEF").permissions.commands = true;
  clients.by_unique_id.at("0123456789ABCDEF").permissions.keyboard = false;
  clients.by_unique_id["other"] = PairedClient{"Otro", "02", false, 7, 8, "", Permissions{}};
  struct Case {
    const char* uniqueid;
    const char* device_key;
    const char* key;  // where the record ends up
  };
  for (const Case c : {Case{"0123456789ABCDEF", "", "0123456789ABCDEF"}, Case{"phone-b", "phone", "phone-b"}}) {
    SCOPED_TRACE(c.uniqueid);
    PairedClients store = clients;
    EXPECT_EQ(rebind_paired_client(store, "0123456789ABCDEF", c.uniqueid, "Tele nueva", platform::Bytes{9},
                                   c.device_key, 100),
              c.key);
    ASSERT_EQ(store.by_unique_id.size(), 2u);
    const PairedClient& moved = store.by_unique_id.at(c.key);
    EXPECT_EQ(moved.cert_der_hex, "09");
    EXPECT_EQ(moved.device_name, "Tele nueva");
    EXPECT_TRUE(moved.trusted);
    EXPECT_TRUE(moved.permissions.commands);
    EXPECT_FALSE(moved.permissions.keyboard);
    EXPECT_EQ(moved.paired_unix, 5u);
    EXPECT_EQ(moved.last_seen_unix, 100u);
    EXPECT_EQ(moved.device_key, "phone");
    EXPECT_EQ(store.by_unique_id.at("other").cert_der_hex, "02");
  }
  // The record went meanwhile (forgotten on the page): a plain new record.
  EXPECT_EQ(rebind_paired_client(clients, "gone", "n", "N", platform::Bytes{9}, "", 100), "n");
  EXPECT_FALSE(clients.by_unique_id.at("n").trusted);
}

TEST(PairedRebind, offers_the_device_of_the_same_key_or_the_same_uniqueid_and_name) {
  PairedClients clients;
  clients.by_unique_id["0123456789ABCDEF"] = PairedClient{"roth", "01", false, 1, 10, "", Permissions{}};
  clients.by_unique_id["0123456789ABCDEF#AA"] = PairedClient{"roth", "02", false, 1, 30, "", Permissions{}};
  clients.by_unique_id["0123456789ABCDEF#BB"] = PairedClient{"Tele", "03", false, 1, 40, "", Permissions{}};
  clients.by_unique_id["phone-a"] = PairedClient{"Pixel", "04", false, 1, 5, "phone-key", Permissions{}};
  struct Case {
    const char* uniqueid;
    const char* name;
    const char* device_key;
    platform::Bytes cert;
    std::optional<ReplaceableClient> offer;
  };
  const Case cases[] = {
      {"0123456789ABCDEF", "roth", "", {9}, ReplaceableClient{"0123456789ABCDEF#AA", "roth"}},  // the one seen last
      {"0123456789ABCDEF", "Tele", "", {9}, ReplaceableClient{"0123456789ABCDEF#BB", "Tele"}},
      {"0123456789ABCDEF", "otro", "", {9}, std::nullopt},
      {"0123456789ABCDEF", "roth", "", {2}, ReplaceableClient{"0123456789ABCDEF", "roth"}},  // never its own record
      {"0123456789ABCDEF", "roth", "", {1}, ReplaceableClient{"0123456789ABCDEF#AA", "roth"}},
      {"phone-b", "Otro nombre", "phone-key", {9}, ReplaceableClient{"phone-a", "Pixel"}},
      {"phone-a", "Pixel", "phone-key", {4}, std::nullopt},
      {"0123456789ABCDEF#", "roth", "", {9}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceable_client(clients, c.uniqueid, c.name, c.device_key, c.cert), c.offer) << c.uniqueid << " " << c.name;
  }
}

TEST(PairedLookups, compare_certificates_by_their_upper_case_text) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  {
    auto clients = host.shared->paired_clients.lock();
    clients->by_unique_id["up"] = PairedClient{"Up", "0AFF", true, 0, 0, "", {}};
    clients->by_unique_id["low"] = PairedClient{"Low", "0bee", true, 0, 0, "", {}};
    clients->by_unique_id["plain"] = PairedClient{"Plain", "1234", false, 0, 0, "", {}};
  }
  EXPECT_TRUE(is_paired_certificate(*host.shared, platform::Bytes{0x0A, 0xFF}));
  EXPECT_FALSE(is_paired_certificate(*host.shared, platform::Bytes{0x0B, 0xEE}));  // stored in lower case
  EXPECT_TRUE(is_paired_certificate(*host.shared, platform::Bytes{0x12, 0x34}));
  {
    auto clients = host.shared->paired_clients.lock();
    EXPECT_TRUE(is_trusted_certificate(*clients, platform::Bytes{0x0A, 0xFF}));
    EXPECT_FALSE(is_trusted_certificate(*clients, platform::Bytes{0x12, 0x34}));
    EXPECT_EQ(list_paired_clients(*clients).front().first, "low");
    EXPECT_TRUE(remove_paired_client(*clients, "low"));
    EXPECT_FALSE(remove_paired_client(*clients, "low"));
  }
  EXPECT_TRUE(is_client_paired(*host.shared, "up"));
  EXPECT_FALSE(is_client_paired(*host.shared, "UP"));
  qbtest::poison(host.shared->paired_clients);
  EXPECT_FALSE(is_client_paired(*host.shared, "up"));
  EXPECT_FALSE(is_paired_certificate(*host.shared, platform::Bytes{0x0A, 0xFF}));
}

TEST(ClientPermissions, touch_follows_mouse_and_a_profile_narrows_the_rights) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  Permissions all{true, true, true, std::nullopt, true, true, true};
  {
    auto clients = host.shared->paired_clients.lock();
    for (const char* id : {"pad", "padtouch", "all", "free"}) clients->by_unique_id[id] = PairedClient{id, "00", false, 0, 0, "", all};
    clients->by_unique_id["nomouse"] = PairedClient{"m", "00", false, 0, 0, "", Permissions{}};
    clients->by_unique_id.at("nomouse").permissions.mouse = false;
  }
  const auto profile = [](InputScope scope) {
    Profile p;
    p.input = scope;
    return p;
  };
  host.shared->parental.store.lock()->profiles = {
      {"pad", profile(InputScope::Pad)}, {"padtouch", profile(InputScope::PadTouch)}, {"all", profile(InputScope::All)}};

  struct Case {
    const char* id;
    Permissions expected;
  };
  const Case cases[] = {
      {"free", {true, true, true, true, true, true, true}},
      {"all", {true, true, true, true, true, true, false}},
      {"padtouch", {true, false, false, true, true, true, false}},
      {"pad", {true, false, false, false, true, true, false}},
      {"nomouse", {true, true, false, false, true, true, false}},
      {"unknown", {true, true, true, true, true, true, false}},
      {"", {true, true, true, true, true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(client_permissions(*host.shared, c.id), c.expected) << c.id;
  qbtest::poison(host.shared->paired_clients);
  EXPECT_EQ(client_permissions(*host.shared, "free"), (Permissions{true, true, true, true, true, true, false}));
}

}  // namespace
}  // namespace quorblend::host
