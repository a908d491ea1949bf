#include "http/burstlog.h"

namespace tesk {

void TBurstLog::Failed(const std::string& Message) {
  std::lock_guard lock(FMutex);
  const TClock::time_point now = TClock::now();
  if (!FInBurst || now - FLastFailure >= FQuietTime) {
    FInBurst = true;
    FPending = Message;
  }
  FLastFailure = now;
  TryWritePending();
}

void TBurstLog::Succeeded() {
  if (!FHasPending.load()) return;
  std::lock_guard lock(FMutex);
  TryWritePending();
  FPending.clear();
  FHasPending = false;
}

void TBurstLog::TryWritePending() {
  if (FPending.empty()) return;
  try {
    FWriter(FPending);
    FPending.clear();
  } catch (...) {
    // Tried again later (see Failed and Succeeded).
  }
  FHasPending = !FPending.empty();
}

}  // namespace tesk
