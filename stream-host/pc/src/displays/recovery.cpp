// Bringing the PC's displays back after the host died before its session's restore: the guardian
// process, the restore mode that Windows starts from the RunOnce value, and the start-up repair.
#include <iostream>
#include <thread>

#include "stream_host/pc/displays.hpp"

namespace quorblend::host {

namespace {

struct RecoveryTexts {
  std::string_view displays_prefix;
  std::string_view displays_suffix;
  std::string_view hdr_prefix;
  std::string_view hdr_suffix;
  std::string_view virtual_off;
};

void run_recovery(const RecoveryTexts& texts) {
  if (auto name = undo_leftover_display_attach()) {
    std::cerr << texts.displays_prefix << *name << texts.displays_suffix << "\n";
  }
  if (auto name = undo_leftover_hdr_switch()) std::cerr << texts.hdr_prefix << *name << texts.hdr_suffix << "\n";
  if (own_virtual_display_present() && switch_virtual_display(false)) std::cerr << texts.virtual_off << "\n";
  std::cerr.flush();
}

}  // namespace

void run_display_guardian(std::uint32_t process_id) {
  (void)display_system().wait_for_process_end(process_id);
  run_recovery({"el host terminó sin devolver las pantallas; devueltas por el guardián (", ")",
                "el host terminó con «Usar HDR» encendido en ", "; apagado por el guardián",
                "pantalla virtual retirada por el guardián"});
}

void run_display_restore_mode() {
  run_recovery({"pantallas devueltas (", ")", "«Usar HDR» apagado en ", "", "pantalla virtual retirada"});
}

void repair_displays_at_start(const std::function<void(std::string)>& log) {
  if (auto name = undo_leftover_display_attach()) {
    log("pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «" + *name + "»)");
  }
  if (auto name = undo_leftover_hdr_switch()) {
    log("pantalla: se ha apagado «Usar HDR» en " + *name + " (lo encendió una sesión anterior que no llegó a apagarlo)");
  }
  if (return_desktop_to_physical_displays()) {
    log("pantalla: se ha apagado una pantalla virtual que quedó encendida y se ha devuelto la principal a tu monitor");
  }
  if (own_virtual_display_present()) {
    // The switch-off polls a scheduled task for seconds; the caller does not wait for it.
    std::thread([log] {
      if (remove_leftover_virtual_display()) log("pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema");
    }).detach();
  }
}

}  // namespace quorblend::host
