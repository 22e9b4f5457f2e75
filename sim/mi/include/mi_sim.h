// Observation and control of the simulated chip media SDK, for tests, tools and benchmarks.
// Production code never calls this header; the daemon sees only the MI_* C API.
//
// Black-box runs use files instead, under $HOVAR_ROOT/run/mi-sim/ (the stand-in reads
// HOVAR_ROOT itself at its first call; unset means no files):
//   scene.json   read by the stand-in, re-read within about 200 ms of a change: the Scene fields
//                below under the same names ("pace": "realtime" or "fast"); absent keys take
//                their default. Removing the file restores the defaults.
//   faults.json  read likewise: a list of Fault records {"call", "code", "chn", "after", "times"};
//                "code" a number or a text such as "0xA0027063". Replaces earlier file faults.
//   state.json   written by the stand-in (state.json.tmp, then exchanged) after every call that
//                changes an object (frame buffers and canvases taken and given back: with the
//                next periodic write, or when GetRegions or StateJson asks) and at most once a
//                second while encoders run: sys, sensor,
//                vif, vpe, divp, venc (per channel: attributes, receiving, frames, idrs, drops,
//                late: sensor frames passed over while its thread came late in real time,
//                queued, held, start and stop counts with the names of the calling threads),
//                bindings, held frame buffers, errors; vdf (initialised, and per channel: the
//                motion-detection settings, running, sub-window, frames, results queued, held
//                and dropped, the last result's moving cells); rgn: initialised, and per region its
//                handle, size, stride, updates, the CRC-32 of the published canvas and where it
//                is attached (channel, position, layer, shown, alpha); ai (the audio input:
//                attributes, port depth, volume, voice-quality and encoder settings, frames,
//                drops, queued, held).
//   canvas-N.pam written at each MI_RGN_UpdateCanvas of region N while "canvas_dump" is on: the
//                published canvas as a PAM picture (RGB_ALPHA, 8 bits, each nibble times 17),
//                which ffmpeg reads.
//   trace.log    one line per call, appended: "<seq> <time_us> <thread> <Function> <args> ->
//                <result in hex>". The per-frame calls MI_VENC_Query, MI_VENC_GetStream,
//                MI_VENC_ReleaseStream, MI_AI_GetFrame and MI_AI_ReleaseFrame appear only when
//                they fail or with "trace_frames".
//                Rotated to trace.log.1 at 8 MiB.
//
// Every function here is safe for concurrent use.
#ifndef HOVAR_SIM_MI_SIM_H
#define HOVAR_SIM_MI_SIM_H

#include <cstdint>
#include <string>
#include <vector>

namespace hovar::mi_sim {

// How encoders are paced. kRealtime: each picture is encoded at its capture time, and while a
// queue nobody reads is full the pictures are skipped before encoding. kFast: pictures follow each
// other without waiting (their timestamps still step by the frame period, so they run ahead of the
// clock) and a full queue makes the encoder wait instead of dropping: for tests and benchmarks.
enum class Pace { kRealtime, kFast };

// The synthetic picture and the stand-in's switches.
struct Scene {
  bool bars = true;           // eight colour bars in the middle of the picture
  bool marker = true;         // the asymmetric marker in the scene's top-left corner
  bool barcode = true;        // the sensor frame number, 20 bits, in the bottom band
  bool box = false;           // a moving black-and-white box over the bars
  double box_speed = 0.25;    // the box's speed, scene widths per second
  int light = 100;            // scene brightness, percent (0 dark .. 100 full)
  int cast_red = 0;           // colour cast, -100 .. 100 (ISP statistics, below)
  int cast_blue = 0;          // likewise for blue
  int stride_pad = 0;         // bytes added to each row of GetBuf frames (0 .. 4096)
  bool pack_per_nal = false;  // one pack per NAL unit instead of one pack per frame
  Pace pace = Pace::kRealtime;
  std::string sensor_model;   // empty: the boot environment's SENSOR_MODEL, else "IMX307"
  std::string replay_dir;     // non-empty: encoders replay fixtures from here (below)
  bool trace_frames = false;  // trace the per-frame calls too
  // A plain grey picture (no bands, bars, marker or barcode), so that only the box changes.
  bool flat = false;
  // The region the box moves in and the box's size, in scene fractions (clamped to the scene;
  // the box to the region). It bounces along each axis that leaves it room.
  double box_region_x = 0.05;
  double box_region_y = 0.42;
  double box_region_w = 0.90;
  double box_region_h = 0.16;
  double box_size_w = 0.08;
  double box_size_h = 0.16;
  bool canvas_dump = false;  // every MI_RGN_UpdateCanvas also writes canvas-<handle>.pam
  double tone_hz = 1000;     // the audio input's sine tone (0 .. 24000 Hz)
  double tone_dbfs = -12;    // its level at volume 10, dB of full scale (-120 .. 0)
};

// The ISP meters the scene: below 50 % light it reads a dark scene (BV -20000, sensor gain
// 8 x 1024), from 50 % on a bright one (BV +20000, sensor and ISP gain 1024). Its white-balance
// statistics are grey cells at the scene's light, of which the first |cast_red| percent have red
// above green (below it when negative), and likewise blue for cast_blue; 0 is neutral.

// Replay: an encoder of codec C ("h264", "h265", "mjpeg") and picture size WxH reads
// <replay_dir>/C_WxH.E, else <replay_dir>/C.E (E: "h264", "h265", "mjpeg"), in a loop, instead of
// encoding. H.264/H.265 fixtures are Annex-B streams with one slice per picture that begin with
// an IDR picture (what mi-sim-tool writes); MJPEG fixtures are concatenated JPEG pictures. A
// missing or unusable fixture is reported in the state's errors and the encoder encodes.

Scene GetScene();
void SetScene(const Scene& scene);
// A flat scene with the box on, square of `size`, moving in the region (x, y, w, h) at 0.4
// scene widths per second: what motion-detection tests watch.
Scene MovingBoxScene(double x, double y, double w, double h, double size = 0.1);

// A fault makes matching calls fail with `code` and no other effect.
struct Fault {
  std::string call;  // SDK function name, e.g. "MI_VENC_StartRecvPic"
  int32_t code = 0;  // 0: MI_ERR_CODE(the call's module, E_MI_ERR_FAULT)
  int chn = -1;      // -1: any; else only calls whose first number (pad, device, channel) is chn
  int after = 0;     // let this many matching calls through first
  int times = -1;    // then fail this many times; -1 for ever
};
void InjectFault(const Fault& fault);
void ClearFaults();  // the in-process ones; the file's stay

struct TraceEntry {
  uint64_t seq = 0;      // from 1, increasing
  uint64_t time_us = 0;  // CLOCK_MONOTONIC
  std::string thread;    // the caller's thread name
  std::string call;      // SDK function name
  std::string args;      // "chn=0 port=1 ..."
  int32_t result = 0;
};
// The entries after `after_seq` still in the in-memory ring (the last 1024 traced calls).
std::vector<TraceEntry> Trace(uint64_t after_seq = 0);
uint64_t LastTraceSeq();
// Number of traced calls of `call` after `after_seq`, and of those that succeeded.
int CountCalls(const std::string& call, uint64_t after_seq = 0, bool only_success = false);

struct EncoderState {
  bool exists = false;
  bool receiving = false;
  int codec = 0;  // MI_VENC_ModType_e
  int width = 0;
  int height = 0;
  uint64_t frames = 0;  // frames put into the queue since creation
  uint64_t idrs = 0;    // of which IDR (every JPEG picture counts)
  uint64_t drops = 0;   // pictures skipped, unencoded, while the queue was full
  uint64_t start_recv_calls = 0;
  uint64_t stop_recv_calls = 0;
  uint64_t idr_requests = 0;
  int queued = 0;     // frames waiting
  int held = 0;       // streams taken and not yet released
  double rate = 0;    // pictures per second the chain delivers now (0 when not running)
  std::string error;  // the last encoder or replay failure, empty when none
};
EncoderState GetEncoderState(int chn);

// The audio input's channel 0 (mi_ai.h).
struct AiState {
  bool enabled = false;  // the channel
  int volume = 0;
  bool aenc_enabled = false;
  bool vqe_enabled = false;
  uint64_t frames = 0;  // captured since the channel was enabled
  uint64_t drops = 0;   // of which lost from a full ring
  int queued = 0;       // unread
  int held = 0;         // taken and not yet released
};
AiState GetAiState();
std::string StateJson();
// The sensor's current frame number (the barcode's value now); 0 before the first enable.
uint32_t SensorFrameNumber();

// Overlay regions (MI_RGN_*).
struct RegionAttachment {
  int chn = 0;  // scaler channel
  int x = 0;
  int y = 0;
  int layer = 0;
  bool shown = false;
};
struct RegionState {
  uint32_t handle = 0;
  int width = 0;
  int height = 0;
  int stride = 0;        // bytes per canvas row
  uint64_t updates = 0;  // MI_RGN_UpdateCanvas calls
  uint32_t crc32 = 0;    // of the published canvas, stride * height bytes
  std::vector<RegionAttachment> attached;
};
bool RegionsInitialized();
std::vector<RegionState> GetRegions();  // by handle
// Writes region `handle`'s published canvas as a PAM picture (see canvas-N.pam above).
bool DumpCanvas(uint32_t handle, const std::string& path);

// File observation root in place of HOVAR_ROOT; empty turns file observation off.
void SetFileRoot(const std::string& root);

// Stops every encoder and forgets every object, binding, held buffer, fault, trace entry and the
// scene: the stand-in as at process start (encoder descriptors stay; the file root is kept).
void ForTestReset();

// Picture readers for tests and tools (upright pictures, 8-bit luma).
// The barcode's frame number (20 bits), or -1 when no barcode is found.
int ReadBarcode(const uint8_t* luma, int width, int height, int stride);
// Where the corner marker is: corner 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right,
// -1 none or more than one; along_x: its tail runs along the picture's rows (the scene's own
// orientation, mirrored or not) rather than down its columns (transposed).
struct MarkerPose {
  int corner = -1;
  bool along_x = true;
};
MarkerPose FindMarker(const uint8_t* luma, int width, int height, int stride);

}  // namespace hovar::mi_sim

#endif  // HOVAR_SIM_MI_SIM_H
