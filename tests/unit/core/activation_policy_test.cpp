#include "core/activation_policy.h"

#include <gtest/gtest.h>

namespace murla {
namespace {

// Sequences of acquires (+) and releases (-) against the count, the policy
// and how often the application was brought forward.
TEST(ActivationPolicy, CountedSequences) {
  struct Case {
    const char* steps;
    std::int64_t count;
    ActivationPolicyCoordinator::Policy policy;
    std::int64_t activations;
  };
  using P = ActivationPolicyCoordinator::Policy;
  const std::vector<Case> cases = {
      {"", 0, P::accessory, 0},        {"+", 1, P::regular, 1},   {"++-", 1, P::regular, 1},
      {"++--", 0, P::accessory, 1},    {"-", 0, P::accessory, 0}, {"--+", 1, P::regular, 1},
      {"+-+", 1, P::regular, 2},       {"+---+", 1, P::regular, 2},
  };
  for (const auto& c : cases) {
    ActivationPolicyCoordinator a;
    for (const char* s = c.steps; *s; ++s) *s == '+' ? a.acquireRegular() : a.releaseRegular();
    EXPECT_EQ(a.currentRefCount(), c.count) << c.steps;
    EXPECT_EQ(a.policy(), c.policy) << c.steps;
    EXPECT_EQ(a.activations(), c.activations) << c.steps;
  }
}

}  // namespace
}  // namespace murla
