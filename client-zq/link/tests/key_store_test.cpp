// The link key store through the real sealing service of the target (DPAPI under Wine, the simulated
// PC's per-user key on Linux) and a LOCALAPPDATA of the test's own.
#include <gtest/gtest.h>

#include <fstream>

#include "link_test_support.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sealed.hpp"
#include "zq/link/key_store.hpp"
#include "zq/core/log.hpp"

namespace {

using namespace quorblend::zq::link;
namespace platform = quorblend::platform;
using linktest::StoreFolder;

// Exercises the store's whole life on disk: a first start, pinning and forgetting peers,
// reloading, damaged or foreign files, and the key derivation behind it. A test usually changes a
// store through one call and then checks the result twice, once in memory and once by unsealing
// the file or loading it through a new handle. The store path follows LOCALAPPDATA, so a
// StoreFolder must be alive before anything loads or saves. The sealing helpers can plant a file
// with chosen JSON or entropy before the first load.
Key32 key_of(std::uint8_t v) {
  Key32 k{};
  k.fill(v);
  return k;
}

// Returns the plain JSON of a sealed file, or an empty string once a step has failed. The checks
// are EXPECT because gtest's ASSERT can't be used in a function that returns a value; the caller
// then goes on with the empty text.
std::string unsealed_json(const std::filesystem::path& file) {
  auto blob = platform::read_file(file);
  EXPECT_TRUE(blob) << file;
  if (!blob) return {};
  auto plain = dpapi_unseal(as_bytes(*blob));
  EXPECT_TRUE(plain);
  if (!plain) return {};
  return std::string(as_text(*plain));
}

// Plants a file the way an earlier run would have left it. The parent folder is created here
// because StoreFolder only makes the temporary folder above it. A failed ASSERT leaves this helper
// but not the calling test.
void write_sealed(const std::filesystem::path& file, std::string_view json, std::string_view entropy = kLinkStoreEntropy) {
  auto sealed = platform::seal_for_user(as_bytes(json), entropy);
  ASSERT_TRUE(sealed);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                              static_cast<std::streamsize>(sealed->size()));
}

// Acts as a new program start: the handle is new, so its slot has to be filled from disk. The copy
// is taken under the handle's lock, and an empty slot gives an empty LinkStore whose keys then
// fail the caller's checks.
LinkStore load_fresh_handle() {
  auto handle = load_or_create_link_store(make_link_store_handle());
  std::lock_guard guard(handle->lock);
  EXPECT_TRUE(handle->store.has_value());
  return handle->store.value_or(LinkStore{});
}

// 64 hex digits, so a well-formed key of 32 bytes 0xaa. A randomly generated key will not match it
// in practice, so finding it after a load means that the identity came from the planted file.
const std::string kPriv(64, 'a');

TEST(LinkStoreTest, first_start_makes_a_key_pair_and_writes_an_empty_store) {
  StoreFolder folder;
  const LinkStore store = load_fresh_handle();
  ASSERT_TRUE(key_from_hex(store.our_priv));
  ASSERT_TRUE(key_from_hex(store.our_pub));
  // Compares the exact text, which fixes the member order, the absence of spaces and an empty
  // peers object rather than a missing one.
  EXPECT_EQ(unsealed_json(folder.link_bin()),
            "{\"our_priv\":\"" + store.our_priv + "\",\"our_pub\":\"" + store.our_pub + "\",\"peers\":{}}");
  // The temporary file must be gone after a save, since a later start may take it for the store
  // when link.bin is missing.
  EXPECT_FALSE(std::filesystem::exists(folder.link_tmp()));
  // The same folder gives the same identity on the next run.
  EXPECT_EQ(load_fresh_handle().our_priv, store.our_priv);
}

TEST(LinkStoreTest, slot_is_filled_once_and_never_reloaded) {
  StoreFolder folder;
  auto handle = make_link_store_handle();
  auto same = load_or_create_link_store(handle);
  EXPECT_EQ(same.get(), handle.get());
  const std::string priv = handle->store->our_priv;
  // With the file gone, a second load that went to disk would have to make a new key and write
  // link.bin again. The unchanged key and the still missing file rule out both.
  std::filesystem::remove(folder.link_bin());
  load_or_create_link_store(handle);
  EXPECT_EQ(handle->store->our_priv, priv);
  EXPECT_FALSE(std::filesystem::exists(folder.link_bin()));
}

TEST(LinkStoreTest, ids_are_kept_in_byte_order_and_round_trip) {
  StoreFolder folder;
  LinkStore store = load_fresh_handle();
  // Pinned as "ab", "a", "B", so insertion order can't pass for byte order. Byte order is "B"
  // (0x42), "a" (0x61), then "ab", because a prefix sorts before the longer id.
  ASSERT_TRUE(pin_peer(store, "ab", key_of(3), "192.168.1.3"));
  ASSERT_TRUE(pin_peer(store, "a", key_of(2), "móvil \"casa\""));
  ASSERT_TRUE(pin_peer(store, "B", key_of(1), "10.0.0.1"));
  const std::string json = unsealed_json(folder.link_bin());
  // The quotes are part of the search text, so looking for "a" doesn't stop inside "ab" or in a
  // key's hex digits.
  const auto b = json.find("\"B\""), a = json.find("\"a\""), ab = json.find("\"ab\"");
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, ab);
  // The label's quotes are escaped in the JSON, while the accented letter stays as plain UTF-8.
  EXPECT_NE(json.find(R"("a":{"static_hex":")" + key_to_hex(key_of(2)) + R"(","label":"móvil \"casa\""})"),
            std::string::npos);

  const LinkStore loaded = load_fresh_handle();
  EXPECT_EQ(loaded.our_priv, store.our_priv);
  ASSERT_EQ(loaded.peers.size(), 3u);
  EXPECT_EQ(pinned_static_for(loaded.peers, "a"), key_of(2));
  EXPECT_EQ(loaded.peers.at("a").label, "móvil \"casa\"");
}

TEST(LinkStoreTest, pin_replaces_and_forget_always_rewrites) {
  StoreFolder folder;
  LinkStore store = load_fresh_handle();
  ASSERT_TRUE(pin_peer(store, "movil", key_of(1), "192.168.1.20"));
  // A second pin under the same id replaces both the key and the label, and the count of one shows
  // that no second entry appears.
  ASSERT_TRUE(pin_peer(store, "movil", key_of(2), "10.0.0.9"));
  EXPECT_EQ(store.peers.size(), 1u);
  EXPECT_EQ(pinned_static_for(store.peers, "movil"), key_of(2));
  EXPECT_EQ(store.peers.at("movil").label, "10.0.0.9");

  // Forgetting an id that is not pinned still writes the file: a damaged one comes back whole.
  std::ofstream(folder.link_bin(), std::ios::binary | std::ios::trunc) << "basura";
  // The result has two levels: the outer optional says whether there was a store to work on, the
  // inner bool whether the save succeeded. A null store therefore gives nullopt, not false.
  EXPECT_EQ(forget_peer_if_loaded(&store, "otro"), std::optional<bool>(true));
  EXPECT_NE(unsealed_json(folder.link_bin()).find("\"movil\""), std::string::npos);
  EXPECT_EQ(forget_peer_if_loaded(&store, "movil"), std::optional<bool>(true));
  EXPECT_TRUE(load_fresh_handle().peers.empty());
  EXPECT_EQ(forget_peer_if_loaded(nullptr, "movil"), std::nullopt);
}

TEST(LinkStoreTest, failed_save_is_reported_and_keeps_the_change_in_memory) {
  StoreFolder folder;
  // Loading comes first, while the folder can still be written, so the failure below belongs to
  // the pin and not to the first save.
  LinkStore store = load_fresh_handle();
  // A file where the folder should be: nothing can be written.
  std::filesystem::remove_all(folder.path() / "Quorblend");
  std::ofstream(folder.path() / "Quorblend") << "x";
  auto pinned = pin_peer(store, "movil", key_of(1), "host");
  ASSERT_FALSE(pinned);
  EXPECT_FALSE(pinned.error().text.empty());
  // The pin is applied in memory although the save failed, so callers must not read the error as
  // "nothing changed".
  EXPECT_TRUE(store.peers.contains("movil"));
  EXPECT_EQ(forget_peer_if_loaded(&store, "movil"), std::optional<bool>(false));
}

// What cannot be read is replaced by a fresh identity without pins; what can is kept.
TEST(LinkStoreTest, unusable_files_give_a_fresh_identity) {
  const std::string peers = R"({"m":{"static_hex":")" + std::string(64, 'b') + R"(","label":"h"}})";
  struct Case {
    const char* name;
    std::string json;
    std::string_view entropy;
    // The two flags are separate because a file that parses but holds a bad private key loses its
    // identity and still keeps its pins. A file that can't be unsealed or parsed loses both.
    bool keeps_identity;
    bool keeps_peers;
  };
  // The "valid" case has "x" as its public key and still keeps its identity, so that member must
  // be text but needn't be a key. The order of the cases matters too: the log check after the loop
  // expects the last line to come from the final case.
  const Case cases[] = {
      {"valid", R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":)" + peers + "}", kLinkStoreEntropy, true, true},
      {"unknown members are ignored", R"({"v":1,"our_priv":")" + kPriv + R"(","our_pub":"x","peers":{"m":{"static_hex":")" +
           std::string(64, 'b') + R"(","label":"h","extra":[1]}}} )", kLinkStoreEntropy, true, true},
      {"other entropy", R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":)" + peers + "}", "otra-entropia-v001", false, false},
      {"duplicate member", R"({"our_priv":")" + kPriv + R"(","our_priv":")" + kPriv + R"(","our_pub":"x","peers":{}})", kLinkStoreEntropy, false, false},
      {"missing peers", R"({"our_priv":")" + kPriv + R"(","our_pub":"x"})", kLinkStoreEntropy, false, false},
      {"peer without label", R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":{"m":{"static_hex":"00"}}})", kLinkStoreEntropy, false, false},
      {"number for text", R"({"our_priv":5,"our_pub":"x","peers":{}})", kLinkStoreEntropy, false, false},
      {"trailing text", R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":{}} x)", kLinkStoreEntropy, false, false},
      {"empty private key", R"({"our_priv":"","our_pub":"","peers":)" + peers + "}", kLinkStoreEntropy, false, true},
      {"malformed private key", R"({"our_priv":"zz","our_pub":"","peers":)" + peers + "}", kLinkStoreEntropy, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that no case finds the file or the key saved by the one before.
    StoreFolder folder;
    write_sealed(folder.link_bin(), c.json, c.entropy);
    const LinkStore store = load_fresh_handle();
    EXPECT_EQ(store.our_priv == kPriv, c.keeps_identity);
    // Holds for kept and replaced identities alike: whatever the file contained, the loaded
    // private key is well formed.
    EXPECT_TRUE(key_from_hex(store.our_priv));
    EXPECT_EQ(store.peers.contains("m"), c.keeps_peers);
    // Every fresh key is saved at once.
    EXPECT_NE(unsealed_json(folder.link_bin()).find(store.our_priv), std::string::npos);
  }
  const auto lines = quorblend::zq::log_tail().lines();
  ASSERT_FALSE(lines.empty());
  // Compares only the end of the line, which leaves room for a prefix such as a time stamp.
  EXPECT_TRUE(lines.back().ends_with("cifrado: la clave privada del PC en link.bin no es válida; se genera un par de "
                                     "claves nuevo (los móviles fijados se conservan)"));
}

#ifndef _WIN32
// Another user's blob: the simulated PC seals with a per-user key file.
TEST(LinkStoreTest, another_users_file_gives_a_fresh_identity) {
  StoreFolder folder;
  // Replaces the key file that StoreFolder has just set, for the sealing only. It must be switched
  // back before the load, or the file would open under the same key and the test would show
  // nothing.
  quorblend::platform::sim::set_user_key_file(folder.path() / "otro-usuario.key");
  write_sealed(folder.link_bin(), R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":{}})");
  quorblend::platform::sim::set_user_key_file(folder.path() / "user.key");
  EXPECT_NE(load_fresh_handle().our_priv, kPriv);
}
#endif

TEST(LinkStoreTest, a_whole_link_tmp_stands_in_for_a_missing_link_bin) {
  // The three StoreFolders of this test are alive together, and the newest one decides where a
  // load looks. They are destroyed in reverse order, each putting back the LOCALAPPDATA it found,
  // so the original value returns last.
  StoreFolder folder;
  write_sealed(folder.link_tmp(), R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":{}})");
  EXPECT_EQ(load_fresh_handle().our_priv, kPriv);
  // But never over a link.bin that is there, readable or not.
  StoreFolder other;
  write_sealed(other.link_tmp(), R"({"our_priv":")" + kPriv + R"(","our_pub":"x","peers":{}})");
  // Here link.bin exists but can't be unsealed. The result must be a new identity, not the one
  // waiting in link.tmp.
  std::ofstream(other.link_bin(), std::ios::binary) << "dañado";
  EXPECT_NE(load_fresh_handle().our_priv, kPriv);
  // A cut-short link.tmp is no store either.
  StoreFolder cut;
  std::filesystem::create_directories(cut.link_tmp().parent_path());
  std::ofstream(cut.link_tmp(), std::ios::binary) << "\x01\x02";
  EXPECT_TRUE(key_from_hex(load_fresh_handle().our_priv));
}

TEST(LinkStoreTest, store_path_is_in_the_programs_data_folder) {
  StoreFolder folder;
  EXPECT_EQ(link_store_path(), folder.path() / "Quorblend" / "link.bin");
  EXPECT_EQ(link_store_temp_path(), folder.path() / "Quorblend" / "link.tmp");
  EXPECT_EQ(link_store_path().parent_path(), platform::app_data_dir());
  // Without LOCALAPPDATA: the same folder as every other file of the program (on the simulated PC under
  // the home folder, never the current folder).
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", std::nullopt));
  // The data folder may be unknown once the variable is gone, so both outcomes are accepted, each
  // with its own expected path. StoreFolder's destructor restores the variable.
  const auto fallback = platform::app_data_dir();
  if (fallback) {
    EXPECT_EQ(link_store_path(), *fallback / "link.bin");
  } else {
    EXPECT_EQ(link_store_path(), std::filesystem::path(".") / "Quorblend" / "link.bin");
  }
#ifndef _WIN32
  if (const auto home = platform::env_var_exact("HOME"); home && !home->empty()) {
    EXPECT_EQ(link_store_path(), platform::path_from_utf8(*home) / ".local/share/Quorblend/link.bin");
  }
#endif
}

TEST(LinkStoreTest, pinned_static_needs_exactly_64_hex_digits) {
  // 0xAB gives only letter digits, so the upper-case copy differs from the original at every
  // position.
  const std::string good = key_to_hex(key_of(0xAB));
  std::string upper = good;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string hex;
    bool pinned;
  };
  // Each copy breaks one rule: a letter past 'f', a space that a lenient number parser might skip,
  // and a 65th digit. The table adds 63 digits and an empty string.
  std::string bad_digit = good, space = good, longer = good;
  bad_digit[0] = 'g';
  space[0] = ' ';
  longer.push_back('0');
  const Case cases[] = {
      {good, true},      {upper, true}, {good.substr(0, 63), false}, {longer, false},
      {bad_digit, false}, {space, false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::map<std::string, PinnedPeer> peers{{"m", PinnedPeer{c.hex, "h"}}};
    EXPECT_EQ(pinned_static_for(peers, "m").has_value(), c.pinned);
  }
  EXPECT_FALSE(pinned_static_for({}, "m"));
  // Fixes the output of key_to_hex as lower case, high digit first, which the cases above are
  // built on.
  EXPECT_EQ(good, "abababababababababababababababababababababababababababababababab");
}

// RFC 9180 A.1 (DHKEM(X25519, HKDF-SHA256)): the receiver's DeriveKeyPair vector.
TEST(LinkKeyPairTest, derivation_matches_rfc_9180) {
  // The flag makes bytes_of read the text as hex pairs, so 64 digits become 32 bytes; without it
  // the 64 characters themselves would be the input.
  const Bytes ikm = linktest::bytes_of("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037", true);
  auto pair = derive_link_keypair(ikm);
  ASSERT_TRUE(pair);
  EXPECT_EQ(key_to_hex(pair->private_key), "461b1a38440f9d12882021c0ef60b6a74fa4405691e9f3cfe2c5aee10267ec02");
  EXPECT_EQ(key_to_hex(pair->public_key), "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
  // Generation takes no input, so two calls in a row must give different keys; a fixed seed would
  // show up here.
  auto a = generate_link_keypair(), b = generate_link_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
}

}  // namespace
