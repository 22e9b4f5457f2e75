// The simulated chip: its objects, bindings, sensor clock and encoder channels, and the
// observer (scene, faults, call trace, files). Internal to sim/mi; the C entry points in
// mi_<module>.cpp call into it.
//
// Locks, always taken in this order: EncChannel::ctl (one channel's start, stop, destroy) ->
// Sim::mu (the object model) -> EncChannel::mu (one channel's queue and counters) ->
// Observer::mu (scene, faults, trace; a leaf). No lock is held across a codec call or a thread
// join except EncChannel::ctl, which the encoder thread never takes.
#ifndef HOVAR_SIM_MI_SIM_CORE_H
#define HOVAR_SIM_MI_SIM_CORE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mi_sim.h"
#include "mi_sim_codec.h"
#include "mi_sim_scene.h"
#include "platform/chip/mi_divp.h"
#include "platform/chip/mi_sensor.h"
#include "platform/chip/mi_sys.h"
#include "platform/chip/mi_vdf.h"
#include "platform/chip/mi_venc.h"
#include "platform/chip/mi_vif.h"
#include "platform/chip/mi_vpe.h"

namespace hovar::mi_sim::internal {

constexpr int kVifDevs = 2;
constexpr int kVifChnsPerDev = 4;
constexpr int kVifChns = kVifDevs * kVifChnsPerDev;
constexpr int kVifPorts = 2;
constexpr int kVpeChns = 4;
constexpr int kVpePorts = 3;
constexpr int kDivpChns = 16;
constexpr int kVencChns = MI_VENC_MAX_CHN_NUM;
constexpr int kRoiSlots = MI_VENC_MAX_ROI_AREA;
constexpr int kMinWidth = 240;  // the smallest picture the engine, scaler and encoder make
constexpr int kMinHeight = 128;
constexpr int kMaxDim = 8192;
constexpr uint32_t kMaxDepth = 16;
constexpr size_t kQueueFrames = 8;     // encoded frames waiting per channel
constexpr size_t kMaxHeldStreams = 4;  // streams taken and not yet released per channel
constexpr int kMaxStridePad = 4096;
constexpr int kJpegDevice = 1;  // H.264 and H.265 channels are on device 0
constexpr int kVdfChns = MI_VDF_MAX_CHN_NUM;

int64_t NowUs();  // CLOCK_MONOTONIC, microseconds

// The picture size of an encoder channel (the JPEG record has its own layout).
void VencPictureSize(const MI_VENC_ChnAttr_t& attr, int* width, int* height);

struct PortId {
  int mod = 0;
  int dev = 0;
  int chn = 0;
  int port = 0;
  bool operator==(const PortId&) const = default;
  std::string Text() const;  // "VPE:0:0:1"
};

struct Depth {
  uint32_t user = 0;
  uint32_t buf = 0;
};

struct SensorMode {
  uint16_t crop_x, crop_y, crop_w, crop_h;
  uint16_t out_w, out_h;
  uint32_t min_fps, max_fps;
};

// The sensor's mode table for a model (empty for an unknown model).
const std::vector<SensorMode>& ModesFor(const std::string& model);

class Sim;
// The selected mode's capture window (Sim::mu held); false when the model has no modes.
bool SensorCaptureLocked(const Sim& sim, const std::string& model, uint16_t* w, uint16_t* h);
// The sensor's raw Bayer format, the one its VIF port must be given.
MI_SYS_PixelFormat_e SensorRawFormat();

struct Sensor {
  bool plane_mode = false;
  bool enabled = false;
  bool res_set = false;
  uint32_t res_index = 0;
  uint32_t fps = 0;  // 0 until a mode is selected: then the mode's maximum
  bool mirror = false;
  bool flip = false;
  // Frame clock: frame n is captured at t_base_us + (n - n_base) * 1e6 / fps.
  bool clock_started = false;
  int64_t t_origin_us = 0;  // the first enable
  int64_t t_base_us = 0;
  uint64_t n_base = 0;
  uint64_t n_resume = 0;  // the first frame number after a disable
};

struct VifDev {
  bool attr_set = false;
  MI_VIF_DevAttr_t attr{};
  bool enabled = false;
};

struct VifPort {
  bool configured = false;
  MI_VIF_ChnPortAttr_t attr{};
  bool enabled = false;
  Depth depth;
};

struct VpePort {
  bool mode_set = false;
  MI_VPE_PortMode_t mode{};
  bool enabled = false;
  Depth depth;
};

struct VpeChn {
  bool created = false;
  MI_VPE_ChannelAttr_t attr{};
  bool started = false;
  std::array<VpePort, kVpePorts> ports{};
};

struct DivpChn {
  bool created = false;
  MI_DIVP_ChnAttr_t attr{};
  bool out_set = false;
  MI_DIVP_OutputPortAttr_t out{};
  bool started = false;
  Depth depth;
};

struct VencCfg {
  bool created = false;
  MI_VENC_ChnAttr_t attr{};
  uint32_t devid = 0;
  std::array<MI_VENC_RoiCfg_t, kRoiSlots> roi{};
  MI_VENC_RoiBgFrameRate_t bg{};
  bool bg_set = false;
};

struct Binding {
  PortId src;
  PortId dst;
  uint32_t src_fps = 0;
  uint32_t dst_fps = 0;
  int type = 0;
  uint32_t param = 0;
};

struct HeldBuf {
  PortId port;
  std::unique_ptr<uint8_t[]> bytes;
};

// The object model. Guarded by Sim::mu.
struct Model {
  bool sys_ready = false;
  uint64_t init_calls = 0;
  uint64_t exit_calls = 0;
  Sensor sensor;
  std::array<VifDev, kVifDevs> vif_dev{};
  std::array<std::array<VifPort, kVifPorts>, kVifChns> vif_port{};
  // Kept per channel number, set before or after the channel exists (the daemon sets the
  // rotation before it creates the channel).
  std::array<MI_VPE_ChannelPara_t, kVpeChns> vpe_param{};
  std::array<MI_SYS_Rotate_e, kVpeChns> vpe_rotation{};
  std::array<VpeChn, kVpeChns> vpe{};
  std::array<DivpChn, kDivpChns> divp{};
  std::array<VencCfg, kVencChns> venc{};
  std::vector<Binding> bindings;
  std::map<uint64_t, HeldBuf> held;  // frame buffers by handle
  uint64_t next_buf_handle = 1;
};

// An encoded frame waiting in a channel's queue or held by a caller.
struct QueuedFrame {
  EncodedFrame frame;
  uint64_t pts_us = 0;
  uint32_t seq = 0;
  bool per_nal = false;  // one pack per NAL unit
  uint32_t Packs() const { return per_nal ? static_cast<uint32_t>(frame.units.size()) : 1; }
};

// The run-time side of one encoder channel number; lives as long as the process.
struct EncChannel {
  std::mutex ctl;              // serialises StartRecvPic, StopRecvPic, DestroyChn and resets
  std::mutex mu;               // guards everything below
  std::condition_variable cv;  // frames queued or taken, stop asked, IDR asked
  int fd = -1;                 // eventfd; created at the first GetFd, never closed
  bool signalled = false;      // fd readable
  bool created = false;
  bool receiving = false;
  bool stop = false;
  std::thread worker;
  std::unique_ptr<VideoEncoder>
      kept;  // an encoder kept between receptions (destroyed with the channel)
  std::deque<std::shared_ptr<QueuedFrame>> queue;
  std::map<uint64_t, std::shared_ptr<QueuedFrame>> held;
  uint64_t next_handle = 1;
  uint32_t next_seq = 0;
  bool idr_pending = false;
  // The last picture of the channel, carried across receptions so that sensor frame numbers and
  // timestamps keep increasing (fast pace runs ahead of the clock). Reset by CreateChn.
  bool have_last = false;
  uint64_t last_n = 0;
  int64_t last_pts = 0;
  uint64_t frames = 0, idrs = 0, drops = 0, bytes = 0;
  uint64_t start_calls = 0, stop_calls = 0, idr_requests = 0;
  std::vector<std::string> start_callers;  // distinct thread names, at most 8
  double rate = 0;
  std::string error;

  // A channel as new: no queued frames, no history, no counts. Caller holds mu.
  void ClearHistoryLocked() {
    queue.clear();
    next_seq = 0;
    idr_pending = false;
    have_last = false;
    last_n = 0;
    last_pts = 0;
    frames = idrs = drops = bytes = 0;
    start_calls = stop_calls = idr_requests = 0;
    start_callers.clear();
    error.clear();
  }
};

// Scene, faults, call trace and the files under $HOVAR_ROOT/run/mi-sim/.
class Observer {
 public:
  Scene GetScene();
  void SetScene(const Scene& scene);
  std::string SensorModel();  // scene, boot environment, or "IMX307"

  void InjectFault(const Fault& fault);
  void ClearFaults();
  // The code an injected fault gives this call, or 0.
  int32_t TakeFault(const char* call, int module, int chn);

  // Records a finished call in the ring and the trace file.
  void Record(const char* call, const std::string& args, int32_t result, bool per_frame,
              bool quiet_failure = false);
  std::vector<TraceEntry> Trace(uint64_t after_seq);
  uint64_t LastSeq();

  // Re-reads scene.json and faults.json when they changed (at most every 200 ms).
  void PollFiles();
  void SetFileRoot(const std::string& root);
  // The folder of the files, empty when file observation is off.
  std::string Folder();
  void WriteStateFile(const std::string& json);
  std::vector<std::string> Errors();
  void AddError(const std::string& text);
  void Reset();

 private:
  struct FileSig {
    bool present = false;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileSig&) const = default;
  };
  struct ActiveFault {
    Fault fault;
    int seen = 0;
    int failed = 0;
  };
  void ResolveRootLocked();
  void UseRootLocked(const std::string& root);
  void LoadSceneFileLocked(const std::string& path);
  void LoadFaultsFileLocked(const std::string& path);
  static int32_t MatchLocked(std::vector<ActiveFault>& faults, const char* call, int module,
                             int chn);

  std::mutex mu_;
  Scene api_scene_;
  std::optional<Scene> file_scene_;
  bool scene_from_file_ = false;  // the file changed after the last SetScene
  std::vector<ActiveFault> api_faults_;
  std::vector<ActiveFault> file_faults_;
  std::deque<TraceEntry> ring_;
  uint64_t seq_ = 0;
  bool root_resolved_ = false;
  std::string root_;    // HOVAR_ROOT, empty: off
  std::string folder_;  // root_/run/mi-sim
  std::optional<std::string> boot_model_;
  FileSig scene_sig_, faults_sig_;
  int64_t last_poll_us_ = 0;
  int trace_fd_ = -1;
  int64_t trace_bytes_ = 0;
  std::vector<std::string> errors_;
  std::mutex state_file_mu_;
};

// What an encoder thread needs for its next picture, taken under Sim::mu.
struct EncoderView {
  bool live = false;
  uint32_t rate = 0;  // pictures per second the chain delivers
  uint32_t sensor_fps = 0;
  Affine view;
  MI_VENC_ChnAttr_t attr{};
  int64_t t_base_us = 0;
  int64_t t_origin_us = 0;
  uint64_t n_base = 0;
  uint64_t n_now = 0;
  int divp_chn = -1;  // the scaler feeding the encoder, whose overlay regions it shows
  int divp_width = 0;
  int divp_height = 0;
};

class Sim {
 public:
  static Sim& Get();

  // Guarded by mu.
  std::mutex mu;
  Model m;

  std::array<EncChannel, kVencChns> enc;
  Observer obs;

  // Sensor clock, with mu held.
  uint64_t FrameAtLocked(int64_t t_us) const;
  int64_t TimeOfLocked(uint64_t n) const;
  void SetFpsLocked(uint32_t fps);

  // The chain from the sensor to an output port (VIF port, VPE port, DIVP channel) or to an
  // encoder's input: whether frames flow, at what rate, and the view of the scene. mu held.
  bool ChainLocked(const PortId& out, Affine* view, uint32_t* rate) const;
  const Binding* InputOfLocked(const PortId& dst) const;
  bool TouchedLocked(int mod, int chn) const;  // any binding with this stage at either end

  EncoderView SnapshotEncoder(int chn);
  void EncoderLoop(int chn);

  // Writes state.json now (`force`) or when the last write is a second old.
  void WriteState(bool force);
  // A change the state file shows with the next periodic write, at most a second from now.
  void StateChanged();
  // Writes a change not yet shown: now (a reader asks) or when the last write is a second old.
  void WritePendingState(bool now);
  std::string StateJsonText();
  void Reset();

 private:
  Sim() = default;
  std::atomic<int64_t> last_state_us_{0};
  std::atomic<bool> state_pending_{false};  // a change the file does not show yet
  // Held while a snapshot is taken and written, so an older one never lands last.
  std::mutex state_file_mu_;
};

// The detection framework's part of the model (mi_vdf.cpp). Lock order: VDF channel control ->
// Sim::mu -> the VDF's own lock -> Observer::mu. The *Locked ones are called with Sim::mu held.
bool VdfChannelCreatedLocked(int chn);
bool VdfAliveLocked();  // a VDF channel exists
nlohmann::ordered_json VdfStateLocked();
void VdfReset();  // stops every channel's worker and forgets the module; Sim::mu not held

// Brackets one SDK call: checks for an injected fault first, records the result in the trace,
// and writes the state file after a successful call that changed something.
class Call {
 public:
  // kPoll: a per-frame call whose "nothing waiting" answer is no failure worth tracing.
  // kBuffer: a frame buffer or canvas taken or given back, traced as a change; the state file shows
  // it with the next periodic write (at most a second later, or when an observer asks), as a
  // buffer a caller takes and gives back every second would otherwise have the whole state
  // written inside each of its calls.
  enum Kind { kChange, kRead, kPerFrame, kPoll, kBuffer };
  Call(const char* name, int module, int chn, Kind kind, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  int32_t injected() const { return injected_; }
  int32_t Done(int32_t rc);

 private:
  const char* name_;
  Kind kind_;
  std::string args_;
  int32_t injected_ = 0;
};

// The descriptor MI_SYS_GetFd hands out for a port: an eventfd that polls readable while the
// port holds something to take. Made at the first ask and never closed, as the chip's. Guarded by
// its owner's lock.
struct ReadyFd {
  int fd = -1;
  bool signalled = false;

  // Makes the descriptor when there is none yet; false when the system gives none.
  bool Open();
  // Readable from now on while `ready`.
  void Set(bool ready);
};

// The audio input's hooks for the system module, the state file and reset (mi_ai.cpp). Each
// takes the input's own lock, which comes after Sim::mu: callers may hold Sim::mu.
namespace ai {
int32_t CheckPort(const PortId& port);  // the output port exists (device enabled)
int32_t SetDepth(const PortId& port, uint32_t user, uint32_t buf);
int32_t GetFd(const PortId& port, int32_t* fd);
bool DeviceEnabled();
nlohmann::ordered_json StateJson();
void Reset();  // stops the capture threads and forgets every setting, frame and count
}  // namespace ai

// The detection framework's hook for the system module (mi_vdf.cpp): the descriptor of a
// channel's results (port 0), readable while one is queued. Takes the framework's own lock.
namespace vdf {
int32_t GetFd(const PortId& port, int32_t* fd);
}  // namespace vdf

// Opens an SDK entry point: `call` is in scope afterwards; an injected fault returns at once.
#define MI_SIM_ENTER(module, chn, kind, ...)                                                \
  ::hovar::mi_sim::internal::Call call(__func__, (module), static_cast<int>(chn),           \
                                       ::hovar::mi_sim::internal::Call::kind, __VA_ARGS__); \
  if (call.injected() != 0) return call.Done(call.injected())

inline int32_t Err(int module, MI_ErrKind_e kind) { return MI_ERR_CODE(module, kind); }

}  // namespace hovar::mi_sim::internal

#endif  // HOVAR_SIM_MI_SIM_CORE_H
