#include "playback/narration_ducker.h"

#include <utility>

namespace murla {

NarrationDucker::NarrationDucker(std::shared_ptr<NarrationDuckTarget> queue)
    : queue_(std::move(queue)) {}

void NarrationDucker::duck() {
  if (!enabled_ || isDucked_ || !queue_) return;
  pausedBeforeDuck_ = queue_->paused();
  queue_->setPaused(true);
  isDucked_ = true;
}

void NarrationDucker::unduck() {
  if (!isDucked_) return;
  // The user resumed while ducked: leave it that way.
  if (queue_ && queue_->paused()) queue_->setPaused(pausedBeforeDuck_);
  isDucked_ = false;
}

}  // namespace murla
