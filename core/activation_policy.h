#pragma once
// Counts the windows that want the application in front (settings, the
// welcome window). On Linux there is no Dock or activation policy to switch,
// so the count only records whether the application is "regular" (some such
// window open) or an "accessory" (none); the windows raise themselves.
// Main queue only.

#include <cstdint>

namespace murla {

class ActivationPolicyCoordinator {
 public:
  enum class Policy { accessory, regular };

  static ActivationPolicyCoordinator& shared();

  // A window that needs the regular policy opened; the first one switches.
  void acquireRegular();
  // Such a window closed; the last one switches back. An unbalanced release
  // is ignored.
  void releaseRegular();

  std::int64_t currentRefCount() const { return refCount_; }
  Policy policy() const { return policy_; }
  // How many times the application was brought to the front (0 to 1 steps).
  std::int64_t activations() const { return activations_; }

 private:
  std::int64_t refCount_ = 0;
  Policy policy_ = Policy::accessory;
  std::int64_t activations_ = 0;
};

}  // namespace murla
