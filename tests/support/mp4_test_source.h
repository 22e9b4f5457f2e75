// A stand-in for the media service's MP4 side, for the recording store's tests: fragments and
// files made by the media service's own MP4 packer, so the store is judged on the bytes it
// really receives.
//
// Thread-safety: VideoAudioFragment is a pure function; an Mp4FrameMixer is used by the test
// that owns it and by the bus callers it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"

namespace hovar::testing {

struct Mp4Fragment {
  std::vector<uint8_t> moof;
  std::vector<uint8_t> mdat;
};

// Fragment sequence: one H.264 sample of frameBytes (a key frame when key) lasting 3600 ticks
// and one 160-byte G.711 sample, both at their sequence's time.
Mp4Fragment VideoAudioFragment(uint32_t sequence, size_t frameBytes, bool key);

// Serves kStreamdMp4 on bus with the real MP4 packer for every subscribed writer, fed
// 320x240 H.264 frames every 10 ms that carry their number, a key picture with its parameter
// sets every gop frames; the packers are fed in turn, in one order for even frames and the
// other for odd ones, as the mixer's order is not the files'.
class Mp4FrameMixer {
 public:
  Mp4FrameMixer(ZBus& bus, uint32_t gop);
  ~Mp4FrameMixer();
  Mp4FrameMixer(const Mp4FrameMixer&) = delete;
  Mp4FrameMixer& operator=(const Mp4FrameMixer&) = delete;

  // The frame numbers in a file's mdat boxes, in file order.
  static std::vector<uint32_t> Numbers(const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hovar::testing
