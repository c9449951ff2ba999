#pragma once
// A forward FFT of real samples (kissfft), from a module of the program's
// (platform/real_fft_module.cpp) loaded on first use: the spectrum is worked
// out only for sound being played, so a start need not load kissfft. One
// transform per thread at a time.

#include <memory>

namespace murla::platform {

class RealFft {
 public:
  struct Bin {
    float r;
    float i;
  };

  // A transform of `size` samples (even); not valid() when it cannot be made
  // or the module is missing.
  explicit RealFft(int size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  bool valid() const { return state_ != nullptr; }
  // The plain DFT of `size` samples: size / 2 + 1 bins.
  void forward(const float* in, Bin* out) const;

 private:
  void* state_ = nullptr;
};

}  // namespace murla::platform
