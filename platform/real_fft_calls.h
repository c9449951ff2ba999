#pragma once
// What the FFT module (platform/real_fft_module.cpp) hands the program, by a
// C entry point that platform/real_fft.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/real_fft.h"

namespace murla::platform {

struct RealFftCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  void* (*make)(int size);  // null when it cannot be made
  void (*forward)(void* state, const float* in, RealFft::Bin* out);
  void (*release)(void* state);
};

inline constexpr const char* kRealFftEntry = "murla_real_fft_calls";
inline constexpr const char* kRealFftModule = "libmurla-real-fft.so";

}  // namespace murla::platform
