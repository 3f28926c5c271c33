#include "stream_host/state/paired_clients.hpp"

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"
#include "platform/files.hpp"
#include "store_file_internal.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/parental_store.hpp"

namespace quorblend::host {
namespace {

using json::RecordReader;
using json::Value;

std::optional<Permissions> read_permissions(const Value& v) {
  const auto r = RecordReader::open(v, {"gamepad", "keyboard", "mouse", "touch", "clipboard", "launch", "commands"});
  if (!r) return std::nullopt;
  Permissions p;
  for (auto [name, out] : {std::pair{"gamepad", &p.gamepad}, std::pair{"keyboard", &p.keyboard},
                           std::pair{"mouse", &p.mouse}, std::pair{"clipboard", &p.clipboard},
                           std::pair{"launch", &p.launch}, std::pair{"commands", &p.commands}}) {
    if (const Value* f = r->get(name)) {
      const auto b = json::as_bool(*f);
      if (!b) return std::nullopt;
      *out = *b;
    }
  }
  if (const Value* touch = r->get("touch"); touch && touch->kind != Value::Kind::Null) {
    const auto b = json::as_bool(*touch);
    if (!b) return std::nullopt;
    p.touch = *b;
  }
  return p;
}

std::optional<PairedClient> read_client(const Value& v) {
  const auto r = RecordReader::open(
      v, {"device_name", "cert_der_hex", "trusted", "paired_unix", "last_seen_unix", "device_key", "permissions"});
  if (!r) return std::nullopt;
  const Value* name = r->get("device_name");
  const Value* cert = r->get("cert_der_hex");
  if (!name || !cert) return std::nullopt;
  PairedClient c;
  const std::string* name_text = json::as_string(*name);
  const std::string* cert_text = json::as_string(*cert);
  if (!name_text || !cert_text) return std::nullopt;
  c.device_name = *name_text;
  c.cert_der_hex = *cert_text;
  if (const Value* trusted = r->get("trusted")) {
    const auto b = json::as_bool(*trusted);
    if (!b) return std::nullopt;
    c.trusted = *b;
  }
  for (auto [field, out] : {std::pair{"paired_unix", &c.paired_unix}, std::pair{"last_seen_unix", &c.last_seen_unix}}) {
    if (const Value* f = r->get(field)) {
      const auto n = json::as_u64(*f);
      if (!n) return std::nullopt;
      *out = *n;
    }
  }
  if (const Value* key = r->get("device_key")) {
    const std::string* k = json::as_string(*key);
    if (!k) return std::nullopt;
    c.device_key = *k;
  }
  if (const Value* perms = r->get("permissions")) {
    auto p = read_permissions(*perms);
    if (!p) return std::nullopt;
    c.permissions = *p;
  }
  return c;
}

nlohmann::ordered_json client_json(const PairedClient& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device_name"] = c.device_name;
  out["cert_der_hex"] = c.cert_der_hex;
  out["trusted"] = c.trusted;
  out["paired_unix"] = c.paired_unix;
  out["last_seen_unix"] = c.last_seen_unix;
  out["device_key"] = c.device_key;
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["gamepad"] = c.permissions.gamepad;
  p["keyboard"] = c.permissions.keyboard;
  p["mouse"] = c.permissions.mouse;
  if (c.permissions.touch) {
    p["touch"] = *c.permissions.touch;
  } else {
    p["touch"] = nullptr;
  }
  p["clipboard"] = c.permissions.clipboard;
  p["launch"] = c.permissions.launch;
  p["commands"] = c.permissions.commands;
  out["permissions"] = std::move(p);
  return out;
}

}  // namespace

std::expected<PairedClients, std::string> read_paired_clients(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed.value) return std::unexpected(std::move(parsed.error));
  const auto root = RecordReader::open(*parsed.value, {"by_unique_id"});
  if (!root) return std::unexpected(std::string("la raíz no es un objeto válido"));
  const Value* map = root->get("by_unique_id");
  if (!map || !map->is_object()) return std::unexpected(std::string("falta by_unique_id"));
  PairedClients clients;
  for (const auto& [uniqueid, value] : map->members) {
    auto client = read_client(value);
    if (!client) return std::unexpected("el cliente «" + uniqueid + "» no es válido");
    // A uniqueid given twice keeps the later record.
    clients.by_unique_id.insert_or_assign(uniqueid, std::move(*client));
  }
  return clients;
}

std::string render_paired_clients(const PairedClients& clients) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [uniqueid, client] : clients.by_unique_id) map[uniqueid] = client_json(client);
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["by_unique_id"] = std::move(map);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PairedClients load_paired_clients(const std::filesystem::path& path, StoreLoad& load) {
  auto text = detail::read_store_file(path, load);
  if (!text) return {};
  auto clients = read_paired_clients(*text);
  if (!clients) {
    detail::set_store_aside(path, std::move(clients.error()), load);
    return {};
  }
  return std::move(*clients);
}

std::expected<void, StoreError> write_paired_clients(const PairedClients& clients, const std::filesystem::path& path) {
  return detail::write_store_file(path, render_paired_clients(clients), platform::sibling_temp(path));
}

void save_paired_clients(HostShared& shared) {
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return;
  (void)write_paired_clients(*clients, shared.config.paired_path);
}

std::string paired_client_key(const PairedClients& clients, std::string_view uniqueid,
                              std::span<const std::uint8_t> cert_der) {
  const std::string hex = encode_hex_upper(cert_der);
  for (const auto& [key, client] : clients.by_unique_id) {
    if (client.cert_der_hex == hex) return key;
  }
  std::string key(uniqueid);
  if (!clients.by_unique_id.contains(key)) return key;
  // Clients of one make all send one uniqueid: another certificate under it is another device.
  key += '#';
  key += short_fingerprint(cert_der);
  // A uniqueid may itself look like a key made here; a count then keeps the two apart.
  for (std::size_t n = 2; clients.by_unique_id.contains(key); ++n) {
    key = std::string(uniqueid) + '#' + short_fingerprint(cert_der) + '-' + std::to_string(n);
  }
  return key;
}

std::string upsert_paired_client(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                                 std::span<const std::uint8_t> cert_der, std::string_view device_key) {
  return upsert_paired_client(clients, uniqueid, device_name, cert_der, device_key, unix_now_secs());
}

std::string upsert_paired_client(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                                 std::span<const std::uint8_t> cert_der, std::string_view device_key,
                                 std::uint64_t now_unix) {
  auto& map = clients.by_unique_id;
  const std::string key = paired_client_key(clients, uniqueid, cert_der);
  PairedClient record;
  record.paired_unix = now_unix;
  if (const auto it = map.find(key); it != map.end()) {
    record.trusted = it->second.trusted;
    record.permissions = it->second.permissions;
    if (it->second.paired_unix != 0) record.paired_unix = it->second.paired_unix;
  }
  record.device_name = std::string(device_name);
  record.cert_der_hex = encode_hex_upper(cert_der);
  record.last_seen_unix = now_unix;
  record.device_key = std::string(device_key);
  map.insert_or_assign(key, std::move(record));
  return key;
}

std::string rebind_paired_client(PairedClients& clients, std::string_view old_key, std::string_view uniqueid,
                                 std::string_view device_name, std::span<const std::uint8_t> cert_der,
                                 std::string_view device_key, std::uint64_t now_unix) {
  auto old = clients.by_unique_id.extract(std::string(old_key));
  if (old.empty()) return upsert_paired_client(clients, uniqueid, device_name, cert_der, device_key, now_unix);
  const PairedClient& from = old.mapped();
  PairedClient record;
  record.device_name = std::string(device_name);
  record.cert_der_hex = encode_hex_upper(cert_der);
  record.trusted = from.trusted;
  record.permissions = from.permissions;
  record.paired_unix = from.paired_unix != 0 ? from.paired_unix : now_unix;
  record.last_seen_unix = now_unix;
  record.device_key = device_key.empty() ? from.device_key : std::string(device_key);
  const std::string key = paired_client_key(clients, uniqueid, cert_der);
  clients.by_unique_id.insert_or_assign(key, std::move(record));
  return key;
}

std::optional<ReplaceableClient> replaceable_client(const PairedClients& clients, std::string_view uniqueid,
                                                    std::string_view device_name, std::string_view device_key,
                                                    std::span<const std::uint8_t> cert_der) {
  const std::string hex = encode_hex_upper(cert_der);
  const std::string marked = std::string(uniqueid) + '#';
  const std::pair<const std::string, PairedClient>* best = nullptr;
  for (const auto& entry : clients.by_unique_id) {
    const PairedClient& client = entry.second;
    if (client.cert_der_hex == hex) continue;
    if (!device_key.empty() && client.device_key == device_key) return ReplaceableClient{entry.first, client.device_name};
    const bool same_uniqueid = entry.first == uniqueid || entry.first.starts_with(marked);
    if (same_uniqueid && client.device_name == device_name &&
        (best == nullptr || client.last_seen_unix > best->second.last_seen_unix)) {
      best = &entry;
    }
  }
  if (best == nullptr) return std::nullopt;
  return ReplaceableClient{best->first, best->second.device_name};
}

void note_paired_client_seen(HostShared& shared, std::span<const std::uint8_t> cert_der, std::uint64_t now_unix) {
  const std::string hex = encode_hex_upper(cert_der);
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return;
  for (auto& [key, client] : clients->by_unique_id) {
    if (client.cert_der_hex != hex) continue;
    // Memory and file move together, so the time shown is never one the file would lose.
    if (now_unix < client.last_seen_unix || now_unix - client.last_seen_unix < kSeenSaveIntervalSecs) return;
    client.last_seen_unix = now_unix;
    (void)write_paired_clients(*clients, shared.config.paired_path);
    return;
  }
}

bool is_client_paired(HostShared& shared, std::string_view uniqueid) {
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return false;
  return clients->by_unique_id.contains(std::string(uniqueid));
}

bool is_paired_certificate(HostShared& shared, std::span<const std::uint8_t> cert_der) {
  const std::string hex = encode_hex_upper(cert_der);
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return false;
  for (const auto& [id, client] : clients->by_unique_id) {
    if (client.cert_der_hex == hex) return true;
  }
  return false;
}

bool is_trusted_certificate(const PairedClients& clients, std::span<const std::uint8_t> cert_der) {
  const std::string hex = encode_hex_upper(cert_der);
  for (const auto& [id, client] : clients.by_unique_id) {
    if (client.trusted && client.cert_der_hex == hex) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> find_by_device_key(const PairedClients& clients,
                                                                      std::string_view device_key) {
  if (device_key.empty()) return std::nullopt;
  for (const auto& [id, client] : clients.by_unique_id) {
    if (client.device_key == device_key) return std::pair{id, client.device_name};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> list_paired_clients(const PairedClients& clients) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, client] : clients.by_unique_id) out.emplace_back(id, client.device_name);
  return out;
}

bool remove_paired_client(PairedClients& clients, std::string_view uniqueid) {
  return clients.by_unique_id.erase(std::string(uniqueid)) > 0;
}

Permissions stored_permissions(const PairedClients& clients, std::string_view uniqueid) {
  const auto it = clients.by_unique_id.find(std::string(uniqueid));
  return it == clients.by_unique_id.end() ? Permissions{} : it->second.permissions;
}

Permissions client_permissions(HostShared& shared, std::string_view uniqueid) {
  Permissions p;
  {
    auto clients = shared.paired_clients.lock();
    if (!clients.poisoned()) p = stored_permissions(*clients, uniqueid);
  }
  if (!p.touch) p.touch = p.mouse;
  if (!uniqueid.empty()) {
    if (const auto profile = parental_profile_for(shared.parental, uniqueid)) {
      switch (profile->input) {
        case InputScope::Pad:
          p.keyboard = p.mouse = false;
          p.touch = false;
          break;
        case InputScope::PadTouch:
          p.keyboard = p.mouse = false;
          break;
        case InputScope::All:
          break;
      }
      p.commands = false;
    }
  }
  return p;
}

}  // namespace quorblend::host
