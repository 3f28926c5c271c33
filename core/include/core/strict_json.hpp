#pragma once
// The strict JSON reader of the host's store files. Unlike a plain DOM reader it keeps every member
// of an object in file order, repeats included, so each store can refuse or accept a repeated key
// by its own rule. Exactly one value with only JSON white space (space, tab, LF, CR) around it; a
// byte-order mark, invalid UTF-8 or nesting deeper than the stores ever need make the text invalid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorblend::host::json {

struct Value {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Integer: a negative number
  std::uint64_t unsigned_ = 0;  // Kind::Unsigned: a non-negative integer that fits in 64 bits
  std::string text;             // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in file order

  // Out of line, where Value is complete: a member vector of pairs holding Value cannot be destroyed or
  // copied inside Value's own definition (clang refuses what g++ lets through).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

inline constexpr std::size_t kMaxDepth = 32;

// The parsed value, or the reader's reason for refusing the text.
struct ParseResult {
  std::optional<Value> value;
  std::string error;
};
ParseResult parse(std::string_view text);

// True when no member name of the object is given twice (sorting, so a huge object costs no more
// than reading it).
bool has_unique_member_names(const Value& object);

// Typed views of one value. Each gives nothing when the value has another JSON type or is out of
// range; null is never a number, text or flag.
std::optional<std::uint64_t> as_u64(const Value& v);
std::optional<std::uint32_t> as_u32(const Value& v);
std::optional<std::uint16_t> as_u16(const Value& v);
std::optional<std::uint8_t> as_u8(const Value& v);
std::optional<bool> as_bool(const Value& v);
const std::string* as_string(const Value& v);

// A record written as an object (members by name, any order, unknown names skipped) or as an array
// of its field values in declared order. Values missing at the end of an array are absent; a value
// beyond the last field, a repeated member name and any other JSON type are refusals.
class RecordReader {
 public:
  static std::optional<RecordReader> open(const Value& v, std::vector<std::string_view> fields);
  // The field's value, or null when it is absent.
  const Value* get(std::string_view field) const;

 private:
  std::vector<std::string_view> fields_;
  std::vector<const Value*> values_;
};

// Only objects: the same rules without the array form.
std::optional<RecordReader> open_object_record(const Value& v, std::vector<std::string_view> fields);

}  // namespace quorblend::host::json
