#include "platform/real_fft.h"

#include "platform/module_loader.h"
#include "platform/real_fft_calls.h"

namespace murla::platform {

namespace {

// Loaded once, on the first transform; null when the module is missing or
// from another build.
const RealFftCalls* calls() {
  static const RealFftCalls* loaded = [] {
    const auto* c = static_cast<const RealFftCalls*>(loadModule(kRealFftModule, kRealFftEntry).calls);
    return c && c->version == RealFftCalls::kVersion ? c : nullptr;
  }();
  return loaded;
}

}  // namespace

RealFft::RealFft(int size) {
  if (const RealFftCalls* c = calls()) state_ = c->make(size);
}

RealFft::~RealFft() {
  if (state_) calls()->release(state_);
}

void RealFft::forward(const float* in, Bin* out) const { calls()->forward(state_, in, out); }

}  // namespace murla::platform
