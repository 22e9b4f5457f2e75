// The encoders behind a simulated VENC channel: libx264, libx265, TurboJPEG, or a replayed
// fixture, all giving frames that follow the bitstream rules of mi_venc.h.
#ifndef HOVAR_SIM_MI_SIM_CODEC_H
#define HOVAR_SIM_MI_SIM_CODEC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/chip/mi_venc.h"

namespace hovar::mi_sim::internal {

// One encoded picture: its NAL units, each behind a 4-byte start code (or one JPEG picture).
struct EncodedFrame {
  struct Unit {
    uint32_t offset = 0;  // from the start of `data`, at the start code
    uint32_t length = 0;  // start code included
    int type = 0;         // NAL unit type (MI_VENC_*NaluType_e), or E_MI_VENC_JPEGE_PACK_PIC
  };
  std::vector<uint8_t> data;
  std::vector<Unit> units;
  bool key = false;        // IDR picture (every JPEG picture)
  int64_t picture_id = 0;  // the sensor frame number the picture was made from
};

// An I420 picture (Y, then Cb and Cr at half size, each plane tightly packed).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  uint8_t* y() { return bytes.data(); }
  uint8_t* u() { return bytes.data() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(chroma_width()) * chroma_height(); }
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  void Allocate(int w, int h);
};

// Not safe for concurrent use; one per encoding thread.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Whether the encoder wants pictures (a replay encoder does not).
  virtual bool NeedsPictures() const { return true; }
  // Whether the channel keeps this encoder between receptions instead of closing it. libx265
  // loses about 28 KiB at every encoder it opens and closes, so its encoders live as long as
  // their channel; the others are closed when reception stops.
  virtual bool KeepBetweenReceptions() const { return false; }
  // Encodes `picture` (ignored by a replay encoder) made from sensor frame `picture_id`.
  // Returns false on a codec failure (text in *error). `out->data` stays empty when the codec
  // gave no picture for this call.
  virtual bool Encode(Picture& picture, int64_t picture_id, bool force_idr, EncodedFrame* out,
                      std::string* error) = 0;
};

// The channel's codec with its attributes; null with *error set when the codec refuses them.
std::unique_ptr<VideoEncoder> NewEncoder(const MI_VENC_ChnAttr_t& attr, std::string* error);

// A replay of the fixture at `path`; null with *error set when it is missing or unusable.
std::unique_ptr<VideoEncoder> NewReplayEncoder(const std::string& path, MI_VENC_ModType_e codec,
                                               std::string* error);

// Reads a whole file of at most `max_bytes` (opened close-on-exec); false when it cannot be read
// or is larger.
bool ReadWholeFile(const std::string& path, size_t max_bytes, std::vector<uint8_t>* out);

// Codec name used in fixture names and the state file: "h264", "h265", "mjpeg".
const char* CodecName(int mod_type);

// Splits an Annex-B stream (3- or 4-byte start codes) into its NAL units (payload without the
// start code). Exposed for tests.
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* data, size_t size);

}  // namespace hovar::mi_sim::internal

#endif  // HOVAR_SIM_MI_SIM_CODEC_H
