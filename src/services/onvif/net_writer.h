// Stores network settings after a request has been answered, one change at a
// time: a change is admitted only after the previous one has been stored, so
// two quick requests never write back each other's old values.
//
// Thread-safety: safe for concurrent use. The destructor runs the pending
// stores at once and drops the pending announcements.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "interfaces/delay_queue.h"
#include "interfaces/thread_annotations.h"

namespace hovar::onvif {

class NetWriter {
 public:
  NetWriter() = default;
  ~NetWriter();
  NetWriter(const NetWriter&) = delete;
  NetWriter& operator=(const NetWriter&) = delete;

  // Waits for the previous change to be stored, then holds the gate until
  // Store or Release.
  void Admit();
  // Gives the gate back without storing.
  void Release();
  // Runs store after delay on the worker and gives the gate back after it.
  void Store(std::chrono::milliseconds delay, std::function<void()> store);
  // Runs fn after delay on the worker; dropped at shut-down.
  void Later(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool busy_ GUARDED_BY(mu_) = false;  // a change is between read and store
  std::atomic<bool> stopping_{false};
  // Last: its worker ends before the members that its jobs use.
  DelayQueue jobs_{"onvif-net"};
};

}  // namespace hovar::onvif
