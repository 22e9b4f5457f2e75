// Stores network settings after a request has been answered, one change at a
// time: a change is admitted only after the previous one has been stored, so
// two quick requests never write back each other's old values.
//
// Thread-safety: safe for concurrent use. The destructor runs the pending
// stores at once and drops the pending announcements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hovar::onvif {

class NetWriter {
 public:
  NetWriter();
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
  struct Job {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
    bool isStore;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;      // guarded by mu_: a change is between read and store
  bool stopping_ = false;  // guarded by mu_
  std::vector<Job> jobs_;  // guarded by mu_
  std::thread worker_;
};

}  // namespace hovar::onvif
