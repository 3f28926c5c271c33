#pragma once
// The link key store: the PC's long-term X25519 key pair and the phone servers it has pinned, kept in
// link.bin in the app's data folder as compact JSON sealed for the current user.
//
// The program holds one shared handle for its whole run. The first load fills it and nothing reloads it
// afterwards; every change is written to disk at once. Every read and change happens under the
// handle's lock, taken for one short step and never across a wait on the network.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zq/link/wire.hpp"

namespace quorblend::zq::link {

struct PinnedPeer {
  std::string static_hex;  // the server's Noise static public key, 64 lower-case hex digits
  std::string label;       // the host part of the address through which it was first recognised
};

struct LinkStore {
  std::string our_priv;  // 64 lower-case hex digits
  std::string our_pub;   // kept beside it; the handshake uses only our_priv
  // Keyed by server id, in plain byte order ("B" < "a" < "ab"): the order of the file and of the page.
  std::map<std::string, PinnedPeer> peers;
};

// The process-wide slot: empty until the first load, then filled for the rest of the run.
struct LinkStoreSlot {
  std::mutex lock;
  std::optional<LinkStore> store;
};
using LinkStoreHandle = std::shared_ptr<LinkStoreSlot>;

inline LinkStoreHandle make_link_store_handle() { return std::make_shared<LinkStoreSlot>(); }

// The fixed entropy text that binds a sealed link.bin to this program.
inline constexpr std::string_view kLinkStoreEntropy = "quorblend-link-v01";

// %LOCALAPPDATA%\Quorblend\link.bin; "." in place of the folder when LOCALAPPDATA is unset or not
// text, and the relative Quorblend\link.bin when it is empty.
std::filesystem::path link_store_path();
// link.tmp beside it, where a save puts the new bytes first.
std::filesystem::path link_store_temp_path();

// Under the handle's lock: when the slot is empty, loads link.bin or creates a fresh identity (and
// saves it). A missing, unreadable, unsealable or unparsable file gives a fresh identity with no pinned
// phones. Returns another reference to the same handle.
LinkStoreHandle load_or_create_link_store(const LinkStoreHandle& handle);

struct LinkStoreError {
  std::string text;  // shown after the caller's own prefix
};

// Writes link.bin: creates the folder, serialises, seals ("sellado DPAPI" on failure) and replaces the
// file through link.tmp in one atomic step, so a failure or a crash leaves the old file whole.
std::expected<void, LinkStoreError> save_link_store(const LinkStore& store);

// Pins (or re-pins, replacing key and label) a server, then saves.
std::expected<void, LinkStoreError> pin_peer(LinkStore& store, std::string_view server_id, const Key32& static_key,
                                             std::string_view label);

// Removes a server if present, then saves in every case.
std::expected<void, LinkStoreError> forget_pinned_peer(LinkStore& store, std::string_view server_id);

// The caller passes the locked store, or nothing when the slot is empty: nothing when no store was
// passed; true when the save succeeded; false when it failed.
std::optional<bool> forget_peer_if_loaded(LinkStore* store, std::string_view server_id);

// The pinned key of a server; nothing when it is not pinned or its entry is not 64 hex digits.
std::optional<Key32> pinned_static_for(const std::map<std::string, PinnedPeer>& peers, std::string_view server_id);

// What the owner compares before approving a phone: SHA-256 of the static key, 64 lower-case hex digits.
std::string key_fingerprint(const Key32& static_key);

// 64 lower-case hex digits, high digit first.
std::string key_to_hex(std::span<const std::uint8_t, 32> key);
// Exactly 64 hex digits (either case) to 32 bytes; anything else gives nothing.
std::optional<Key32> key_from_hex(std::string_view hex);

struct LinkKeyPair {
  Key32 private_key{};
  Key32 public_key{};
};

// A new key pair: RFC 9180 DeriveKeyPair for DHKEM(X25519, HKDF-SHA256) over 32 random bytes.
std::optional<LinkKeyPair> generate_link_keypair();
// The derivation alone, from given input keying material (the RFC's test vectors check it).
std::optional<LinkKeyPair> derive_link_keypair(std::span<const std::uint8_t> ikm);

// The store's sealing for the current user with the fixed entropy; nothing when the system refuses.
std::optional<Bytes> dpapi_seal(std::span<const std::uint8_t> plain);
std::optional<Bytes> dpapi_unseal(std::span<const std::uint8_t> blob);

// The compact JSON text of the store, and its strict reader (duplicate members, missing members and
// wrong types are errors; unknown members are ignored).
std::string serialize_link_store(const LinkStore& store);
std::optional<LinkStore> parse_link_store(std::string_view json);

}  // namespace quorblend::zq::link
