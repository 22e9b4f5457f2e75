// A stand-in for the media service's RTP mixer behind kStreamdRtp, for
// tests and the RTSP test bed: one packer per stream type, made with the real
// RTP packers and fed in a loop from fixed frames; a reused packer answers
// its true next sequence number and timestamp; every call counts as one
// encoder start, and a packer's close as one stop per call it served.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/stream_type.h"

namespace hovar::rtsp::testing {

using Frame = std::vector<uint8_t>;

// The frames of one stream, fed one per interval, round and round.
struct FrameSource {
  std::vector<Frame> frames;
  std::chrono::microseconds interval{40000};
};

class FakeMixer {
 public:
  // Registers kStreamdRtp on c's bus. Video stream types take their
  // settings from video (by index), the audio type from audio; a type
  // without a source answers "not found".
  FakeMixer(Components& c, std::map<StreamType, FrameSource> sources, VideoAttr video,
            AudioAttr audio);
  ~FakeMixer();
  FakeMixer(const FakeMixer&) = delete;
  FakeMixer& operator=(const FakeMixer&) = delete;

  // Calls of kStreamdRtp for the type, and the encoder's count of
  // starts less stops (0: the encoder is not feeding anyone).
  int Calls(StreamType t);
  int Running(StreamType t);
  // Packers made for the type so far.
  int Packers(StreamType t);

  // Answer each call only after this long (racing PLAYs).
  void SetAnswerDelay(std::chrono::milliseconds d);
  // Called after every change of the counts, with no lock held.
  void OnChange(std::function<void()> fn);
  // Stops feeding; calls then fail.
  void Shutdown();

 private:
  struct Feed;
  Result<Value> Subscribe(const Args& args);
  void FeedLoop(StreamType t, std::shared_ptr<Feed> feed);
  void Changed();

  Components& c_;
  const std::map<StreamType, FrameSource> sources_;
  const VideoAttr video_;
  const AudioAttr audio_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                                // guarded by mu_
  std::chrono::milliseconds delay_{0};                   // guarded by mu_
  std::map<StreamType, std::shared_ptr<Feed>> feeds_;    // guarded by mu_
  std::map<StreamType, int> calls_, running_, packers_;  // guarded by mu_
  std::vector<std::thread> threads_;                     // guarded by mu_
  std::function<void()> onChange_;                       // guarded by mu_
};

}  // namespace hovar::rtsp::testing
