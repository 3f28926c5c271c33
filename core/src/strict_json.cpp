/*
 * Builds a Value tree from JSON text and offers typed, range-checked views of it. parse screens
 * the raw bytes, then lets nlohmann's SAX parser drive a TreeBuilder, which assembles nested
 * containers on a stack and hands over the finished root. RecordReader lays an object or array
 * over a list of field names and keeps pointers into the tree, so the tree must outlive the reader
 * and stay unmodified.
 */
#include "core/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace quorblend::host::json {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

namespace {

// Receives the parser's events in text order; a handler that returns false stops the parse.
// Scalars go straight to add, while a container waits on stack_ until its end event and is then
// added to its parent like a scalar.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() override { return add(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t i) override {
    Value v;
    // A non-negative number is stored as Unsigned whichever event delivers it, so as_u64 has one
    // kind to test.
    if (i >= 0) {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_ = static_cast<std::uint64_t>(i);
    } else {
      v.kind = Value::Kind::Integer;
      v.integer = i;
    }
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t u) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_ = u;
    return add(std::move(v));
  }
  // Only the kind is kept, not the number: 1.0 arrives here and is therefore refused by the
  // integer views.
  bool number_float(number_float_t, const string_t&) override {
    Value v;
    v.kind = Value::Kind::Float;
    return add(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = "JSON no válido en el byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

  std::optional<Value> take_root() { return std::move(root_); }
  std::string error() const { return error_.empty() ? std::string("JSON no válido") : error_; }

 private:
  bool open(Value::Kind kind) {
    // stack_ holds the containers still open, so 32 nested levels pass and the 33rd is refused.
    // The limit also bounds the recursion when a Value tree is copied or destroyed.
    if (stack_.size() >= kMaxDepth) {
      error_ = "JSON anidado demasiado hondo";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    // The container's own key is set aside because its members will overwrite pending_key_. keys_
    // grows and shrinks with stack_; the entry is empty for the root and for array elements.
    keys_.push_back(std::move(pending_key_));
    pending_key_.clear();
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    // Brings back the key the container was opened under, which add needs for the parent: in
    // {"a":{"b":1}}, closing the inner object restores "a".
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    // With no container open, the value is the root itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      // Appending instead of looking the name up is what keeps repeated keys and file order.
      parent.members.emplace_back(std::move(pending_key_), std::move(v));
      pending_key_.clear();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

ParseResult parse(std::string_view text) {
  // The library skips a byte-order mark by itself; the stores are written without one and a file
  // that starts with it is not theirs.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return {std::nullopt, "el archivo empieza con una marca de orden de bytes"};
  }
  if (!is_valid_utf8(text)) return {std::nullopt, "el archivo no es UTF-8 válido"};
  TreeBuilder builder;
  bool ok = false;
  try {
    // The final true makes the parser refuse anything but white space after the value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return {std::nullopt, ex.what()};
  }
  if (!ok) return {std::nullopt, builder.error()};
  auto root = builder.take_root();
  if (!root) return {std::nullopt, "el archivo está vacío"};
  return {std::move(root), {}};
}

bool has_unique_member_names(const Value& object) {
  std::vector<std::string_view> names;
  names.reserve(object.members.size());
  for (const auto& member : object.members) names.push_back(member.first);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Negative numbers are Integer and fractions Float, so both give nothing here. The narrower views
// add their own limit: 256 passes as_u16 but not as_u8.
std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.kind != Value::Kind::Unsigned) return std::nullopt;
  return v.unsigned_;
}

std::optional<std::uint32_t> as_u32(const Value& v) {
  const auto u = as_u64(v);
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::optional<std::uint16_t> as_u16(const Value& v) {
  const auto u = as_u64(v);
  if (!u || *u > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*u);
}

std::optional<std::uint8_t> as_u8(const Value& v) {
  const auto u = as_u64(v);
  if (!u || *u > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  return static_cast<std::uint8_t>(*u);
}

std::optional<bool> as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::nullopt;
  return v.boolean;
}

// The pointer refers into v and lasts no longer than its text.
const std::string* as_string(const Value& v) { return v.kind == Value::Kind::String ? &v.text : nullptr; }

// The field names are kept as views, so their characters must outlive the reader too.
std::optional<RecordReader> RecordReader::open(const Value& v, std::vector<std::string_view> fields) {
  RecordReader r;
  r.fields_ = std::move(fields);
  // A null pointer marks an absent field; a JSON null in the file gives a pointer to a Value of
  // kind Null instead.
  r.values_.assign(r.fields_.size(), nullptr);
  if (v.is_array()) {
    // Position decides the field: with fields a, b, c, the array [1, 2] leaves c absent, and four
    // items are refused.
    if (v.items.size() > r.fields_.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.items.size(); ++i) r.values_[i] = &v.items[i];
    return r;
  }
  // Repeats are refused before the lookup, where the last one would silently win; this covers
  // unknown names as well.
  if (!v.is_object() || !has_unique_member_names(v)) return std::nullopt;
  for (const auto& [name, value] : v.members) {
    for (std::size_t i = 0; i < r.fields_.size(); ++i) {
      if (r.fields_[i] == name) r.values_[i] = &value;
    }
  }
  return r;
}

std::optional<RecordReader> open_object_record(const Value& v, std::vector<std::string_view> fields) {
  // Turning arrays away first leaves only the object branch of open.
  if (!v.is_object()) return std::nullopt;
  return RecordReader::open(v, std::move(fields));
}

// A name that was not in the list given to open also returns null, just like an absent field.
const Value* RecordReader::get(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

}  // namespace quorblend::host::json
