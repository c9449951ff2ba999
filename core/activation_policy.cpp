/*
 * Counts acquire and release calls and changes the recorded policy only on the steps between 0 and
 * 1, so overlapping windows keep it regular until the last one lets go.
 */
#include "core/activation_policy.h"

#include "platform/dispatch.h"

namespace murla {

ActivationPolicyCoordinator& ActivationPolicyCoordinator::shared() {
  static ActivationPolicyCoordinator instance;
  return instance;
}

void ActivationPolicyCoordinator::acquireRegular() {
  MURLA_ASSERT_MAIN_THREAD();
  if (++refCount_ == 1) {
    policy_ = Policy::regular;
    ++activations_;
  }
}

void ActivationPolicyCoordinator::releaseRegular() {
  MURLA_ASSERT_MAIN_THREAD();
  if (refCount_ < 1) return;
  if (--refCount_ == 0) policy_ = Policy::accessory;
}

}  // namespace murla
