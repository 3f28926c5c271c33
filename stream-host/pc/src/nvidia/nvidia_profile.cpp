/*
 * Creates, corrects or removes the driver profile that makes this program prefer maximum
 * performance, and logs the result. The background thread runs one step at a time: load the driver
 * interface, open and load a settings session, then let DrsRun decide what to change. Driver
 * functions are fetched by id when needed, and an absent one ends the run with an error text.
 * Edits stay inside the session until save(), the last driver step on each path that changes
 * something. A program already held by a user's profile is left alone.
 */
#include "stream_host/pc/nvidia_profile.hpp"

#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "win32/nvapi_interface.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace quorblend::host {
namespace {

namespace nv = nvapi;

// Null when the driver does not offer the id, so each result is tested before it is called. Fn
// must be the alias that belongs to that id, because the cast checks nothing.
template <class Fn>
Fn fetch(NvapiQuery query, nv::Id id) {
  return reinterpret_cast<Fn>(query(static_cast<std::uint32_t>(id)));
}

// A name as the driver takes it: UTF-16, at most 2047 units, NUL-terminated.
void put_name(nv::UnicodeString out, std::string_view utf8) {
  // The loop below never writes a terminator; the zero after the name comes from this clearing.
  std::memset(out, 0, sizeof(nv::UnicodeString));
  const platform::WideString wide = platform::to_wide_nul(utf8);
  std::size_t n = 0;
  for (; n + 1 < nv::kUnicodeStringMax && n < wide.size() && wide[n] != 0; ++n) out[n] = static_cast<nv::NvU16>(wide[n]);
}

// The length limit covers a name that fills the array without a terminator.
std::string name_text(const nv::UnicodeString name) {
  platform::WideString wide;
  for (std::size_t i = 0; i < nv::kUnicodeStringMax && name[i] != 0; ++i) wide.push_back(static_cast<platform::WideChar>(name[i]));
  return platform::from_wide_lossy(wide);
}

// Ignores ASCII case, so our profile name in another case still counts as ours and not as a user's
// profile.
bool is_own_profile_name(std::string_view name) {
  return name.size() == kNvidiaProfileName.size() && platform::ascii_lower(name) == platform::ascii_lower(kNvidiaProfileName);
}

std::string quoted_profile() { return "«" + std::string(kNvidiaProfileName) + "»"; }

// Runs the steps inside one open settings session.
class DrsRun {
 public:
  DrsRun(NvapiQuery query, nv::SessionHandle session) : query_(query), session_(session) {}
  // Closes the session on every way out, early errors included, so edits that were not saved are
  // dropped with it.
  ~DrsRun() {
    if (auto destroy = fetch<nv::DestroySessionFn>(query_, nv::Id::DestroySession)) destroy(session_);
  }
  // A copy would destroy the same session a second time.
  DrsRun(const DrsRun&) = delete;
  DrsRun& operator=(const DrsRun&) = delete;

  // The session must already be loaded. Our profile is looked up first because undoing needs
  // nothing else. When applying, the program's place decides: in no profile, create; in a user's
  // profile, leave it; in ours, check the value and correct it if needed.
  std::expected<NvidiaProfileOutcome, std::string> run(const std::string& program, bool apply) {
    const auto find_profile = fetch<nv::FindProfileByNameFn>(query_, nv::Id::FindProfileByName);
    if (!find_profile) return missing("buscar perfiles");
    nv::UnicodeString name;
    put_name(name, kNvidiaProfileName);
    nv::ProfileHandle own = nullptr;
    const nv::Status found = find_profile(session_, name, &own);
    // Not finding the profile is a normal answer here; only other statuses are errors.
    if (found != nv::kOk && found != nv::kProfileNotFound) {
      return std::unexpected("no se pudo buscar el perfil " + quoted_profile() + ": " + error(found));
    }
    // From here a null handle means that the profile does not exist, which both undo() and
    // create() rely on.
    if (found == nv::kProfileNotFound) own = nullptr;
    if (!apply) return undo(own);

    const auto find_app = fetch<nv::FindApplicationByNameFn>(query_, nv::Id::FindApplicationByName);
    if (!find_app) return missing("buscar programas");
    nv::UnicodeString app_name;
    put_name(app_name, program);
    nv::ProfileHandle holder = nullptr;
    auto app = std::make_unique<nv::ApplicationV1>();
    // The version word tells the driver which record layout it is given, so it must be set before
    // the call: 0x13008 is version 1 with a size of 0x3008, or 12296 bytes.
    app->version = nv::kApplicationVer1;
    const nv::Status in_profile = find_app(session_, app_name, &holder, app.get());
    // Our profile may exist without the program in it, so the handle goes along and create()
    // reuses the profile.
    if (in_profile == nv::kExecutableNotFound) return create(own, program);
    if (in_profile != nv::kOk) return std::unexpected("no se pudo buscar " + program + ": " + error(in_profile));

    const auto info = fetch<nv::GetProfileInfoFn>(query_, nv::Id::GetProfileInfo);
    if (!info) return missing("leer perfiles");
    auto profile = std::make_unique<nv::ProfileV1>();
    profile->version = nv::kProfileVer1;
    if (const nv::Status s = info(session_, holder, profile.get()); s != nv::kOk) {
      return std::unexpected("no se pudo leer un perfil: " + error(s));
    }
    const std::string holder_name = name_text(profile->profile_name);
    // The user's own choice wins: nothing is written, and the profile's name is returned for the
    // log line.
    if (!is_own_profile_name(holder_name)) return nvidia_outcome::InUserProfile{holder_name};

    const auto get = fetch<nv::GetSettingFn>(query_, nv::Id::GetSetting);
    if (!get) return missing("leer ajustes");
    auto setting = std::make_unique<nv::SettingV1>();
    setting->version = nv::kSettingVer1;
    const nv::Status read = get(session_, holder, nv::kPowerManagementModeId, setting.get());
    if (read != nv::kOk && read != nv::kSettingNotFound) return std::unexpected("no se pudo leer el ajuste: " + error(read));
    // Only a value set in this very profile counts. If the driver reports 1 inherited from the
    // global profile, this is false and the value is written into ours, so a later change to the
    // global one does not alter it.
    const bool present = read == nv::kOk && setting->setting_type == nv::kDwordType &&
                         setting->setting_location == nv::kCurrentProfile;
    if (present && setting->u32_current_value == nv::kPreferMaximumPerformance) return nvidia_outcome::AlreadyThere{};
    if (auto set = set_setting(holder); !set) return std::unexpected(set.error());
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return nvidia_outcome::Corrected{};
  }

 private:
  // Returns the unexpected value itself, so it converts to either result type used in this class.
  std::unexpected<std::string> missing(std::string_view label) const {
    return std::unexpected("este controlador no sabe " + std::string(label));
  }
  std::string error(nv::Status status) const { return nvapi_error_text(query_, status); }

  // Stores all the session's edits together, so callers make it their last step.
  std::expected<void, std::string> save() {
    const auto save_settings = fetch<nv::SaveSettingsFn>(query_, nv::Id::SaveSettings);
    if (!save_settings) return missing("guardar perfiles");
    if (const nv::Status s = save_settings(session_); s != nv::kOk) {
      return std::unexpected("no se pudo guardar en la base de perfiles: " + error(s));
    }
    return {};
  }

  // Changes the session only; the caller must save. make_unique zeroes the record, so the fields
  // not assigned here reach the driver as zero.
  std::expected<void, std::string> set_setting(nv::ProfileHandle profile) {
    const auto set = fetch<nv::SetSettingFn>(query_, nv::Id::SetSetting);
    if (!set) return missing("cambiar ajustes");
    auto setting = std::make_unique<nv::SettingV1>();
    setting->version = nv::kSettingVer1;
    setting->setting_id = nv::kPowerManagementModeId;
    setting->setting_type = nv::kDwordType;
    setting->u32_current_value = nv::kPreferMaximumPerformance;
    if (const nv::Status s = set(session_, profile, setting.get()); s != nv::kOk) {
      return std::unexpected("no se pudo poner el ajuste: " + error(s));
    }
    return {};
  }

  // Deletes the whole profile, including any program or setting added to it since. With no
  // profile, it returns without saving.
  std::expected<NvidiaProfileOutcome, std::string> undo(nv::ProfileHandle own) {
    if (!own) return nvidia_outcome::NothingToUndo{};
    const auto remove = fetch<nv::DeleteProfileFn>(query_, nv::Id::DeleteProfile);
    if (!remove) return missing("borrar perfiles");
    if (const nv::Status s = remove(session_, own); s != nv::kOk) return std::unexpected("no se pudo borrar el perfil: " + error(s));
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return nvidia_outcome::Undone{};
  }

  // Skips making the profile when one exists and only adds the program and the setting. A failure
  // at any step returns before save(), so a half-built profile is not stored.
  std::expected<NvidiaProfileOutcome, std::string> create(nv::ProfileHandle own, const std::string& program) {
    if (!own) {
      const auto make = fetch<nv::CreateProfileFn>(query_, nv::Id::CreateProfile);
      if (!make) return missing("crear perfiles");
      auto profile = std::make_unique<nv::ProfileV1>();
      profile->version = nv::kProfileVer1;
      put_name(profile->profile_name, kNvidiaProfileName);
      if (const nv::Status s = make(session_, profile.get(), &own); s != nv::kOk) {
        return std::unexpected("no se pudo crear el perfil " + quoted_profile() + ": " + error(s));
      }
    }
    const auto add = fetch<nv::CreateApplicationFn>(query_, nv::Id::CreateApplication);
    if (!add) return missing("añadir programas");
    auto app = std::make_unique<nv::ApplicationV1>();
    app->version = nv::kApplicationVer1;
    put_name(app->app_name, program);
    put_name(app->user_friendly_name, kNvidiaProfileName);
    if (const nv::Status s = add(session_, own, app.get()); s != nv::kOk) {
      return std::unexpected("no se pudo añadir " + program + " al perfil: " + error(s));
    }
    if (auto set = set_setting(own); !set) return std::unexpected(set.error());
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return nvidia_outcome::Created{};
  }

  NvapiQuery query_;
  // Owned by this object from construction; the caller must not destroy it as well.
  nv::SessionHandle session_;
};

// Runs of this process take turns, so two quick switches of the setting never both create the profile.
std::mutex& profile_runs() {
  static std::mutex m;
  return m;
}

}  // namespace

// With a driver text the result looks like "NVAPI_PROFILE_NOT_FOUND (-163)"; without one it is
// "código -163".
std::string nvapi_error_text(NvapiQuery query, std::int32_t status) {
  const auto message = fetch<nv::GetErrorMessageFn>(query, nv::Id::GetErrorMessage);
  nv::ShortString text{};
  if (!message || message(status, text) != nv::kOk) return "código " + std::to_string(status);
  // The length is bounded by the array in case the text fills all 64 bytes without a terminator.
  const std::string_view raw(text, strnlen(text, sizeof text));
  return platform::utf8_lossy(raw, platform::Utf8Replacement::kMaximalSubpart) + " (" + std::to_string(status) + ")";
}

// Takes the query function as a parameter, so the same steps run against the driver or the fake.
// Both functions are fetched before a session is opened, so a driver without LoadSettings leaves
// none to close.
std::expected<NvidiaProfileOutcome, std::string> nvidia_profile_apply_with(NvapiQuery query, const std::string& program,
                                                                           bool apply) {
  const auto create = fetch<nv::CreateSessionFn>(query, nv::Id::CreateSession);
  if (!create) return std::unexpected(std::string("este controlador no tiene perfiles"));
  const auto load = fetch<nv::LoadSettingsFn>(query, nv::Id::LoadSettings);
  if (!load) return std::unexpected(std::string("este controlador no carga perfiles"));
  nv::SessionHandle session = nullptr;
  if (const nv::Status s = create(&session); s != nv::kOk || !session) {
    return std::unexpected("no se pudo abrir la base de perfiles: " + nvapi_error_text(query, s));
  }
  // Built before loading, so a failed load still closes the session.
  DrsRun run(query, session);
  if (const nv::Status s = load(session); s != nv::kOk) {
    return std::unexpected("no se pudo leer la base de perfiles: " + nvapi_error_text(query, s));
  }
  return run.run(program, apply);
}

// Does not take a turn itself; run_nvidia_profile_step holds the mutex around this call.
std::expected<NvidiaProfileOutcome, std::string> nvidia_profile_apply(const std::string& program, bool apply) {
  auto query = load_nvapi();
  if (!query) return std::unexpected(query.error());
  return nvidia_profile_apply_with(*query, program, apply);
}

// The final else is the text for NothingToUndo. A new outcome type needs its own branch, or it
// would be reported as nothing to undo.
std::string describe_nvidia_outcome(const NvidiaProfileOutcome& outcome, const std::string& program) {
  const std::string profile = quoted_profile();
  return std::visit(
      [&](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, nvidia_outcome::Created>) {
          return "NVIDIA, máximo rendimiento: perfil " + profile + " creado (" + program + ", preferir el máximo rendimiento)";
        } else if constexpr (std::is_same_v<O, nvidia_outcome::AlreadyThere>) {
          return "NVIDIA, máximo rendimiento: el perfil " + profile + " ya estaba";
        } else if constexpr (std::is_same_v<O, nvidia_outcome::Corrected>) {
          return "NVIDIA, máximo rendimiento: el perfil " + profile + " tenía otro valor; corregido";
        } else if constexpr (std::is_same_v<O, nvidia_outcome::InUserProfile>) {
          return "NVIDIA, máximo rendimiento: " + program + " está en el perfil «" + o.profile_name + "» del usuario; no se toca";
        } else if constexpr (std::is_same_v<O, nvidia_outcome::Undone>) {
          return "NVIDIA, máximo rendimiento apagado: perfil " + profile + " deshecho";
        } else {
          return "NVIDIA, máximo rendimiento apagado: no hay perfil " + profile + " que deshacer";
        }
      },
      outcome);
}

void run_nvidia_profile_step(bool apply) {
  // Held for the whole run, driver calls included. Of two quick applying runs, the second waits
  // and then finds the first one's profile, so it reports AlreadyThere.
  std::lock_guard turn(profile_runs());
  // PCs without an NVIDIA driver get no line.
  if (!load_nvapi()) return;
  const std::string program = nvidia_program_name();
  const auto outcome = nvidia_profile_apply(program, apply);
  platform::log_message(outcome ? describe_nvidia_outcome(*outcome, program)
                                : "NVIDIA, máximo rendimiento: no se pudo (" + outcome.error() + ")");
}

// The thread is detached, so the caller neither waits nor learns the result, which goes to the
// log. The flag is captured by value because the thread can outlive this call.
void spawn_nvidia_thread(bool apply) {
  try {
    std::thread([apply] {
      platform::set_current_thread_name("quorblend-nvidia");
      run_nvidia_profile_step(apply);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no profile step: the driver keeps what it had.
  }
}

}  // namespace quorblend::host
