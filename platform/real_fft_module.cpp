// The FFT behind platform/real_fft.h: kissfft, in a module of its own loaded
// on the first transform, so that a start does not load it.

#include "platform/real_fft_calls.h"

#include <kissfft/kiss_fftr.h>

#include <cstddef>

namespace murla::platform {

namespace {

static_assert(sizeof(RealFft::Bin) == sizeof(kiss_fft_cpx) && offsetof(RealFft::Bin, i) == offsetof(kiss_fft_cpx, i),
              "a bin is laid out as kissfft's complex value");

void* make(int size) { return kiss_fftr_alloc(size, 0, nullptr, nullptr); }

void forward(void* state, const float* in, RealFft::Bin* out) {
  kiss_fftr(static_cast<kiss_fftr_cfg>(state), in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void release(void* state) { kiss_fftr_free(state); }

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_real_fft_calls() {
  static const murla::platform::RealFftCalls calls{murla::platform::RealFftCalls::kVersion, &murla::platform::make,
                                                   &murla::platform::forward, &murla::platform::release};
  return &calls;
}
