// A small harness that drives the simulated SDK the way the daemon's video pipeline does
// (Parts 2.103 to 2.105): sensor, VIF, VPE with its three ports, one scaler and one encoder per
// stream, the same order of calls and the same values. For mi-sim-tool and the stand-in's tests;
// the daemon has its own pipeline. Not safe for concurrent use.
#ifndef HOVAR_SIM_MI_TOOLS_MI_SIM_PIPELINE_H
#define HOVAR_SIM_MI_TOOLS_MI_SIM_PIPELINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/chip/mi_sys.h"

namespace hovar::mi_sim::tools {

struct StreamConfig {
  std::string codec = "h264";  // "h264", "h265", "mjpeg"
  int width = 640;             // as configured; the daemon's rounding is applied here
  int height = 360;
  int fps = 15;
  int gop = 30;
  std::string profile = "main";  // "base", "main", "high"
  std::string rc = "cbr";        // "cbr", "vbr"
  int bitrate_kbps = 1024;
};

struct PipelineConfig {
  int sensor_fps = 30;  // MI_SNR_SetFps; also the rate of the engine -> scaler bindings
  int rotation = 0;     // 0, 90, 180, 270
  bool mirror = false;
  bool flip = false;
  std::vector<StreamConfig> streams = {StreamConfig{}};  // stream i: scaler i, encoder i
};

// The encoder's picture size for a configured size.
void EncoderSize(int width, int height, int* w, int* h);

// One frame as taken from an encoder: its packs joined, and what the packs said.
struct Frame {
  std::vector<uint8_t> bytes;
  uint64_t pts_us = 0;
  int packs = 0;
  bool same_pts = true;        // every pack carried the frame's timestamp
  bool frame_end_last = true;  // bFrameEnd on the last pack only
  uint32_t seq = 0;
};

class Pipeline {
 public:
  // Brings the pipeline up; on failure *error names the call and its result.
  bool Up(const PipelineConfig& config, std::string* error);
  // Tears down what Up built, in the daemon's order (stopStreams, deinitBaseModule).
  bool Down(std::string* error);
  // Starts picture reception of stream i's encoder (StartRecvPic, then RequestIdr).
  bool Start(int stream, std::string* error);
  bool Stop(int stream, std::string* error);
  // Takes `count` frames of stream i the way the encoder thread does (poll, Query, GetStream,
  // ReleaseStream), calling `sink` for each; fails after `timeout_ms` without a frame.
  bool Read(int stream, int count, const std::function<void(const Frame&)>& sink, int timeout_ms,
            std::string* error);
  // One frame buffer of scaler i, copied out with its stride.
  bool Grab(int stream, std::vector<uint8_t>* nv12, int* width, int* height, int* stride,
            std::string* error);

  const PipelineConfig& config() const { return config_; }

 private:
  PipelineConfig config_;
  bool base_up_ = false;
  std::vector<int> streams_up_;   // scalers created
  std::vector<int> encoders_up_;  // encoders created and bound
  std::vector<uint32_t> devids_;
};

}  // namespace hovar::mi_sim::tools

#endif  // HOVAR_SIM_MI_TOOLS_MI_SIM_PIPELINE_H
