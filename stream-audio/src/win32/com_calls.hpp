#pragma once
// What both Windows audio back ends need around COM: the calling thread's apartment, and a failing
// HRESULT as the module's error.

#include <windows.h>

#include <objbase.h>

#include "stream_audio/audio_error.hpp"

namespace quorblend::audio::os {

inline AudioError system_error(HRESULT hr) { return AudioError{AudioErrorKind::System, static_cast<std::int32_t>(hr)}; }

// The multithreaded apartment for the calling thread; a thread already in another apartment is fine.
inline HRESULT init_com() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return hr == RPC_E_CHANGED_MODE ? S_OK : hr;
}

}  // namespace quorblend::audio::os
