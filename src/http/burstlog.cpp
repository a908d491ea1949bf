/*
 * Failed stores the first message of a burst as pending and retries writing it on each call;
 * Succeeded tries once more, then drops it.
 */
#include "http/burstlog.h"

namespace tesk {

void TBurstLog::Failed(const std::string& message) {
  std::lock_guard lock(mutex_);
  const TClock::time_point now = TClock::now();
  // A gap of quietTime_ or more since the last failure opens a new burst, replacing any report
  // still unwritten.
  if (!inBurst_ || now - lastFailure_ >= quietTime_) {
    inBurst_ = true;
    pending_ = message;
  }
  lastFailure_ = now;
  TryWritePending();
}

void TBurstLog::Succeeded() {
  if (!hasPending_.load()) return;
  std::lock_guard lock(mutex_);
  TryWritePending();
  pending_.clear();
  hasPending_ = false;
}

void TBurstLog::TryWritePending() {
  if (pending_.empty()) return;
  try {
    writer_(pending_);
    pending_.clear();
  } catch (...) {
    // Tried again later (see Failed and Succeeded).
  }
  hasPending_ = !pending_.empty();
}

}  // namespace tesk
