#include "core/activation_policy.h"

namespace murla {

ActivationPolicyCoordinator& ActivationPolicyCoordinator::shared() {
  static ActivationPolicyCoordinator instance;
  return instance;
}

void ActivationPolicyCoordinator::acquireRegular() {
  if (++refCount_ == 1) {
    policy_ = Policy::regular;
    ++activations_;
  }
}

void ActivationPolicyCoordinator::releaseRegular() {
  if (refCount_ < 1) return;
  if (--refCount_ == 0) policy_ = Policy::accessory;
}

}  // namespace murla
