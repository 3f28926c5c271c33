#pragma once
// The clients that completed pairing, by client key (see `paired_client_key`), kept in the shared host record under one lock and
// on disk in paired.json, which is read once at host start and rewritten whole after every change.
// The TLS client verifier admits only certificates this store knows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream_host/state/pairing_state.hpp"
#include "stream_host/state/store_file.hpp"

namespace quorblend::host {

struct HostShared;

struct Permissions {
  bool gamepad = true;
  bool keyboard = true;
  bool mouse = true;
  std::optional<bool> touch;  // unset: follows `mouse`
  bool clipboard = true;
  bool launch = true;
  bool commands = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct PairedClient {
  std::string device_name;
  std::string cert_der_hex;  // the certificate's DER in upper-case hexadecimal
  bool trusted = false;      // may let other devices in and change parental controls
  std::uint64_t paired_unix = 0;
  std::uint64_t last_seen_unix = 0;
  std::string device_key;  // the stable id the program's own phone app sends; empty for others
  Permissions permissions;
  friend bool operator==(const PairedClient&, const PairedClient&) = default;
};

struct PairedClients {
  // By client key, in byte-wise ascending order. The file's member keeps its name, so the files
  // written before still read.
  std::map<std::string, PairedClient> by_unique_id;
  friend bool operator==(const PairedClients&, const PairedClients&) = default;
};

// paired.json as the reader takes it, or why it is unreadable; and as it is written (two-space
// pretty JSON, no final newline).
std::expected<PairedClients, std::string> read_paired_clients(std::string_view bytes);
std::string render_paired_clients(const PairedClients& clients);

// Reads paired.json at `path`; an unusable file gives an empty store and is set aside.
PairedClients load_paired_clients(const std::filesystem::path& path, StoreLoad& load);

// Writes the whole map to `path` (the caller holds the store's lock).
std::expected<void, StoreError> write_paired_clients(const PairedClients& clients, const std::filesystem::path& path);
// Takes the lock and writes the store to the configuration's paired_path; a poisoned lock writes
// nothing.
void save_paired_clients(HostShared& shared);

// The key a pairing of (uniqueid, certificate) is stored under: the key of the record that holds this
// certificate already; else the uniqueid when no record has it; else, for another device sending the
// same uniqueid, the uniqueid, "#" and the certificate's short fingerprint. The device is its
// certificate, since the uniqueid travels in the clear and clients of one make all send the same one;
// records stored before keep the keys they have.
std::string paired_client_key(const PairedClients& clients, std::string_view uniqueid,
                              std::span<const std::uint8_t> cert_der);

// Records a completed pairing under `paired_client_key` and gives that key (the caller holds the lock
// and saves afterwards). Re-pairing the same certificate keeps its record's first pairing time and
// rights; a new certificate starts a record of its own. A device key proves nothing (it travels in the
// clear), so it never takes another record's place: that is `rebind_paired_client`, once the owner said so.
std::string upsert_paired_client(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                                 std::span<const std::uint8_t> cert_der, std::string_view device_key);
std::string upsert_paired_client(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                                 std::span<const std::uint8_t> cert_der, std::string_view device_key,
                                 std::uint64_t now_unix);

// The owner let a reinstalled device take the place of the record under `old_key`: that record goes
// (its certificate is no longer admitted), and the new certificate's record keeps its trust, rights
// and first pairing time. Gives the new record's key, which is `old_key` again when the uniqueid is
// the same. The caller holds the lock and saves afterwards.
std::string rebind_paired_client(PairedClients& clients, std::string_view old_key, std::string_view uniqueid,
                                 std::string_view device_name, std::span<const std::uint8_t> cert_der,
                                 std::string_view device_key, std::uint64_t now_unix);

// The paired device a new pairing may take the place of, to offer the owner: the record with this
// device key, else the most recently seen record stored under this uniqueid (alone or with a
// certificate mark) with this device name. Never the record of this very certificate, which simply
// pairs again.
std::optional<ReplaceableClient> replaceable_client(const PairedClients& clients, std::string_view uniqueid,
                                                    std::string_view device_name, std::string_view device_key,
                                                    std::span<const std::uint8_t> cert_der);

// A paired certificate came back over TLS: when its record's last-seen time is `kSeenSaveIntervalSecs`
// old or more, it moves to `now_unix` and the file is rewritten; a device that polls does not rewrite
// it at every request.
inline constexpr std::uint64_t kSeenSaveIntervalSecs = 60;
void note_paired_client_seen(HostShared& shared, std::span<const std::uint8_t> cert_der, std::uint64_t now_unix);

// Whether a record is stored under this client key. Pair status is never decided by it: only the
// client's certificate tells whether it paired.
bool is_client_paired(HostShared& shared, std::string_view key);
bool is_paired_certificate(HostShared& shared, std::span<const std::uint8_t> cert_der);
bool is_trusted_certificate(const PairedClients& clients, std::span<const std::uint8_t> cert_der);
// (uniqueid, device name) of the first record in uniqueid order with this device key.
std::optional<std::pair<std::string, std::string>> find_by_device_key(const PairedClients& clients,
                                                                      std::string_view device_key);
std::vector<std::pair<std::string, std::string>> list_paired_clients(const PairedClients& clients);
bool remove_paired_client(PairedClients& clients, std::string_view uniqueid);
Permissions stored_permissions(const PairedClients& clients, std::string_view uniqueid);
// The rights that apply: touch set, and narrowed by the client's parental profile.
Permissions client_permissions(HostShared& shared, std::string_view uniqueid);

}  // namespace quorblend::host
