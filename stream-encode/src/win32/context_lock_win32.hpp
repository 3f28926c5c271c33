#pragma once
// The immediate context's section (ContextLock) of a Direct3D 11 device: ID3D11Multithread Enter and
// Leave on the context, or ID3D10Multithread's where the runtime lacks the former. Making it switches
// the context to multithread protection, without which the section guards nothing.

#include <d3d10.h>
#include <d3d11_4.h>
#include <wrl/client.h>

#include <memory>

#include "stream_encode/gpu.hpp"

namespace quorblend::encode::win32 {

class D3d11ContextLock final : public ContextLock {
 public:
  // Null when the context offers neither interface.
  static std::shared_ptr<ContextLock> of(ID3D11Device* device) {
    if (!device) return nullptr;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    if (!context) return nullptr;
    auto lock = std::shared_ptr<D3d11ContextLock>(new D3d11ContextLock);
    if (SUCCEEDED(context.As(&lock->mt11_)) && lock->mt11_) {
      lock->mt11_->SetMultithreadProtected(TRUE);
      return lock;
    }
    lock->mt11_.Reset();
    if (SUCCEEDED(context.As(&lock->mt10_)) && lock->mt10_) {
      lock->mt10_->SetMultithreadProtected(TRUE);
      return lock;
    }
    return nullptr;
  }
  void enter() override {
    if (mt11_) {
      mt11_->Enter();
    } else {
      mt10_->Enter();
    }
  }
  void leave() override {
    if (mt11_) {
      mt11_->Leave();
    } else {
      mt10_->Leave();
    }
  }

 private:
  D3d11ContextLock() = default;
  Microsoft::WRL::ComPtr<ID3D11Multithread> mt11_;
  Microsoft::WRL::ComPtr<ID3D10Multithread> mt10_;
};

}  // namespace quorblend::encode::win32
