/*
 * Keeps this PC's link key pair and the pinned keys of its peers in a JSON text that is sealed
 * before it reaches the disk. Loading reads, unseals and parses the file, and makes a new key pair
 * when no usable one is found. Changes are made to the store in memory and then saved whole. Only
 * load_or_create_link_store takes the handle's lock; the functions that work on a LinkStore take
 * none, so callers that share one must hold it.
 */
#include "platform/text.hpp"
#include "zq/link/key_store.hpp"

#include <exception>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "crypto.hpp"
#include "zq/core/log.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sealed.hpp"

namespace quorblend::zq::link {
namespace {

constexpr std::string_view kFileName = "link.bin";
constexpr std::string_view kSealFailed = "sellado DPAPI";
constexpr std::string_view kBadPrivateKeyLog =
    "cifrado: la clave privada del PC en link.bin no es válida; se genera un par de claves nuevo "
    "(los móviles fijados se conservan)";

// Reads a sealed store file: nothing when it is missing, unreadable, unsealable or unparsable.
std::optional<LinkStore> read_store_file(const std::filesystem::path& path, bool& missing) {
  auto blob = platform::read_file(path);
  // Set only when the file does not exist. A file that is there but cannot be read, unsealed or
  // parsed leaves it false, and the caller then does not turn to the temporary file.
  missing = !blob && blob.error().kind == platform::ErrorKind::NotFound;
  if (!blob) return std::nullopt;
  auto plain = dpapi_unseal(as_bytes(*blob));
  if (!plain) return std::nullopt;
  auto store = parse_link_store(as_text(*plain));
  // The plain text contains the private key. The parsed store owns copies of its strings, so the
  // buffer can be cleared here.
  crypto::wipe(*plain);
  return store;
}

// Replaces both keys and leaves the peers alone. On failure the store is unchanged.
bool set_fresh_keys(LinkStore& store) {
  auto pair = generate_link_keypair();
  if (!pair) return false;
  store.our_priv = key_to_hex(pair->private_key);
  store.our_pub = key_to_hex(pair->public_key);
  crypto::wipe(pair->private_key);
  return true;
}

LinkStore load_or_create() {
  const auto path = link_store_path();
  bool missing = false;
  std::optional<LinkStore> store = read_store_file(path, missing);
  if (!store && missing) {
    // A save that was cut short between writing link.tmp and moving it into place leaves the new
    // bytes only there; a link.tmp that opens and parses is a whole store.
    bool tmp_missing = false;
    // A store recovered here is not moved into place; link.bin comes back with the next save.
    store = read_store_file(link_store_temp_path(), tmp_missing);
  }
  if (store) {
    const bool empty = store->our_priv.empty();
    // An empty key is filled in silently, while one that is present but does not decode to 32
    // bytes is also logged. In both cases the peers are kept.
    if (empty || !key_from_hex(store->our_priv)) {
      if (set_fresh_keys(*store)) {
        (void)save_link_store(*store);  // a failed save still leaves a usable store in memory
        if (!empty) log_message(kBadPrivateKeyLog);
      }
    }
    return std::move(*store);
  }
  LinkStore fresh;
  // If no keys can be generated, the store is returned with both key strings empty and nothing is
  // written.
  if (set_fresh_keys(fresh)) (void)save_link_store(fresh);
  return fresh;
}

}  // namespace

std::filesystem::path link_store_path() {
  // Beside the program's other files; only with no data folder at all does it go to the current one.
  const std::filesystem::path folder =
      platform::app_data_dir().value_or(std::filesystem::path(".") / platform::path_from_utf8(platform::kAppFolderName));
  return folder / platform::path_from_utf8(kFileName);
}

// Same folder and stem as link.bin, so the finished file can be moved into place without crossing
// volumes.
std::filesystem::path link_store_temp_path() { return std::filesystem::path(link_store_path()).replace_extension("tmp"); }

LinkStoreHandle load_or_create_link_store(const LinkStoreHandle& handle) {
  std::lock_guard guard(handle->lock);
  // The file is read only while the handle holds no store; later calls keep what is in memory. The
  // handle itself must not be null.
  if (!handle->store) handle->store = load_or_create();
  return handle;
}

std::string serialize_link_store(const LinkStore& store) {
  nlohmann::ordered_json peers = nlohmann::ordered_json::object();
  for (const auto& [id, peer] : store.peers) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["static_hex"] = peer.static_hex;
    entry["label"] = peer.label;
    peers[id] = std::move(entry);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["our_priv"] = store.our_priv;
  root["our_pub"] = store.our_pub;
  root["peers"] = std::move(peers);
  // Writes compact JSON. Invalid UTF-8, for example in a label, becomes the replacement character
  // instead of throwing and making the save fail.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LinkStore> parse_link_store(std::string_view json) {
  using Json = nlohmann::json;
  // The DOM keeps the last of two equal member names; a repeated name makes the file suspect, so the
  // parse is refused instead.
  bool duplicate = false;
  // One set of names for each object still open, innermost last. Two peers may therefore both have
  // a "label", but the same id twice under "peers" counts as a repeat.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          duplicate = true;
        }
        break;
      default: break;
    }
    // Returning true keeps each value; the callback only watches and filters nothing.
    return true;
  };
  try {
    // With exceptions off, a syntax error gives a discarded value, which the next line turns into
    // nothing.
    const Json root = Json::parse(json.begin(), json.end(), watch, /*allow_exceptions=*/false);
    if (duplicate || root.is_discarded() || !root.is_object()) return std::nullopt;
    auto text_member = [](const Json& object, const char* name) -> const std::string* {
      auto it = object.find(name);
      if (it == object.end() || !it->is_string()) return nullptr;
      return &it->get_ref<const std::string&>();
    };
    const std::string* priv = text_member(root, "our_priv");
    const std::string* pub = text_member(root, "our_pub");
    auto peers = root.find("peers");
    if (priv == nullptr || pub == nullptr || peers == root.end() || !peers->is_object()) return std::nullopt;
    LinkStore store;
    store.our_priv = *priv;
    store.our_pub = *pub;
    // One malformed peer rejects the whole store. Only the presence and type of static_hex are
    // checked here; its digits are decoded later by pinned_static_for.
    for (auto it = peers->begin(); it != peers->end(); ++it) {
      if (!it->is_object()) return std::nullopt;
      const std::string* hex = text_member(*it, "static_hex");
      const std::string* label = text_member(*it, "label");
      if (hex == nullptr || label == nullptr) return std::nullopt;
      store.peers[it.key()] = PinnedPeer{*hex, *label};
    }
    return store;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, LinkStoreError> save_link_store(const LinkStore& store) {
  const auto path = link_store_path();
  if (auto made = platform::ensure_dir(path.parent_path()); !made) {
    return std::unexpected(LinkStoreError{platform::to_text(made.error())});
  }
  std::string json;
  try {
    json = serialize_link_store(store);
  } catch (const std::exception& e) {
    return std::unexpected(LinkStoreError{e.what()});
  }
  auto sealed = dpapi_seal(as_bytes(json));
  // Clears the private key from the JSON text before the result is examined, so a failed seal
  // leaves no copy in this buffer either.
  crypto::wipe({reinterpret_cast<std::uint8_t*>(json.data()), json.size()});
  if (!sealed) return std::unexpected(LinkStoreError{std::string(kSealFailed)});
  // One atomic replace: the old link.bin stays whole until the new one is complete on disk.
  if (auto written = platform::replace_file(path, *sealed, link_store_temp_path()); !written) {
    return std::unexpected(LinkStoreError{platform::to_text(written.error())});
  }
  return {};
}

// Overwrites any key already pinned for this id. The change in memory stays even when the save
// fails.
std::expected<void, LinkStoreError> pin_peer(LinkStore& store, std::string_view server_id, const Key32& static_key,
                                             std::string_view label) {
  store.peers.insert_or_assign(std::string(server_id), PinnedPeer{key_to_hex(static_key), std::string(label)});
  return save_link_store(store);
}

// An unknown id is no error: the store is saved all the same, and the result tells only whether
// that worked.
std::expected<void, LinkStoreError> forget_pinned_peer(LinkStore& store, std::string_view server_id) {
  if (auto it = store.peers.find(std::string(server_id)); it != store.peers.end()) store.peers.erase(it);
  return save_link_store(store);
}

// Nothing means no store was loaded; otherwise the flag says whether the save succeeded.
std::optional<bool> forget_peer_if_loaded(LinkStore* store, std::string_view server_id) {
  if (store == nullptr) return std::nullopt;
  return forget_pinned_peer(*store, server_id).has_value();
}

// An unknown id and a stored key that does not decode give the same empty result, so the caller
// sees both as not pinned.
std::optional<Key32> pinned_static_for(const std::map<std::string, PinnedPeer>& peers, std::string_view server_id) {
  auto it = peers.find(std::string(server_id));
  if (it == peers.end()) return std::nullopt;
  return key_from_hex(it->second.static_hex);
}

// Hashes the 32 raw key bytes, not their hex text. A failed digest gives an empty string.
std::string key_fingerprint(const Key32& static_key) {
  Key32 digest{};
  unsigned int len = 0;
  if (EVP_Digest(static_key.data(), static_key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    return {};
  }
  return key_to_hex(digest);
}

std::string key_to_hex(std::span<const std::uint8_t, 32> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Takes exactly 64 digits, high half first: "7f" gives 7 << 4 | 15 = 127. One bad digit rejects
// the whole key.
std::optional<Key32> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key32 key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = platform::hex_digit(hex[2 * i]);
    const int lo = platform::hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// Follows the DeriveKeyPair steps of HPKE for X25519, so the same input always gives the same
// pair. The suite id, the labels and the order of the joined parts all enter the hash; changing
// one of them changes every derived key.
std::optional<LinkKeyPair> derive_link_keypair(std::span<const std::uint8_t> ikm) {
  try {
    static constexpr std::uint8_t kSuiteId[] = {'K', 'E', 'M', 0x00, 0x20};
    const auto hpke = as_bytes("HPKE-v1");
    // LabeledExtract(salt = empty, "dkp_prk", ikm)
    Key32 dkp_prk = crypto::hkdf_extract_sha256({}, {hpke, kSuiteId, as_bytes("dkp_prk"), ikm});
    // LabeledExpand(dkp_prk, "sk", info = empty, 32)
    static constexpr std::uint8_t kLength[] = {0x00, 0x20};
    LinkKeyPair pair;
    pair.private_key = crypto::hkdf_expand_sha256(dkp_prk, {kLength, hpke, kSuiteId, as_bytes("sk")});
    crypto::wipe(dkp_prk);
    auto pub = crypto::x25519_public(pair.private_key);
    if (!pub) {
      crypto::wipe(pair.private_key);
      return std::nullopt;
    }
    pair.public_key = *pub;
    return pair;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<LinkKeyPair> generate_link_keypair() {
  Key32 ikm{};
  if (!crypto::random_bytes(ikm)) return std::nullopt;
  auto pair = derive_link_keypair(ikm);
  // The seed is as secret as the private key, which can be derived from it again.
  crypto::wipe(ikm);
  return pair;
}

// Sealing and unsealing must use the same entropy value, or stored files no longer open.
std::optional<Bytes> dpapi_seal(std::span<const std::uint8_t> plain) {
  auto sealed = platform::seal_for_user(plain, kLinkStoreEntropy);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

std::optional<Bytes> dpapi_unseal(std::span<const std::uint8_t> blob) {
  auto plain = platform::unseal_for_user(blob, kLinkStoreEntropy);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace quorblend::zq::link
