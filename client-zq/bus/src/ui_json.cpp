// The hub's hand-built bodies: the "status" body and the streaming host's snapshot.

#include <string>

#include "zq/core/text.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {

// Builds the body by plain appending, so each text, the variable names included, goes through
// json_quote before it joins the string. The pairs of vars keep their given order, and a name
// given twice is written twice. The finished string is moved into publish_status_event.
void send_status(UiBus& bus, std::string_view key, const std::vector<std::pair<std::string, std::string>>& vars,
                 std::string_view text, bool online) {
  std::string body = "{\"text\":";
  body += json_quote(text);
  body += ",\"online\":";
  body += online ? "true" : "false";
  body += ",\"key\":";
  body += json_quote(key);
  body += ",\"vars\":{";
  bool first = true;
  for (const auto& [name, value] : vars) {
    // The comma goes before each pair but the first, which leaves none trailing: two pairs give
    // {"a":"1","b":"2"} and no pairs give {}.
    if (!first) body += ',';
    first = false;
    body += json_quote(name);
    body += ':';
    body += json_quote(value);
  }
  body += "}}";
  publish_status_event(bus, std::move(body));
}

// Absent parts are written in two ways: pairing, session and error stay as keys holding null,
// while pairing_end is left out altogether.
std::string host_snapshot_json(const HostView& view) {
  std::string out = "{\"on\":";
  out += view.on ? "true" : "false";
  out += ",\"address\":" + json_quote(view.address);
  out += ",\"hostname\":" + json_quote(view.hostname);
  out += ",\"clients\":" + std::to_string(view.clients);
  out += ",\"pairing\":";
  if (view.pairing) {
    out += "{\"id\":" + json_quote(view.pairing->id) + ",\"device\":" + json_quote(view.pairing->device) +
           ",\"from\":" + json_quote(view.pairing->from);
    // Written only when there is something to say, so a reader must take a missing replaces as
    // empty and a missing relayed as false.
    if (!view.pairing->replaces.empty()) out += ",\"replaces\":" + json_quote(view.pairing->replaces);
    if (view.pairing->relayed) out += ",\"relayed\":true";
    out += "}";
  } else {
    out += "null";
  }
  if (const auto& end = view.pairing_end) {
    // The parentheses round the phone choice are needed, because + binds tighter than ?:.
    out += ",\"pairing_end\":{\"seq\":" + std::to_string(end->seq) + ",\"name\":" + json_quote(end->name) +
           ",\"from\":" + json_quote(end->from) + ",\"outcome\":" + json_quote(end->outcome) +
           ",\"phone\":" + (end->phone ? "true" : "false") + "}";
  }
  out += ",\"session\":";
  if (const auto& s = view.session) {
    // Ordinals count from one: counter(1) reads counters[0] and counter(21) reads counters[20], so
    // counters must hold at least 21 entries. An ordinal of 0 would wrap round to a huge index.
    const auto counter = [&](std::size_t ordinal) { return std::to_string(s->counters[ordinal - 1]); };
    out += "{\"client\":" + json_quote(s->client);
    out += ",\"phase\":" + json_quote(s->phase);
    out += ",\"width\":" + std::to_string(s->width);
    out += ",\"height\":" + std::to_string(s->height);
    out += ",\"fps\":" + std::to_string(s->fps);
    out += ",\"codec\":" + json_quote(s->codec);
    out += ",\"bitrate_kbps\":" + std::to_string(s->bitrate_kbps);
    out += ",\"control\":";
    out += s->control ? "true" : "false";
    out += ",\"since\":" + std::to_string(s->since);
    out += ",\"host_audio\":" + json_quote(s->host_audio);
    out += ",\"capture\":" + json_quote(s->capture);
    out += ",\"audio_channels\":" + std::to_string(s->audio_channels);
    out += ",\"first_frame_ms\":";
    // Tests whether a value is held, not its size, so a held 0 is written as 0 and only an absent
    // one as null.
    out += s->first_frame_ms ? std::to_string(*s->first_frame_ms) : "null";
    out += ",\"stats\":{\"frames\":" + counter(1);
    out += ",\"bytes\":" + counter(2);
    out += ",\"idr\":" + counter(3);
    out += ",\"repeats\":" + counter(4);
    out += ",\"rfi\":" + counter(7);
    out += ",\"audio_frames\":" + counter(19);
    out += ",\"audio_silence\":" + counter(21);
    out += "}}";
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (view.error) {
    out += "{\"key\":" + json_quote(view.error->key) + ",\"detail\":" + json_quote(view.error->detail) + "}";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

}  // namespace quorblend::zq
