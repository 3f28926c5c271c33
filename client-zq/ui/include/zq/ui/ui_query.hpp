#pragma once
// Readers of the query of a page call. The query is the text after the first '?' of the request target
// (empty when there is none), split at every '&' into pieces; each reader looks at the pieces in order
// and takes the first that fits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorblend::zq {

// The part after the first '?', or empty.
std::string_view query_of(std::string_view target);

// '+' is a blank; '%' and two hex digits is that byte (a '+' counts as the sign of a hex byte, as the
// usual unsigned reading allows); any other '%' stays. The bytes are then read as UTF-8 with U+FFFD for
// each invalid sequence.
std::string percent_decode(std::string_view text);

// The same bytes without the UTF-8 reading: for a caller that refuses what is not UTF-8 rather than
// take it repaired.
std::string percent_decode_bytes(std::string_view text);

// The raw rest of the first piece that begins with `prefix` (which carries its '=').
std::optional<std::string_view> query_piece_value(std::string_view query, std::string_view prefix);

// Whether every piece, keys and values, percent-decodes to valid UTF-8 ('+' and '%' read as above).
bool query_decodes_to_utf8(std::string_view query);

// Whether one piece equals `piece` exactly ("accept=1", "on=1").
bool query_has_piece(std::string_view query, std::string_view piece);

// The value of "key=" with every character that is not an ASCII letter or digit removed, nothing
// decoded; empty when missing.
std::string query_token(std::string_view query, std::string_view key);

// The value of "key=" percent-decoded, control characters removed; empty when missing.
std::string query_text(std::string_view query, std::string_view key);

// The value of the first piece beginning with `prefix`, percent-decoded; nothing when missing.
std::optional<std::string> query_text_opt(std::string_view query, std::string_view prefix);

// Decimal unsigned 32-bit with one optional leading '+'; nothing for an empty text, a lone sign, any
// other character or overflow.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// The value of the first piece beginning with `prefix`, percent-decoded and read as a decimal float (an
// optional sign, "inf" and "nan" read too); nothing when missing, unreadable or not finite.
std::optional<float> query_float(std::string_view query, std::string_view prefix);

// The first piece whose key is exactly `key` (a piece "key=..."), read with `parse_u32_decimal`; a
// later piece with the same key is not looked at.
std::optional<std::uint32_t> query_u32(std::string_view query, std::string_view key);

// `query_token` of the key read as hexadecimal (either case, leading zeros allowed), at most FFFF.
std::optional<std::uint16_t> query_hex_u16(std::string_view query, std::string_view key);

// `query_token` of the key as a decimal number capped at 100; 0 when empty or unreadable.
std::uint32_t query_percent(std::string_view query, std::string_view key);

}  // namespace quorblend::zq
