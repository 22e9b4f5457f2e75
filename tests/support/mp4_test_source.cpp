/*
 * Builds MP4 data with the media service's packer code and reads frame numbers back out of it. One
 * path makes a single fragment directly; the other answers bus calls by adding a packer for the
 * caller's writer to a list that a feeder thread serves. Numbered hides a counter in each
 * picture's bytes, and Numbers recovers it from the finished file, so a gap, repeat or swap shows
 * up in the result.
 */
#include "mp4_test_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>

#include "interfaces/bus_commands.h"
#include "interfaces/byte_io.h"
#include "services/streamd/containers/mp4/mp4_fragment.h"
#include "services/streamd/containers/mp4/mp4_packer.h"
#include "services/streamd/containers/mp4/mp4_test_support.h"

namespace hovar::testing {
namespace {

namespace mp4 = streamd::mp4;
using Bytes = std::vector<uint8_t>;

// A slice of type 1 or 5 whose bytes after the header hold n, free of start codes.
Bytes Numbered(uint8_t type, uint32_t n) {
  // Seven bits go in each byte and the top bit stays set, so no byte is zero: n = 300 gives 0x80
  // 0x82 0xac. Numbers wrap at 2^21.
  Bytes b = mp4::testing::Slice(type, 12);
  b[1] = static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7f));
  b[2] = static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7f));
  b[3] = static_cast<uint8_t>(0x80 | (n & 0x7f));
  return b;
}

}  // namespace

Mp4Fragment VideoAudioFragment(uint32_t sequence, size_t frameBytes, bool key) {
  const Bytes nal(frameBytes, 0x41);
  const Bytes alaw(160, 0xd5);
  const mp4::AudioSample sample{alaw, 160};
  // The ull factors widen the products before multiplying; in 32 bits, 3600 * sequence would wrap
  // from sequence 1193047 on.
  mp4::Fragment f = mp4::BuildFragment(sequence, {nal, 3600, key, 3600ull * sequence},
                                       {160ull * sequence, std::span(&sample, 1)});
  return {std::move(f.moof), std::move(f.mdat)};
}

struct Mp4FrameMixer::Impl {
  std::mutex mu;
  std::vector<std::shared_ptr<mp4::Packer>> packers;  // guarded by mu
  std::atomic<bool> stop{false};
  std::thread feeder;
};

Mp4FrameMixer::Mp4FrameMixer(ZBus& bus, uint32_t gop) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  (void)bus.Register(kStreamdMp4, [impl](const Args& a) -> Result<Value> {
    FullStreamObj stream;
    stream.StreamAttr.Fps = 25;
    stream.StreamAttr.Width = 320;
    stream.StreamAttr.Height = 240;
    auto p =
        std::make_shared<mp4::Packer>(*a[2].As<std::shared_ptr<Writer>>(), stream, AudioAttr{});
    std::lock_guard lock(impl->mu);
    impl->packers.push_back(p);
    return Value();
  });
  impl->feeder = std::thread([impl, gop] {
    namespace t = mp4::testing;
    // Counting from 0 makes the first frame a key picture; gop must not be 0, as it divides n.
    for (uint32_t n = 0; !impl->stop; ++n) {
      const t::Bytes frame = n % gop == 0 ? t::AnnexB({t::kSps, t::kPps, Numbered(5, n)})
                                          : t::AnnexB({Numbered(1, n)});
      std::vector<std::shared_ptr<mp4::Packer>> now;
      {
        // The lock covers only pruning and copying, so a new subscriber need not wait for packers
        // at work. The copied pointers keep each packer alive through its VideoInput.
        std::lock_guard lock(impl->mu);
        std::erase_if(impl->packers, [](const auto& p) { return p->Closed(); });
        now = impl->packers;
      }
      if (n % 2 == 1) std::reverse(now.begin(), now.end());
      for (const auto& p : now) p->VideoInput(frame, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

Mp4FrameMixer::~Mp4FrameMixer() {
  // Must come before the join, which would otherwise wait forever; the feeder sees it at its next
  // loop test.
  impl_->stop = true;
  impl_->feeder.join();
}

std::vector<uint32_t> Mp4FrameMixer::Numbers(const std::string& data) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 8 <= data.size();) {
    ByteReader r(std::span(reinterpret_cast<const uint8_t*>(data.data()) + at, data.size() - at));
    const uint32_t size = r.U32();
    if (r.Tag() == "mdat") {
      r.Skip(4);  // the sample's length
      r.Skip(1);  // its NAL header
      // Reverses Numbered: 0x80 0x82 0xac gives 0, 2 and 44, so 2 * 128 + 44 = 300.
      const uint32_t hi = r.U8() & 0x7f, mid = r.U8() & 0x7f, lo = r.U8() & 0x7f;
      out.push_back(hi << 14 | mid << 7 | lo);
    }
    // A box's size includes its 8-byte header; a smaller one, such as 0, could keep the walk from
    // advancing.
    if (size < 8) break;
    at += size;
  }
  return out;
}

}  // namespace hovar::testing
