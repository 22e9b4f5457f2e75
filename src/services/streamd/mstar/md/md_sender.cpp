#include "services/streamd/mstar/md/md_sender.h"

namespace hovar::streamd::md {

MotionSender::Step MotionSender::OnValue(bool motion, Clock::time_point now) {
  if (motion == last_) return {};
  last_ = motion;
  if (motion) {
    if (notified_) return {};
    notified_ = true;
    return {true, "MD detecting"};
  }
  // The hold counts from the first end of motion: an end inside a running
  // hold does not restart it.
  if (notified_ && !holding_) {
    holding_ = true;
    deadline_ = hold_.count() > 0 ? now + hold_ : now;
    if (now >= deadline_) return OnTime(now);
  }
  return {};
}

MotionSender::Step MotionSender::OnTime(Clock::time_point now) {
  if (!holding_ || now < deadline_) return {};
  holding_ = false;
  if (last_) return {std::nullopt, "MD continues to detect"};
  notified_ = false;
  return {false, nullptr};
}

MotionSender::Step MotionSender::OnStop() {
  holding_ = false;
  if (!notified_) return {};
  notified_ = false;
  return {false, nullptr};
}

}  // namespace hovar::streamd::md
