#pragma once
// The walk over DXGI's adapters and their outputs that every listing and lookup of the capture makes:
// the adapters in the system's order, each with its description and its outputs with theirs. A
// description that cannot be read is kept as its HRESULT; each caller decides whether that ends it.

#include <windows.h>
#include <dxgi1_2.h>

#include <vector>

#include "platform/com_ptr.hpp"

namespace quorblend::capture::win32 {

struct DxgiOutputEntry {
  platform::ComPtr<IDXGIOutput> output;
  UINT index = 0;
  HRESULT desc_result = S_OK;
  DXGI_OUTPUT_DESC desc{};
};

struct DxgiAdapterEntry {
  platform::ComPtr<IDXGIAdapter1> adapter;
  UINT index = 0;
  HRESULT desc_result = S_OK;
  DXGI_ADAPTER_DESC1 desc{};
  std::vector<DxgiOutputEntry> outputs;
};

// Fills `adapters`; the factory's error when it cannot be made.
inline HRESULT walk_dxgi(std::vector<DxgiAdapterEntry>& adapters) {
  platform::ComPtr<IDXGIFactory1> factory;
  const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.put_void());
  if (FAILED(hr)) return hr;
  for (UINT a = 0;; ++a) {
    DxgiAdapterEntry entry;
    if (FAILED(factory->EnumAdapters1(a, entry.adapter.put())) || !entry.adapter) break;
    entry.index = a;
    entry.desc_result = entry.adapter->GetDesc1(&entry.desc);
    for (UINT o = 0;; ++o) {
      DxgiOutputEntry out;
      if (FAILED(entry.adapter->EnumOutputs(o, out.output.put())) || !out.output) break;
      out.index = o;
      out.desc_result = out.output->GetDesc(&out.desc);
      entry.outputs.push_back(std::move(out));
    }
    adapters.push_back(std::move(entry));
  }
  return S_OK;
}

}  // namespace quorblend::capture::win32
