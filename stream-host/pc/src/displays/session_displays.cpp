// A session's display preparation and its restore. Each step that touches Windows is one blocking job
// of the display operations, run to its end before the next step; every decision goes out as a log
// line on the session's event channel.
#include <system_error>

#include "platform/folders.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/pc/session_displays.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {

namespace {

// Prepares the PC's displays for a streaming session and puts them back when it ends.
// prepare_display hands the request to a Preparation, whose run() picks the monitor, decides
// whether a virtual display is needed, changes layout, mode and HDR, and waits for Windows to
// settle. The steps note their changes in one SessionDisplayRecord, and restore_display works from
// that record, so a new step that alters a physical monitor has to note it there too. Two file
// paths beside the paired file go to the calls that detach displays or turn HDR on; the restore
// deletes those files once the change is undone.
std::string join(const std::vector<std::string>& items, std::string_view sep = ", ") {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// 1920, 1080 and 60 give "1920×1080@60".
std::string mode_text(std::uint32_t w, std::uint32_t h, std::uint32_t hz) {
  return std::to_string(w) + "×" + std::to_string(h) + "@" + std::to_string(hz);
}

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "×" + std::to_string(h); }

// Serves one session. It holds references to the configuration, request and event sender, which
// must outlive it; prepare_display keeps all three alive for the whole call. The steps talk to
// each other through record_, chosen_ and pc_monitor_, so a second run() on the same object would
// start from the first one's record.
class Preparation {
 public:
  Preparation(const HostConfig& config, const DisplayRequest& request, const SessionEventSender& events,
              std::filesystem::path attach_path, std::filesystem::path hdr_path)
      : config_(config),
        request_(request),
        events_(events),
        attach_path_(std::move(attach_path)),
        hdr_path_(std::move(hdr_path)),
        w_(request.mode.width),
        h_(request.mode.height),
        f_(request.mode.refresh) {}

  SessionDisplayRecord run();

 private:
  void log(std::string line) { send_log(events_, std::move(line)); }
  // Becomes true only at the end of a successful set_up_virtual_display. When no virtual display
  // was found it stays false, and the steps for the physical monitor run as the fallback.
  bool has_virtual() const { return record_.session_virtual_display.has_value(); }
  void ready_virtual_display();
  void set_up_virtual_display();
  void only_this_display();
  bool pc_monitor_mode();
  void refresh_rate();
  void hdr();
  void ensure_after_hdr(const std::string& display, std::string_view when);

  const HostConfig& config_;
  const DisplayRequest& request_;
  const SessionEventSender& events_;
  const std::filesystem::path attach_path_;
  const std::filesystem::path hdr_path_;
  const std::uint32_t w_, h_, f_;
  SessionDisplayRecord record_;
  // Holds a physical monitor only. It stays empty when the device chose nothing, chose a monitor
  // that is gone, or chose the virtual display.
  std::optional<std::string> chosen_;
  // The PC's monitor: the configured capture display, else the first attached output (the one that is
  // streamed). One rule for every step, so the monitor whose mode changes is the one the stream shows.
  std::optional<std::string> pc_monitor_;
};

// The order matters: the target is fixed first, the virtual display is readied and set up next,
// and the physical monitor's steps run only if that left no virtual display. HDR comes after the
// mode changes because it acts on the display that ended up being streamed.
SessionDisplayRecord Preparation::run() {
  // 3. The chosen display.
  if (request_.choice) {
    const auto entry = find_offered_display(*request_.choice);
    if (!entry) {
      log("pantalla: el monitor que eligió el aparato (" + *request_.choice + ") ya no está; se emite el de los ajustes del PC");
    } else if (entry->is_virtual) {
      // Choosing the virtual display does not force one: chosen_ stays empty, and the size check
      // below decides as it does without a choice.
      log("pantalla: el aparato eligió la pantalla virtual; se sigue el camino de siempre");
    } else {
      log("pantalla: el aparato eligió «" + entry->name + "» (" + entry->gdi_name + "); se emite ese monitor");
      chosen_ = entry->gdi_name;
    }
  }
  // Trimming makes a setting of nothing but spaces count as unset, so the first attached output is
  // used.
  if (const std::string capture(trim_white_space(config_.capture_display)); !capture.empty()) {
    pc_monitor_ = capture;
  } else {
    pc_monitor_ = first_attached_output_name();
  }
  // Can still be empty when no output is attached; the later steps that need a monitor return
  // early on that.
  const std::optional<std::string> target = chosen_ ? chosen_ : pc_monitor_;

  // 4.-6.
  const bool want_resolution = request_.resolution_follows_stream || config_.match_client_resolution;
  const NativeResolution native = check_native_resolution(target, w_, h_);
  // Needed only if a size change is wanted and the monitor neither has the size nor offers it. For
  // a request of 2400×1080 on a monitor that stops at 1920×1080, this is true; if the device had
  // chosen that very monitor it is false, and the picture is scaled instead.
  const bool needs_virtual = want_resolution && !native.already_at_size && !native.size_offered && !chosen_;
  if (needs_virtual && config_.virtual_display) ready_virtual_display();

  // 7. The decision line.
  std::string reason;
  if (!want_resolution) {
    reason = "nadie ha pedido cambiar la resolución del PC";
  } else if (native.already_at_size) {
    reason = "tu pantalla YA está a esa resolución";
  } else if (native.size_offered) {
    reason = "tu propia pantalla admite esa resolución, así que se le cambia el modo";
  } else if (!chosen_) {
    // The tests run in the same order as the terms of needs_virtual, so the reason logged names
    // the first term that decided the matter.
    reason = "tu pantalla no admite esa resolución";
  } else {
    reason = "el monitor elegido no admite esa resolución y se emite él, no una virtual; la imagen irá escalada";
  }
  std::string verdict = "NO hace falta pantalla virtual";
  if (needs_virtual) {
    verdict = config_.virtual_display ? "se usa pantalla virtual"
                                      : "haría falta pantalla virtual, pero está apagada en los ajustes; la imagen irá escalada";
  }
  log("pantalla: el aparato pide " + size_text(w_, h_) + " · " + reason + " → " + verdict);

  // 8. The virtual display.
  if (needs_virtual && config_.virtual_display) set_up_virtual_display();

  // 9.
  log(std::string("pantalla: el aparato pide cambiar la resolución del PC: ") + (request_.resolution_follows_stream ? "SÍ" : "no") +
      " · el interruptor de este PC: " + (config_.match_client_resolution ? "encendido" : "apagado"));

  // 10.-12.
  if (config_.only_display && !has_virtual()) only_this_display();
  bool at_mode = false;
  // Also reached when a virtual display was needed but is off in the settings or could not be
  // found. The attempt then normally ends in the line that lists the largest sizes on offer.
  if (want_resolution && !has_virtual()) at_mode = pc_monitor_mode();
  // A full mode change already set the refresh rate, so matching it separately is left for when no
  // size change was wanted or the size change did not succeed.
  if (!at_mode && config_.match_refresh && !has_virtual()) refresh_rate();

  // 13.-14.
  record_.chosen_monitor = chosen_;
  if (record_.session_virtual_display) {
    record_.streamed_display = record_.session_virtual_display;
  } else {
    // Uses the target from the start of the run, which is also what the physical monitor's steps
    // worked on.
    record_.streamed_display = target;
  }

  // 15. HDR.
  hdr();

  // 16. Settling.
  if (record_has_changes_for_settle(record_)) {
    const auto took = wait_displays_settled();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // Separates displays that settled from a wait that ran out: 2499 ms logs the settled line,
    // 2500 ms the one saying Windows was still changing things. The session goes on in both cases.
    if (took < std::chrono::milliseconds(2500)) {
      log("pantalla lista para la sesión (asentada en " + std::to_string(ms) + " ms)");
    } else {
      log("pantalla lista para la sesión (Windows seguía cambiando cosas tras " + std::to_string(ms) + " ms; se sigue igual)");
    }
  } else {
    log("pantalla lista para la sesión (sin cambios)");
  }
  return record_;
}

// Runs before set_up_virtual_display so that the requested size is already in the device's mode
// list when its monitor is switched on and its mode set. It only reports failures;
// set_up_virtual_display still runs and works with whatever is there.
void Preparation::ready_virtual_display() {
  const VirtualDisplaySetup setup = prepare_virtual_display(request_.device_id, w_, h_);
  if (setup.session_modes) {
    log("pantalla virtual: modos de esta sesión " + join(format_mode_list(*setup.session_modes)) +
        " (el primero es el nativo); un juego con otra resolución guardada ya no la puede poner");
  }
  if (const auto* applied = std::get_if<VddIdentityApplied>(&setup.identity)) {
    log("pantalla virtual: identidad propia de este aparato (serie " + std::to_string(applied->serial) +
        "); Windows le recuerda su escala y su posición aparte");
  } else {
    // std::get throws if the identity holds neither of the two alternatives handled here, so a new
    // alternative needs its own branch.
    log("pantalla virtual: con la identidad de siempre (" + std::get<VddIdentitySkipped>(setup.identity).reason + ")");
  }
  // A device that was already present and whose list needed no rewriting gets no line.
  if (!setup.was_present) {
    log(setup.switched_on ? "pantalla virtual: dispositivo traído para la sesión, ya con " + size_text(w_, h_) + " en su lista"
                          : "pantalla virtual: no se pudo traer el dispositivo (¿falta la tarea de encendido?); la imagen irá escalada");
  } else if (setup.modes_rewritten) {
    log(setup.reloaded ? "pantalla virtual: ya estaba puesta con otra lista; recargada para que esta sesión tenga la suya"
                       : "pantalla virtual: ya estaba puesta con otra lista y no se pudo recargar (¿falta la tarea de recarga?); "
                         "esta sesión sigue con la de antes");
  }
}

// Switches the virtual monitor on, clears or extends the desktop around it, then sets its mode. An
// early return leaves session_virtual_display empty, which run() reads as "use the physical
// monitor".
void Preparation::set_up_virtual_display() {
  if (auto on = switch_on_virtual_monitors(); !on.empty()) {
    log("pantalla virtual encendida para la sesión: " + join(on));
    // Noted before the search below, so the restore still sends the desktop back to the physical
    // displays if no usable virtual display is found.
    record_.virtual_switched_on = std::move(on);
  }
  const auto found = find_virtual_display(config_.virtual_display_device);
  if (!found) {
    log("pantalla virtual pedida, pero no hay ninguna en este PC; se transmite la de siempre");
    return;
  }
  const bool extended = request_.desktop_layout == 1;
  if (extended) {
    log("modo extendido: el monitor del PC se queda encendido (lo pidió el aparato)");
  } else if (auto parked = park_pc_monitors(attach_path_); !parked.empty()) {
    std::vector<std::string> names;
    for (auto n : borrow_entry_names(parked)) names.emplace_back(n);
    log("monitor(es) del PC apartados mientras dura la sesión: " + join(names) +
        " (las ventanas se mudan a la virtual; vuelven al terminar)");
    // Moved only after the names were read out of it for the log line above.
    record_.parked_displays = std::move(parked);
    // The name lookup and the mode change that follow need the new layout in place, so the
    // detaching is waited out first.
    wait_single_attached_display();
  }
  // The name is looked up again because the layout has just changed; the mode, the primary display
  // and the record all use this fresh name rather than found->gdi_name.
  const std::string name = attached_virtual_display_name(found->gdi_name);
  const ModeAndSize mode = set_mode_and_wait(name, w_, h_, f_);
  if (extended) {
    // No value means there is no earlier primary to give back, and the record stays without one.
    if (auto previous = make_virtual_display_primary(name, attach_path_)) {
      log("la pantalla del aparato es ahora la principal (antes lo era " + *previous + "; se devuelve al terminar)");
      record_.previous_primary = std::move(previous);
    }
  }
  record_.session_virtual_display = name;
  // Judged by the size read back, not by the call's result. If 2400×1080 was asked for and
  // 1920×1080 is seen, the line reports "Some((1920, 1080))"; if nothing could be read it reports
  // "None". The refresh rate is not compared.
  if (mode.seen == Size{w_, h_}) {
    log("pantalla virtual «" + name + "» lista a " + mode_text(w_, h_, f_) + " (la que pide el aparato); " +
        (extended ? "junto al monitor del PC" : "es la única del escritorio"));
  } else {
    const std::string seen =
        mode.seen ? "Some((" + std::to_string(mode.seen->first) + ", " + std::to_string(mode.seen->second) + "))" : "None";
    log("pantalla virtual «" + name + "»: se pidió " + size_text(w_, h_) + " y quedó en " + seen + " (" +
        mode_change_text(mode.result) + "); la imagen irá escalada");
  }
}

// Detaches the other monitors when the stream shows a physical one. An error or an empty list
// leaves the record untouched, so the restore has nothing to re-attach.
void Preparation::only_this_display() {
  const std::optional<std::string> target = chosen_ ? chosen_ : pc_monitor_;
  if (!target) return;
  auto parked = keep_only_display(*target, attach_path_);
  if (!parked) {
    log("solo esa pantalla: no se aparta ninguna: " + parked.error());
  } else if (parked->empty()) {
    log("solo esa pantalla: " + *target + " ya es la única encendida");
  } else {
    std::vector<std::string> names;
    for (auto n : borrow_entry_names(*parked)) names.emplace_back(n);
    log("solo esa pantalla: se transmite " + *target + " y se apartan " + join(names) +
        " mientras dura la sesión (vuelven al terminar)");
    record_.parked_displays = std::move(*parked);
    wait_single_attached_display();
  }
}

// Returns true when the monitor is at the requested mode, whether it was changed or already there,
// and run() then skips refresh_rate(). On any other result it returns false and the refresh rate
// may still be matched at the current size.
bool Preparation::pc_monitor_mode() {
  const std::optional<std::string> target = chosen_ ? chosen_ : pc_monitor_;
  if (!target) return false;
  const ModeChangeResult result = change_display_mode(*target, w_, h_, f_);
  if (const auto* c = std::get_if<mode_change::Changed>(&result)) {
    // The previous mode is kept even when it could not be read; an empty one tells the restore to
    // go back to the mode stored in the registry.
    record_.mode_change = DisplayModeChange{*target, c->previous};
    if (c->previous) {
      const auto& p = *c->previous;
      log("pantalla: " + *target + " pasa de " + mode_text(p.width, p.height, p.refresh_hz) + " a " +
          mode_text(c->width, c->height, c->refresh) + " para la sesión; volverá a " +
          mode_text(p.width, p.height, p.refresh_hz) + " al terminar");
    } else {
      log("pantalla: " + *target + " pasa a " + mode_text(c->width, c->height, c->refresh) +
          " para la sesión (no se pudo leer el modo anterior; volverá al guardado en el registro)");
    }
    return true;
  }
  if (std::holds_alternative<mode_change::NoSuchMode>(result)) {
    std::vector<std::string> sizes;
    for (const auto& [w, h] : largest_resolutions(*target)) sizes.push_back(size_text(w, h));
    log("la pantalla " + *target + " no tiene el modo " + size_text(w_, h_) + "; los mayores que ofrece son: " +
        join(sizes, " · ") + ". Para tener ese modo hace falta añadirlo a la pantalla (o una pantalla virtual que ya lo traiga)");
    return false;
  }
  return std::holds_alternative<mode_change::AlreadyThere>(result);
}

void Preparation::refresh_rate() {
  const std::optional<std::string> target = chosen_ ? chosen_ : pc_monitor_;
  if (!target) return;
  const ModeChangeResult result = match_refresh_rate(*target, f_);
  if (const auto* c = std::get_if<mode_change::Changed>(&result)) {
    // The record has a single slot for a mode change. It is free here, because pc_monitor_mode()
    // returns true whenever it fills it and run() then does not call this step.
    record_.mode_change = DisplayModeChange{*target, c->previous};
    const std::string before = std::to_string(c->previous ? c->previous->refresh_hz : 0);
    log("pantalla: " + *target + " pasa de " + before + " a " + std::to_string(c->refresh) + " Hz para que los " +
        std::to_string(f_) + " fps lleven una cadencia entera; volverá a " + before + " Hz al terminar");
  } else if (std::holds_alternative<mode_change::NoSuchMode>(result)) {
    log("pantalla: " + *target + " no tiene ningún refresco múltiplo de " + std::to_string(f_) +
        " fps en su tamaño; se deja como está (el movimiento puede ir a saltos)");
  } else if (const auto* r = std::get_if<mode_change::Refused>(&result)) {
    log("pantalla: Windows no dejó cambiar el refresco de " + *target + " (código " + std::to_string(r->code) +
        "); se deja como está");
  }
}

// Called after an HDR switch on the virtual display, which can make it fall back to another mode.
// Silent when the mode held; a failure is logged and the session continues with a scaled picture.
void Preparation::ensure_after_hdr(const std::string& display, std::string_view when) {
  auto outcome = ensure_mode(display, w_, h_, f_);
  if (!outcome) {
    log("HDR: al " + std::string(when) + ", " + display + " volvió a otro modo y no se pudo devolver a " +
        mode_text(w_, h_, f_) + " (" + outcome.error() + "); la imagen irá escalada");
  } else if (*outcome == EnsureModeOutcome::Changed) {
    log("HDR: al " + std::string(when) + ", " + display + " había vuelto a otro modo; se ha vuelto a poner a " +
        mode_text(w_, h_, f_));
  }
}

// Brings the streamed display's HDR switch in line with the session, in either direction. Failures
// are logged and leave the record without an entry, so the restore does not flip a switch this
// session did not move.
void Preparation::hdr() {
  if (!record_.streamed_display) return;
  const std::string display = *record_.streamed_display;
  // Both conditions are required; if either is missing, the rest of the method turns HDR off.
  if (request_.hdr_requested && config_.ten_bit_encoder) {
    auto on = switch_hdr_on_for_session(display, hdr_path_);
    if (!on) {
      // Only the launch has asked so far: whether the stream goes out in HDR is the stream set-up's to
      // say, and the video's HDR line says it, so this line claims nothing about the stream.
      log("HDR: el aparato lo pidió al lanzar, pero en " + display + " no se puede encender «Usar HDR» (" + on.error() +
          ")");
      return;
    }
    // HDR that was already on is not recorded, so it stays on after the session.
    if (on->switched) record_.hdr_switched_on = display;
    log("HDR: el aparato lo pidió; «Usar HDR» en " + display + ": " + on->status);
    if (on->switched && has_virtual()) ensure_after_hdr(display, "encenderlo");
    return;
  }
  auto off = switch_hdr_off_for_session(display);
  if (!off) {
    log("HDR: el aparato NO lo pidió y «Usar HDR» está encendido en " + display + ", pero no se pudo apagar (" +
        off.error() + "); la imagen puede salir lavada");
    return;
  }
  // False is a success with nothing to do: the switch was already off.
  if (!*off) return;
  std::string suffix;
  // Only a physical monitor gets HDR back afterwards. The virtual display is switched off with the
  // session, so its entry is left out and the log line makes no promise.
  if (!has_virtual()) {
    record_.hdr_switched_off = display;
    suffix = " (se vuelve a encender al terminar)";
  }
  log("HDR: el aparato NO lo pidió y «Usar HDR» estaba encendido en " + display + ": apagado para la sesión" + suffix);
  if (has_virtual()) ensure_after_hdr(display, "apagarlo");
}

// With a paired path of data/paired.json and the name hdr-switched.txt this gives
// data/hdr-switched.txt; without a paired path the file goes into the host's data folder.
std::filesystem::path beside_paired(const HostConfig& config, std::string_view name) {
  std::filesystem::path p = config.paired_path;
  if (p.empty()) return host_data_dir() / name;
  p.replace_filename(std::string(name));
  return p;
}

}  // namespace

std::filesystem::path SessionDisplays::attach_record_path() const { return beside_paired(config_, "display-attached.txt"); }
std::filesystem::path SessionDisplays::hdr_marker_path() const { return beside_paired(config_, "hdr-switched.txt"); }

std::expected<DisplayResult, std::string> SessionDisplays::prepare_display(const DisplayRequest& request,
                                                                          const SessionEventSender& events) {
  // A record held over from the same client's previous game comes back untouched.
  if (request.carried_over) return *request.carried_over;
  // Built after the carried-over check, so a held record is returned without touching any display
  // or logging a line.
  Preparation preparation(config_, request, events, attach_record_path(), hdr_marker_path());
  DisplayResult result;
  result.record = preparation.run();
  result.display = result.record.streamed_display;
  return result;
}

// Undoes the recorded changes while the displays concerned are still on the desktop: mode and HDR
// first, then the detached monitors, then the primary display, and the virtual device last. A
// failed step is logged or passed over and does not stop the ones after it.
void SessionDisplays::restore_display(const RestorePlan& plan, const SessionEventSender& events) {
  const SessionDisplayRecord& r = plan.changes.record;
  const auto log = [&](std::string line) { send_log(events, std::move(line)); };
  std::error_code ec;
  if (r.mode_change) {
    // An empty previous mode means the one stored in the registry.
    restore_display_mode(r.mode_change->display, r.mode_change->previous);
    if (const auto& p = r.mode_change->previous) {
      log("pantalla: " + r.mode_change->display + " devuelta a " + mode_text(p->width, p->height, p->refresh_hz));
    } else {
      log("pantalla: " + r.mode_change->display + " devuelta al modo guardado en el registro");
    }
  }
  if (r.hdr_switched_off) {
    if (auto on = set_hdr(*r.hdr_switched_off, true)) {
      log("HDR: «Usar HDR» en " + *r.hdr_switched_off + " encendido de nuevo (lo apagó la sesión porque el aparato no lo quería)");
    } else {
      log("HDR: no se pudo volver a encender «Usar HDR» en " + *r.hdr_switched_off + " (" + on.error() +
          "); enciéndelo en Configuración → Pantalla");
    }
  }
  if (r.hdr_switched_on) {
    // Comes before the desktop returns to the physical monitors, since the display may be the
    // virtual one that is switched off further down.
    if (auto off = set_hdr(*r.hdr_switched_on, false)) {
      log("HDR: «Usar HDR» en " + *r.hdr_switched_on + " apagado de nuevo (lo encendió la sesión)");
      std::filesystem::remove(hdr_marker_path(), ec);
    } else {
      // The marker stays: the next start or the guardian tries again.
      log("HDR: no se pudo apagar «Usar HDR» en " + *r.hdr_switched_on + " (" + off.error() +
          "); si tu escritorio se ve distinto, apágalo en Configuración → Pantalla");
    }
  }
  if (!r.parked_displays.empty()) {
    restore_parked_displays(r.parked_displays);
    // Leaves the re-attached monitors 900 ms before the next steps rearrange the desktop again.
    display_system().sleep(std::chrono::milliseconds(900));
    log("pantalla(s) del PC devueltas");
  }
  if (r.previous_primary) {
    (void)set_primary_display(*r.previous_primary);
    // When the session also switched virtual monitors on, the file stays until the block below has
    // moved the desktop back.
    if (r.virtual_switched_on.empty()) std::filesystem::remove(attach_record_path(), ec);
  }
  if (!r.virtual_switched_on.empty() || !r.parked_displays.empty() || r.session_virtual_display) {
    if (return_desktop_to_physical_displays()) {
      log("escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor");
    }
    std::filesystem::remove(attach_record_path(), ec);
  }
  // Asks the system rather than the record, because ready_virtual_display can have brought the
  // device in without the session ever getting a virtual display.
  if (own_virtual_display_present()) {
    log(switch_virtual_display(false)
            ? "pantalla virtual retirada del sistema: tu lista de pantallas vuelve a tener solo las tuyas"
            : "aviso: no se pudo retirar el dispositivo de pantalla virtual (¿falta la tarea de apagado?); seguirá apareciendo en tu lista de pantallas");
  }
  log("pantallas del PC recogidas; el escritorio queda como estaba");
}

std::vector<DisplayEntry> SessionDisplays::collect_display_entries() { return host::collect_display_entries(); }

std::optional<DesktopRect> SessionDisplays::current_display_placement(const std::string& display) {
  const auto p = host::current_display_placement(display);
  // No placement is passed on as an empty result; otherwise the unsigned sizes become the signed
  // ones of DesktopRect.
  if (!p) return std::nullopt;
  return DesktopRect{p->x, p->y, static_cast<int>(p->width), static_cast<int>(p->height)};
}

}  // namespace quorblend::host
