#include "platform/real_fft.h"

#include "platform/module_loader.h"
#include "platform/real_fft_calls.h"

namespace murla::platform {

namespace {

// Loaded once, on the first transform; null when the module is missing or
// from another build.
const RealFftCalls* calls() { return moduleCalls<RealFftCalls>(kRealFftModule, kRealFftEntry); }

}  // namespace

RealFft::RealFft(int size) {
  if (const RealFftCalls* c = calls()) state_ = c->make(size);
}

RealFft::~RealFft() {
  if (state_) calls()->release(state_);
}

void RealFft::forward(const float* in, Bin* out) const { calls()->forward(state_, in, out); }

}  // namespace murla::platform
