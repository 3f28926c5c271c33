/*
 * Holds a registry in memory: two roots, each a tree of keys with typed values. The public calls
 * take the one shared mutex and then walk the tree, through find_key for reads and deletes and
 * make_key for writes. The helpers don't lock, so the pointers and references they return hold
 * only while the caller keeps the mutex. Names match by their ASCII lower case, while the first
 * spelling of a key is kept for listing.
 */
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include "platform/environment.hpp"
#include "platform/sim/registry_control.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {
namespace {

struct TextValue {
  std::string text;
  // Environment references are replaced at each read, not when the value is stored, so a later
  // change of a variable shows.
  bool expandable = false;
};
// A type apart from TextValue lets the variant tell raw bytes from text; both typed readers answer
// nullopt for it.
struct BinaryValue {
  std::string bytes;
};
using Value = std::variant<TextValue, std::uint32_t, BinaryValue>;

struct Key {
  std::string name;  // as created
  std::map<std::string, Value> values;  // by lower-cased name
  std::map<std::string, Key> subkeys;   // by lower-cased name
};

struct Registry {
  std::mutex mutex;
  Key roots[2];
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z stay as they are, so names that differ only in the case of an accented
    // letter are different names.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parts are views into `path`, and registry_delete_key relies on that to compute an offset.
// Empty parts are dropped, so doubled, leading and trailing backslashes don't matter.
std::vector<std::string_view> split_key(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

Key* find_key(RegistryRoot root, std::string_view path) {
  // The mask keeps the index inside the two-element array.
  Key* key = &registry().roots[static_cast<int>(root) & 1];
  for (auto part : split_key(path)) {
    auto it = key->subkeys.find(lower(part));
    if (it == key->subkeys.end()) return nullptr;
    key = &it->second;
  }
  return key;
}

Key& make_key(RegistryRoot root, std::string_view path) {
  Key* key = &registry().roots[static_cast<int>(root) & 1];
  for (auto part : split_key(path)) {
    // operator[] adds a missing level, so one write creates the whole path.
    Key& sub = key->subkeys[lower(part)];
    if (sub.name.empty()) sub.name = std::string(part);
    key = &sub;
  }
  return *key;
}

// Replaces %NAME% in a single pass; inserted text is not expanded again. An unknown name keeps its
// percent sign and the scan moves on by one character, so its closing sign can open the next name:
// with only PATH set, "%NO%PATH%" gives "%NO" and then the value of PATH.
std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%') {
      const std::size_t end = text.find('%', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        if (auto v = env_var_exact(text.substr(i + 1, end - i - 1))) {
          out += *v;
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key, std::string_view value) {
  std::lock_guard lock(registry().mutex);
  Key* k = find_key(root, key);
  if (k == nullptr) return std::nullopt;
  auto it = k->values.find(lower(value));
  if (it == k->values.end()) return std::nullopt;
  const auto* text = std::get_if<TextValue>(&it->second);
  if (text == nullptr) return std::nullopt;
  std::string result = text->expandable ? expand(text->text) : text->text;
  // What Windows would hand back: UTF-16 with a terminator, refused past the buffer's size.
  if ((to_wide_nul(result).size() + 1) * 2 > kRegistryTextBytes) return std::nullopt;
  // The cut comes after the size check, so text behind an embedded NUL still counts towards the
  // limit.
  if (const auto nul = result.find('\0'); nul != std::string::npos) result.resize(nul);
  return result;
}

std::optional<std::uint32_t> read_registry_dword(RegistryRoot root, std::string_view key, std::string_view value) {
  std::lock_guard lock(registry().mutex);
  Key* k = find_key(root, key);
  if (k == nullptr) return std::nullopt;
  auto it = k->values.find(lower(value));
  if (it == k->values.end()) return std::nullopt;
  const auto* dword = std::get_if<std::uint32_t>(&it->second);
  if (dword == nullptr) return std::nullopt;
  return *dword;
}

std::vector<std::string> list_registry_subkeys(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(registry().mutex);
  std::vector<std::string> out;
  Key* k = find_key(root, key);
  if (k == nullptr) return out;
  for (const auto& [_, sub] : k->subkeys) {
    // The map is ordered by lower-cased name, so the cap keeps the first names in that order.
    if (out.size() >= kRegistrySubkeyCap) break;
    out.push_back(sub.name);
  }
  return out;
}

namespace sim {

void registry_set_text(RegistryRoot root, std::string_view key, std::string_view name, std::string_view value,
                       bool expandable) {
  std::lock_guard lock(registry().mutex);
  // Replaces an existing value of the same name, whatever its type was.
  make_key(root, key).values[lower(name)] = TextValue{std::string(value), expandable};
}

void registry_set_dword(RegistryRoot root, std::string_view key, std::string_view name, std::uint32_t value) {
  std::lock_guard lock(registry().mutex);
  make_key(root, key).values[lower(name)] = value;
}

void registry_set_binary(RegistryRoot root, std::string_view key, std::string_view name, std::string_view bytes) {
  std::lock_guard lock(registry().mutex);
  make_key(root, key).values[lower(name)] = BinaryValue{std::string(bytes)};
}

void registry_create_key(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(registry().mutex);
  make_key(root, key);
}

void registry_delete_key(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(registry().mutex);
  auto parts = split_key(key);
  // A path without parts names the root itself, which is not deleted here.
  if (parts.empty()) return;
  const std::string_view last = parts.back();
  // `last` points into `key`, so the pointer difference is its offset. For Soft\App it is 5, and
  // the parent becomes "Soft\", whose trailing backslash split_key ignores. Erasing the entry
  // takes its whole subtree along.
  const std::string parent(key.substr(0, static_cast<std::size_t>(last.data() - key.data())));
  if (Key* p = find_key(root, parent)) p->subkeys.erase(lower(last));
}

void registry_delete_value(RegistryRoot root, std::string_view key, std::string_view name) {
  std::lock_guard lock(registry().mutex);
  if (Key* k = find_key(root, key)) k->values.erase(lower(name));
}

void registry_clear() {
  std::lock_guard lock(registry().mutex);
  for (Key& r : registry().roots) r = Key{};
}

}  // namespace sim
}  // namespace quorblend::platform
