#pragma once
// Diagnostic text forms of the host's records: "Name { field: value, .. }" on one line, or one field
// per line indented four spaces. Nested records are rendered in the same mode and indented with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorblend::host::debug {

std::string quoted(std::string_view text);

template <class T, class F>
std::string optional_of(const std::optional<T>& value, F render) {
  return value ? "Some(" + render(*value) + ")" : std::string("None");
}

inline std::string flag(bool value) { return value ? "true" : "false"; }

class Record {
 public:
  Record(std::string_view name, bool pretty) : pretty_(pretty), out_(name) {}

  Record& field(std::string_view name, std::string_view value) {
    if (pretty_) {
      out_ += first_ ? " {\n" : "";
      out_ += "    ";
      out_ += name;
      out_ += ": ";
      append_indented(value);
      out_ += ",\n";
    } else {
      out_ += first_ ? " { " : ", ";
      out_ += name;
      out_ += ": ";
      out_ += value;
    }
    first_ = false;
    return *this;
  }

  // Ends with the marker for members that are not shown.
  std::string finish_non_exhaustive() {
    if (pretty_) return std::move(out_) + (first_ ? " {\n" : "") + "    ..\n}";
    return std::move(out_) + (first_ ? " { .. }" : ", .. }");
  }

  std::string finish() {
    if (first_) return std::move(out_);
    return std::move(out_) + (pretty_ ? "}" : " }");
  }

 private:
  void append_indented(std::string_view value) {
    for (const char c : value) {
      out_.push_back(c);
      if (c == '\n') out_ += "    ";
    }
  }

  bool pretty_;
  bool first_ = true;
  std::string out_;
};

}  // namespace quorblend::host::debug
