/*
 * A gate with one place: Admit takes busy_, and the job queued by Store clears it through Release
 * once the store has run. Without either call, the next Admit waits forever.
 */
#include "services/onvif/net_writer.h"

#include "interfaces/thread_annotations.h"

namespace hovar::onvif {

NetWriter::~NetWriter() {
  // Set before the flush, so that flushed Later jobs skip their fn.
  stopping_ = true;
  jobs_.Flush();
}

void NetWriter::Admit() {
  UniqueLock lock(mu_);
  cv_.wait(lock, [this]() REQUIRES(mu_) { return !busy_; });
  busy_ = true;
}

void NetWriter::Release() {
  {
    MutexLock lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

void NetWriter::Store(std::chrono::milliseconds delay, std::function<void()> store) {
  jobs_.After(delay, [this, store = std::move(store)] {
    store();
    Release();
  });
}

void NetWriter::Later(std::chrono::milliseconds delay, std::function<void()> fn) {
  jobs_.After(delay, [this, fn = std::move(fn)] {
    if (!stopping_) fn();
  });
}

}  // namespace hovar::onvif
