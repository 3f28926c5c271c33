#include "stream_host/state/parental_store.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"
#include "store_file_internal.hpp"

namespace quorblend::host {
namespace {

using json::Value;

// Object members by name with no name given twice (maps included: a repeated key is not ours).
bool unique_members(const Value& v) { return v.is_object() && json::has_unique_member_names(v); }

std::optional<Slot> read_slot(const Value& v) {
  const auto r = json::open_object_record(v, {"days", "from", "to"});
  if (!r) return std::nullopt;
  const Value* days = r->get("days");
  const Value* from = r->get("from");
  const Value* to = r->get("to");
  if (!days || !from || !to) return std::nullopt;
  const auto d = json::as_u8(*days);
  const auto f = json::as_u16(*from);
  const auto t = json::as_u16(*to);
  if (!d || !f || !t) return std::nullopt;
  return Slot{*d, *f, *t};
}

std::optional<InputScope> read_scope(const Value& v) {
  const std::string* s = json::as_string(v);
  if (!s) return std::nullopt;
  if (*s == "Pad") return InputScope::Pad;
  if (*s == "PadTouch") return InputScope::PadTouch;
  if (*s == "All") return InputScope::All;
  return std::nullopt;
}

std::optional<Profile> read_parental_profile(const Value& v) {
  const auto r = json::open_object_record(v, {"name", "session_min", "day_min", "windows", "apps", "input"});
  if (!r) return std::nullopt;
  const Value* name = r->get("name");
  const Value* session_min = r->get("session_min");
  const Value* day_min = r->get("day_min");
  const Value* windows = r->get("windows");
  const Value* input = r->get("input");
  if (!name || !session_min || !day_min || !windows || !input) return std::nullopt;
  Profile p;
  const std::string* n = json::as_string(*name);
  const auto s = json::as_u32(*session_min);
  const auto d = json::as_u32(*day_min);
  const auto scope = read_scope(*input);
  if (!n || !s || !d || !scope || !windows->is_array()) return std::nullopt;
  p.name = *n;
  p.session_min = *s;
  p.day_min = *d;
  p.input = *scope;
  for (const Value& w : windows->items) {
    const auto slot = read_slot(w);
    if (!slot) return std::nullopt;
    p.windows.push_back(*slot);
  }
  if (const Value* apps = r->get("apps"); apps && apps->kind != Value::Kind::Null) {
    if (!apps->is_array()) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (const Value& a : apps->items) {
      const auto id = json::as_u32(a);
      if (!id) return std::nullopt;
      ids.push_back(*id);
    }
    p.apps = std::move(ids);
  }
  return p;
}

bool read_usage(const Value& v, UsageMap& out) {
  if (!unique_members(v)) return false;
  for (const auto& [date, clients] : v.members) {
    if (!unique_members(clients)) return false;
    auto& by_client = out[date];
    for (const auto& [client, apps] : clients.members) {
      if (!unique_members(apps)) return false;
      auto& by_app = by_client[client];
      for (const auto& [app, seconds] : apps.members) {
        const auto s = json::as_u64(seconds);
        if (!s) return false;
        by_app[app] = *s;
      }
    }
  }
  return true;
}

nlohmann::ordered_json profile_json(const Profile& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = p.name;
  out["session_min"] = p.session_min;
  out["day_min"] = p.day_min;
  auto windows = nlohmann::ordered_json::array();
  for (const Slot& s : p.windows) {
    nlohmann::ordered_json slot = nlohmann::ordered_json::object();
    slot["days"] = s.days;
    slot["from"] = s.from;
    slot["to"] = s.to;
    windows.push_back(std::move(slot));
  }
  out["windows"] = std::move(windows);
  if (p.apps) {
    out["apps"] = *p.apps;
  } else {
    out["apps"] = nullptr;
  }
  out["input"] = input_scope_file_name(p.input);
  return out;
}

}  // namespace

std::string_view input_scope_file_name(InputScope scope) {
  switch (scope) {
    case InputScope::Pad: return "Pad";
    case InputScope::PadTouch: return "PadTouch";
    case InputScope::All: return "All";
  }
  return "Pad";
}

std::expected<Store, std::string> read_parental_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.value) return std::unexpected(std::move(parsed.error));
  const auto root = json::open_object_record(*parsed.value, {"profiles", "usage"});
  if (!root) return std::unexpected(std::string("la raíz no es un objeto válido"));
  const Value* profiles = root->get("profiles");
  const Value* usage = root->get("usage");
  if (!profiles || !usage) return std::unexpected(std::string("faltan profiles o usage"));
  if (!unique_members(*profiles)) return std::unexpected(std::string("profiles no es válido"));
  Store store;
  for (const auto& [key, value] : profiles->members) {
    auto profile = read_parental_profile(value);
    if (!profile) return std::unexpected("el perfil «" + key + "» no es válido");
    store.profiles.emplace(key, std::move(*profile));
  }
  if (!read_usage(*usage, store.usage)) return std::unexpected(std::string("usage no es válido"));
  return store;
}

std::string write_parental_file(const Store& store) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
  for (const auto& [key, profile] : store.profiles) profiles[key] = profile_json(profile);
  root["profiles"] = std::move(profiles);
  nlohmann::ordered_json usage = nlohmann::ordered_json::object();
  for (const auto& [date, clients] : store.usage) {
    nlohmann::ordered_json by_client = nlohmann::ordered_json::object();
    for (const auto& [client, apps] : clients) {
      nlohmann::ordered_json by_app = nlohmann::ordered_json::object();
      for (const auto& [app, seconds] : apps) by_app[app] = seconds;
      by_client[client] = std::move(by_app);
    }
    usage[date] = std::move(by_client);
  }
  root["usage"] = std::move(usage);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path parental_path_beside(const std::filesystem::path& paired_path) {
  return paired_path.parent_path() / "parental.json";
}

Store load_parental_store(const std::filesystem::path& path, StoreLoad& load) {
  auto text = detail::read_store_file(path, load);
  if (!text) return {};
  auto store = read_parental_file(*text);
  if (!store) {
    detail::set_store_aside(path, std::move(store.error()), load);
    return {};
  }
  return std::move(*store);
}

void save_parental_store(ParentalControl& parental) {
  std::lock_guard saving(parental.save_lock_);
  std::string text;
  {
    auto store = parental.store.lock();
    text = write_parental_file(*store);
  }
  (void)detail::write_store_file(parental.path, text, json_temp_path(parental.path));
}

std::optional<Profile> parental_profile_for(ParentalControl& parental, std::string_view client_key) {
  auto store = parental.store.lock();
  const auto it = store->profiles.find(std::string(client_key));
  if (it == store->profiles.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Profile> snapshot_parental_profiles(ParentalControl& parental) {
  return parental.store.lock()->profiles;
}

void put_parental_profile(ParentalControl& parental, std::string_view client_key, Profile profile) {
  parental.store.lock()->profiles.insert_or_assign(std::string(client_key), std::move(profile));
  save_parental_store(parental);
}

bool remove_parental_profile(ParentalControl& parental, std::string_view client_key) {
  const bool removed = parental.store.lock()->profiles.erase(std::string(client_key)) > 0;
  if (removed) save_parental_store(parental);
  return removed;
}

bool apply_new_client_template(ParentalControl& parental, std::string_view client_key, std::string_view device_name) {
  {
    auto store = parental.store.lock();
    const auto tmpl = store->profiles.find(std::string(kNewClientTemplateKey));
    if (tmpl == store->profiles.end()) return false;
    if (store->profiles.contains(std::string(client_key))) return false;
    Profile copy = tmpl->second;
    if (copy.name.empty()) copy.name = std::string(device_name);
    store->profiles.emplace(std::string(client_key), std::move(copy));
  }
  save_parental_store(parental);
  return true;
}

void rekey_parental_client(ParentalControl& parental, std::string_view old_key, std::string_view new_key) {
  if (old_key == new_key) return;
  {
    auto store = parental.store.lock();
    const auto it = store->profiles.find(std::string(old_key));
    if (it == store->profiles.end()) return;
    Profile moved = std::move(it->second);
    store->profiles.erase(it);
    store->profiles.insert_or_assign(std::string(new_key), std::move(moved));
    for (auto& [date, clients] : store->usage) {
      const auto old_entry = clients.find(std::string(old_key));
      if (old_entry == clients.end()) continue;
      auto apps = std::move(old_entry->second);
      clients.erase(old_entry);
      auto& target = clients[std::string(new_key)];
      for (const auto& [app, seconds] : apps) target[app] += seconds;
    }
  }
  save_parental_store(parental);
}

bool profile_allows_app(const Profile& profile, std::uint32_t app_id) {
  if (!profile.apps) return app_id != 1;
  return std::find(profile.apps->begin(), profile.apps->end(), app_id) != profile.apps->end();
}

}  // namespace quorblend::host
