/*
 * Lists and configures audio endpoints through the OS seam and finds a virtual cable by the names
 * of its two ends. Most calls pass straight to the os functions; the work done here is name
 * matching and parsing the small text record of a sink and a previous default. The cable search
 * lists the render and capture endpoints afresh on each call and keeps nothing between calls.
 */
#include <fstream>
#include <iterator>

#include "audio_os.hpp"
#include "platform/text.hpp"
#include "stream_audio/cable.hpp"
#include "stream_audio/endpoints.hpp"

namespace quorblend::audio {

namespace {

// Unicode White_Space removed at both ends.
std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!platform::is_unicode_whitespace(platform::next_code_point(s, next))) break;
    begin = next;
  }
  // end follows the last code point that is not white space, so inner spaces stay: "  a b " gives
  // begin 2, end 5 and "a b". Text of white space alone leaves end equal to begin and gives an
  // empty string.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const char32_t c = platform::next_code_point(s, pos);
    if (!platform::is_unicode_whitespace(c)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

// Bytes outside A-Z pass unchanged, so multi-byte UTF-8 sequences stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Each whole word "Input" (in any of its three usual spellings) becomes "Output".
std::string input_to_output(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"Input", "Output"}, {"INPUT", "OUTPUT"}, {"input", "output"}};
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kWords) {
      // A letter on either side blocks the match, so "Inputs" stays as it is while "CABLE Input"
      // becomes "CABLE Output". Digits, spaces and brackets count as word ends.
      if (name.substr(i).starts_with(from) && (i == 0 || !is_letter(name[i - 1])) &&
          (i + from.size() == name.size() || !is_letter(name[i + from.size()]))) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(name[i++]);
  }
  return out;
}

}  // namespace

std::expected<std::vector<AudioEndpoint>, AudioError> list_audio_endpoints(Direction direction) {
  return os::list_endpoints(direction);
}

std::uint32_t query_endpoint_channel_count(std::string_view id) { return os::render_channel_count(id); }

std::vector<RenderDevice> list_render_devices_for_ui() {
  std::vector<RenderDevice> out;
  const auto list = list_audio_endpoints(Direction::Render);
  // A failed listing looks the same to the caller as a PC without render devices: an empty list.
  if (!list) return out;
  for (const auto& e : *list) out.push_back(RenderDevice{e.id, e.name, e.is_default, e.channels});
  return out;
}

std::expected<void, AudioError> set_default_audio_endpoint(std::string_view id) { return os::set_default_endpoint(id); }

std::expected<void, AudioError> set_endpoint_device_format(std::string_view id, std::uint32_t channels,
                                                           std::uint32_t bits) {
  return os::set_device_format(id, channels, bits);
}

// Needs both a sink= and a prev= line with a value that is not blank; otherwise the whole record
// counts as absent. Other lines are skipped, and a repeated key takes its last value.
std::optional<AudioDefaultRecord> read_audio_default_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
  std::optional<std::string> sink, prev;
  std::size_t start = 0;
  // Without a final newline, end becomes text.size() and start one more, which ends the loop. The
  // <= lets through an empty last line, which matches neither key.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("sink=")) sink = trim_unicode(line.substr(5));
    if (line.starts_with("prev=")) prev = trim_unicode(line.substr(5));
    start = end + 1;
  }
  if (!sink || !prev || sink->empty() || prev->empty()) return std::nullopt;
  return AudioDefaultRecord{*sink, *prev};
}

bool is_cable_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  for (std::string_view keyword : {"cable", "virtual", "voicemeeter", "vb-audio"}) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// The rewrite runs from render to capture: what programs play into "CABLE Input" is recorded from
// "CABLE Output". Equal names also pair, and both names must pass is_cable_name.
bool cable_names_pair(std::string_view render_name, std::string_view capture_name) {
  if (!is_cable_name(render_name) || !is_cable_name(capture_name)) return false;
  return render_name == capture_name || input_to_output(render_name) == capture_name;
}

std::optional<VirtualCable> find_virtual_audio_cable() {
  const auto renders = list_audio_endpoints(Direction::Render);
  if (!renders) return std::nullopt;
  const auto captures = list_audio_endpoints(Direction::Capture);
  if (!captures) return std::nullopt;
  for (const auto& r : *renders) {
    if (!is_cable_name(r.name)) continue;
    for (const auto& c : *captures) {
      // The first match in listing order wins when several cables are installed.
      if (cable_names_pair(r.name, c.name)) return VirtualCable{r, c};
    }
  }
  return std::nullopt;
}

}  // namespace quorblend::audio
