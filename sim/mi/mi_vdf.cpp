// MI_VDF_*: the video detection framework with its motion-detection algorithm.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

using Json = nlohmann::ordered_json;

// Simulates motion detection with one worker thread per running channel. The worker takes a
// snapshot of its input binding, draws the current and the previous picture band by band, compares
// them cell by cell and queues a result; callers fetch results, read the map in place and give
// them back. A channel is created, run, stopped and destroyed in that order, after the framework
// has been initialised. Locks nest as ctl, Sim::mu, Vdf::mu, and a worker is joined with the last
// two released because it takes both itself.
constexpr int kVdf = E_MI_MODULE_ID_VDF;
constexpr int kCell = MI_VDF_MD_CELL_SIZE;
constexpr int kLongSide = 640;
constexpr int kShortSide = 480;
constexpr int kMaxBufCnt = 16;
constexpr int64_t kIdleWaitUs = 20'000;  // input not delivering
// The worker re-reads its input at least this often; it sleeps until its next picture is due,
// since a binding's change takes effect with the next picture anyway.
constexpr int64_t kMaxSleepUs = 1'000'000;

// The map holds one byte per cell, row after row. The caller gets a pointer to these bytes, so an
// object that was handed out must live until it is returned.
struct MdResult {
  std::vector<uint8_t> map;
  uint64_t pts = 0;
  uint8_t enable = 0;
  uint16_t columns = 0;
  uint16_t rows = 0;
};

// One channel. `ctl` serialises Run, Stop, DestroyChn and resets (it is taken before Sim::mu);
// everything else is guarded by Vdf::mu.
struct VdfChannel {
  std::mutex ctl;
  std::condition_variable cv;  // stop asked
  bool created = false;
  bool running = false;
  bool stop = false;
  MI_VDF_ChnAttr_t attr{};
  bool subwindow = false;
  std::thread worker;
  std::deque<std::unique_ptr<MdResult>> queue;
  ReadyFd ready;  // readable while the queue holds a result; outlives the channel
  // The map address is the only thing that identifies a result when it comes back, hence the key.
  // Entries own their results, so erasing one frees the map the caller was reading.
  std::map<const uint8_t*, std::unique_ptr<MdResult>> held;  // by map address
  uint64_t frames = 0, results = 0, drops = 0;
  int last_moving = -1;  // moving cells of the last result; -1 before the first
  std::string input;     // the port feeding it, while it delivers
  std::string warning;   // the last resampling warning

  // Needs Vdf::mu and a worker that has already ended, since the thread handle is not touched.
  // Maps still held by a caller are freed here, so their pointers end with the channel.
  void ClearLocked() {
    created = running = stop = subwindow = false;
    attr = {};
    queue.clear();
    ready.Set(false);
    held.clear();
    frames = results = drops = 0;
    last_moving = -1;
    input.clear();
    warning.clear();
  }
  // Limits the queue and the held results separately: with a count of 3, up to three results may
  // wait while three more are with the caller.
  int BufCnt() const { return attr.stMdAttr.u8MdBufCnt; }
};

struct Vdf {
  std::mutex mu;
  bool initialised = false;
  std::array<VdfChannel, kVdfChns> chn;
};

Vdf& TheVdf() {
  // Never destroyed, like the Sim: workers may still run while the process exits.
  static Vdf* vdf = new Vdf;
  return *vdf;
}

// Accepts 640x480 and 480x640 only, with a stride equal to the width. The worker relies on these
// sizes and on a buffer count of at least 1. The sensitivity, learning rate and threshold pass
// unchecked.
int32_t CheckAttr(const MI_VDF_ChnAttr_t& a) {
  if (a.enWorkMode != E_MI_VDF_WORK_MODE_MD) return Err(kVdf, E_MI_ERR_NOT_SUPPORT);
  const MI_VDF_MdAttr_t& md = a.stMdAttr;
  const MI_VDF_MdStaticParams_t& st = md.stMdStaticParamsIn;
  const bool landscape = st.width == kLongSide && st.height == kShortSide;
  const bool portrait = st.width == kShortSide && st.height == kLongSide;
  if (!landscape && !portrait) return Err(kVdf, E_MI_ERR_ILLEGAL_PARAM);
  if (st.stride != st.width) return Err(kVdf, E_MI_ERR_ILLEGAL_PARAM);
  if (md.u8MdBufCnt == 0 || md.u8MdBufCnt > kMaxBufCnt) return Err(kVdf, E_MI_ERR_ILLEGAL_PARAM);
  if (st.roi_md.num > MI_VDF_ROI_MAX_POINTS) return Err(kVdf, E_MI_ERR_ILLEGAL_PARAM);
  return 0;
}

int32_t CheckChn(MI_VDF_CHANNEL chn) {
  return chn >= 0 && chn < kVdfChns ? 0 : Err(kVdf, E_MI_ERR_INVALID_CHNID);
}

// Per 8 x 8 cell of one row of cells, the mean absolute difference between two bands of
// kCell luma rows; above `thr` the cell is moving. Returns the number of moving cells.
int CompareCellRow(const uint8_t* prev, const uint8_t* cur, int width, int thr, uint8_t* map) {
  int moving = 0;
  for (int c = 0; c < width / kCell; ++c) {
    int sum = 0;
    for (int y = 0; y < kCell; ++y) {
      const size_t at = static_cast<size_t>(y) * width + c * kCell;
      for (int x = 0; x < kCell; ++x) sum += std::abs(cur[at + x] - prev[at + x]);
    }
    // Comparing the sum with thr times the cell area avoids a division that would round. With 8 x
    // 8 cells and thr 10 the limit is 640: a sum of 640 is still, 641 is moving.
    if (sum > thr * kCell * kCell) {
      map[c] = MI_VDF_MD_MOVING;
      ++moving;
    }
  }
  return moving;
}

// What the worker needs for its next frame, taken under Sim::mu and Vdf::mu.
struct Input {
  bool stop = false;
  bool live = false;
  uint32_t rate = 0;
  Affine view;
  std::string port;
  int port_w = 0, port_h = 0;
  int width = 0, height = 0;
  int thr = 0;
  bool subwindow = false;
  uint64_t n = 0;
  int64_t pts = 0;
  double seconds = 0;
};

// Takes Sim::mu and then Vdf::mu, so the binding and the channel settings belong to the same
// moment. If nothing delivers, `live` stays false and the frame fields keep their zeros, but the
// stop flag is still read.
Input SnapshotInput(Sim& sim, Vdf& vdf, int c) {
  Input in;
  std::lock_guard lk(sim.mu);
  const Model& m = sim.m;
  const Binding* b = sim.InputOfLocked({kVdf, 0, c, 0});
  if (b != nullptr && sim.ChainLocked(b->src, &in.view, &in.rate)) {
    in.live = true;
    // The slower side sets the pace: a chain delivering 30 with a bind to 10 gives 10 pictures per
    // second.
    in.rate = std::min(in.rate, b->dst_fps);
    in.port = b->src.Text();
    if (b->src.mod == E_MI_MODULE_ID_VPE) {
      const MI_VPE_PortMode_t& mode = m.vpe[b->src.chn].ports[b->src.port].mode;
      in.port_w = mode.u16Width;
      in.port_h = mode.u16Height;
    }
    in.n = sim.FrameAtLocked(NowUs());
    in.pts = sim.TimeOfLocked(in.n);
    in.seconds = static_cast<double>(in.pts - m.sensor.t_origin_us) / 1e6;
  }
  std::lock_guard vk(vdf.mu);
  VdfChannel& ch = vdf.chn[c];
  in.stop = ch.stop;
  const MI_VDF_MdAttr_t& md = ch.attr.stMdAttr;
  in.width = md.stMdStaticParamsIn.width;
  in.height = md.stMdStaticParamsIn.height;
  in.thr = md.stMdDynamicParamsIn.md_thr;
  in.subwindow = ch.subwindow;
  // Kept for the state report, and emptied as soon as the input stops delivering.
  ch.input = in.live ? in.port : "";
  return in;
}

// Waits until `deadline_us` or a stop request; false on a stop request.
bool SleepUntil(Vdf& vdf, VdfChannel& ch, int64_t deadline_us) {
  std::unique_lock lk(vdf.mu);
  // The flag is tested under the lock before each wait, so a stop asked for earlier is not missed.
  // The time left is worked out anew every round, so a spurious wake-up does not end the sleep
  // early.
  while (!ch.stop) {
    const int64_t left = deadline_us - NowUs();
    if (left <= 0) return true;
    ch.cv.wait_for(lk, std::chrono::microseconds(left));
  }
  return false;
}

void WorkerLoop(int c) {
  {
    // Linux limits a thread name to 16 bytes including the terminator, and the buffer is sized to
    // match.
    char name[16];
    std::snprintf(name, sizeof name, "mi-vdf-%d", c);
    pthread_setname_np(pthread_self(), name);
  }
  Sim& sim = Sim::Get();
  Vdf& vdf = TheVdf();
  VdfChannel& ch = vdf.chn[c];
  // No picture is kept: the scene is drawn the same every time from the same inputs, so the
  // last picture's band is drawn again beside the new one's, a row of cells at a time.
  std::vector<uint8_t> band, previous_band;
  bool have_previous = false;
  Scene previous_scene;
  Input previous_in;
  int64_t due = 0;
  std::string warned;
  while (true) {
    sim.obs.PollFiles();
    const Scene scene = sim.obs.GetScene();
    const Input in = SnapshotInput(sim, vdf, c);
    if (in.stop) break;
    // A rate of 0 counts as no input, which also protects the division below.
    if (!in.live || in.rate == 0) {
      // A reference from before a pause would show whatever moved meanwhile as one jump.
      have_previous = false;
      due = 0;
      if (!SleepUntil(vdf, ch, NowUs() + kIdleWaitUs)) break;
      continue;
    }
    const int64_t now = NowUs();
    const int64_t period = 1'000'000 / in.rate;
    // Sets the schedule at the first picture and after a long delay. At 15 per second the period
    // is 66666: running 50000 late keeps the old schedule and catches up, while running 100000
    // late starts again from now instead of drawing the missed pictures in a burst.
    if (due == 0 || now - due > period) due = now;
    if (due > now) {
      if (!SleepUntil(vdf, ch, std::min(due, now + kMaxSleepUs))) break;
      // Starting over after the sleep reads the scene and the input again, so the picture shows
      // the state at the time it is drawn, not at the time the wait began.
      continue;
    }
    due += period;

    // port_w is set only for a VPE source; 0 means the size is unknown, so there is nothing to
    // warn about.
    if ((in.port_w != in.width || in.port_h != in.height) && in.port_w != 0) {
      const std::string text = "VDF " + std::to_string(c) + ": warning: " + in.port + " gives " +
                               std::to_string(in.port_w) + "x" + std::to_string(in.port_h) +
                               ", resampled to " + std::to_string(in.width) + "x" +
                               std::to_string(in.height);
      // Without this test the same warning would be reported for each picture. It appears again
      // only when the text changes, or once in a newly started worker.
      if (text != warned) {
        warned = text;
        sim.obs.AddError(text);
        std::lock_guard lk(vdf.mu);
        ch.warning = text;
      }
    }
    // Rendering straight at the channel's size is the resampling: the scene is drawn through
    // the port's view, so a cell covers the same part of the picture either way.
    // Luma only: the cells compare brightness.
    // The frame number stamped into the picture is no part of what the camera
    // looks at: motion comes only from what the scene file moves.
    Scene seen = scene;
    seen.barcode = false;
    std::unique_ptr<MdResult> result;
    int moving = 0;
    // Motion needs two pictures of equal size, so the first one after a start or a pause yields no
    // result. It still counts as a frame, which leaves `results` behind `frames`.
    if (have_previous && previous_in.width == in.width && previous_in.height == in.height) {
      result = std::make_unique<MdResult>();
      result->columns = static_cast<uint16_t>(in.width / kCell);
      result->rows = static_cast<uint16_t>(in.height / kCell);
      // For 640x480 and 8 x 8 cells this is 80 x 60, or 4800 zero bytes. The zeros matter because
      // CompareCellRow marks only moving cells.
      result->map.assign(static_cast<size_t>(result->columns) * result->rows, 0);
      // Room for one row of cells: 640 x 8 is 5120 bytes, reused for all rows and pictures.
      band.resize(static_cast<size_t>(in.width) * kCell);
      previous_band.resize(band.size());
      for (int row = 0; row < result->rows; ++row) {
        auto draw = [&](const Scene& sc, const Input& at, std::vector<uint8_t>& out) {
          Planes planes;
          planes.width = at.width;
          planes.height = at.height;
          planes.y = out.data();
          planes.y_stride = at.width;
          planes.first_row = row * kCell;
          planes.rows = kCell;
          // The buffer is reused, so pixels left from the row above could otherwise reach the
          // comparison wherever the renderer paints nothing.
          std::fill(out.begin(), out.end(), 0);
          RenderScene(sc, static_cast<uint32_t>(at.n), at.seconds, at.view, planes);
        };
        // The old picture is drawn with its own scene, view and time. Using the current ones would
        // make both bands equal and hide all motion.
        draw(previous_scene, previous_in, previous_band);
        draw(seen, in, band);
        moving += CompareCellRow(previous_band.data(), band.data(), in.width, in.thr,
                                 result->map.data() + static_cast<size_t>(row) * result->columns);
      }
      result->pts = static_cast<uint64_t>(std::max<int64_t>(in.pts, 1));
      result->enable = in.subwindow ? 1 : 0;
    }
    // Moved only now, because the drawing above still needed it. The stored scene already has its
    // barcode switched off, so both sides of the next comparison match in that respect.
    previous_scene = std::move(seen);
    previous_in = in;
    have_previous = true;
    {
      std::lock_guard lk(vdf.mu);
      // A stop may have arrived during the drawing; the picture is then discarded uncounted, and
      // nothing is queued after the request.
      if (ch.stop) break;
      ++ch.frames;
      if (result) {
        ++ch.results;
        ch.last_moving = moving;
        // A full queue loses its oldest result so that the newest is kept: with a count of 3 and
        // three waiting, one is dropped and the new one becomes the third. CheckAttr refuses a
        // count of 0, with which this loop would pop from an empty queue.
        while (ch.queue.size() >= static_cast<size_t>(ch.BufCnt())) {
          ch.queue.pop_front();
          ++ch.drops;
        }
        ch.queue.push_back(std::move(result));
        ch.ready.Set(true);
      }
    }
    // Placed after the block so that Vdf::mu is free again; the mutex is not recursive, and
    // VdfStateLocked locks it.
    sim.WriteState(false);
  }
}

// Ends channel c's worker; ch.ctl held, Sim::mu and Vdf::mu not held.
void StopWorker(Vdf& vdf, VdfChannel& ch) {
  std::thread worker;
  {
    std::lock_guard lk(vdf.mu);
    ch.stop = true;
    ch.running = false;
    ch.cv.notify_all();
    // The handle is moved out under the lock and joined after its release, since the worker may
    // need that lock to reach its stop test. This also leaves ch.worker empty for the next Run. A
    // channel that never ran has nothing to join.
    worker = std::move(ch.worker);
  }
  if (worker.joinable()) worker.join();
}

// Common frame for the calls that change a channel: it checks the number, takes both locks in
// order and requires an initialised framework. `fn` runs with the locks held, so it must not join
// a worker or lock either mutex again.
template <typename Fn>
int32_t WithChannel(MI_VDF_CHANNEL chn, Fn fn) {
  if (int32_t rc = CheckChn(chn)) return rc;
  Sim& sim = Sim::Get();
  Vdf& vdf = TheVdf();
  std::lock_guard lk(sim.mu);
  std::lock_guard vk(vdf.mu);
  if (!vdf.initialised) return Err(kVdf, E_MI_ERR_NOT_PERM);
  return fn(sim, vdf, vdf.chn[chn]);
}

// As WithChannel for the result calls, which need only the channel's queue (never Sim::mu).
template <typename Fn>
int32_t WithResults(MI_VDF_CHANNEL chn, const MI_VDF_Result_t* result, Fn fn) {
  if (int32_t rc = CheckChn(chn)) return rc;
  if (result == nullptr) return Err(kVdf, E_MI_ERR_NULL_PTR);
  Vdf& vdf = TheVdf();
  std::lock_guard lk(vdf.mu);
  VdfChannel& ch = vdf.chn[chn];
  if (!ch.created) return Err(kVdf, E_MI_ERR_UNEXIST);
  return fn(ch);
}

}  // namespace

namespace vdf {

// The channel need not have been created; only its number and a zero device and port are required.
int32_t GetFd(const PortId& port, int32_t* fd) {
  if (int32_t rc = CheckChn(port.chn)) return rc;
  if (port.dev != 0 || port.port != 0) return Err(kVdf, E_MI_ERR_ILLEGAL_PARAM);
  Vdf& vdf = TheVdf();
  std::lock_guard lk(vdf.mu);
  VdfChannel& ch = vdf.chn[port.chn];
  if (!ch.ready.Open()) return Err(kVdf, E_MI_ERR_NOMEM);
  // Results may have been queued before the descriptor was asked for, so its state is set from the
  // queue here rather than left until the next result.
  ch.ready.Set(!ch.queue.empty());
  *fd = ch.ready.fd;
  return MI_SUCCESS;
}

}  // namespace vdf

// "Locked" refers to Sim::mu; Vdf::mu is taken here and must not be held by the caller. The range
// is tested before the array is indexed, so any number may be passed.
bool VdfChannelCreatedLocked(int chn) {
  Vdf& vdf = TheVdf();
  std::lock_guard lk(vdf.mu);
  return chn >= 0 && chn < kVdfChns && vdf.chn[chn].created;
}

bool VdfAliveLocked() {
  Vdf& vdf = TheVdf();
  std::lock_guard lk(vdf.mu);
  return std::any_of(vdf.chn.begin(), vdf.chn.end(), [](const VdfChannel& c) { return c.created; });
}

Json VdfStateLocked() {
  Vdf& vdf = TheVdf();
  std::lock_guard lk(vdf.mu);
  Json channels = Json::array();
  for (int c = 0; c < kVdfChns; ++c) {
    const VdfChannel& ch = vdf.chn[c];
    // Channels that were not created are left out, so the position in the list is not the channel
    // number; "chn" gives that.
    if (!ch.created) continue;
    const MI_VDF_MdAttr_t& md = ch.attr.stMdAttr;
    const MI_VDF_MdStaticParams_t& st = md.stMdStaticParamsIn;
    const MI_VDF_MdDynamicParams_t& dy = md.stMdDynamicParamsIn;
    channels.push_back({{"chn", c},
                        {"running", ch.running},
                        {"enable", md.u8Enable},
                        {"buf_cnt", md.u8MdBufCnt},
                        {"interval", md.u8VDFIntvl},
                        {"width", st.width},
                        {"height", st.height},
                        {"roi_points", st.roi_md.num},
                        {"sensitivity", dy.sensitivity},
                        {"learn_rate", dy.learn_rate},
                        {"md_thr", dy.md_thr},
                        {"obj_num_max", dy.obj_num_max},
                        {"subwindow", ch.subwindow},
                        {"input", ch.input},
                        {"frames", ch.frames},
                        {"results", ch.results},
                        {"queued", ch.queue.size()},
                        {"held", ch.held.size()},
                        {"drops", ch.drops},
                        {"last_moving", ch.last_moving},
                        {"warning", ch.warning}});
  }
  return {{"initialized", vdf.initialised}, {"channels", channels}};
}

// The caller must not hold Sim::mu, because the join waits for workers that take it.
void VdfReset() {
  Vdf& vdf = TheVdf();
  for (VdfChannel& ch : vdf.chn) {
    // Held until the channel is cleared, so Run cannot start a new worker between the join and the
    // clearing.
    std::lock_guard ctl(ch.ctl);
    StopWorker(vdf, ch);
    std::lock_guard lk(vdf.mu);
    ch.ClearLocked();
  }
  std::lock_guard lk(vdf.mu);
  vdf.initialised = false;
}

}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_VDF_Init(void) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, -1, kChange, "%s", "");
  return call.Done([] {
    Sim& sim = Sim::Get();
    Vdf& vdf = TheVdf();
    std::lock_guard lk(sim.mu);
    // The system must be initialised before the framework. Calling this again afterwards changes
    // nothing and succeeds.
    if (!sim.m.sys_ready) return Err(kVdf, E_MI_ERR_SYS_NOTREADY);
    std::lock_guard vk(vdf.mu);
    vdf.initialised = true;
    return MI_SUCCESS;
  }());
}

MI_S32 MI_VDF_Uninit(void) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, -1, kChange, "%s", "");
  return call.Done([] {
    Vdf& vdf = TheVdf();
    std::lock_guard vk(vdf.mu);
    for (const VdfChannel& ch : vdf.chn) {
      // Created channels block the call even when stopped: each has to be destroyed first. Without
      // any, repeated calls succeed.
      if (ch.created) return Err(kVdf, E_MI_ERR_BUSY);
    }
    vdf.initialised = false;
    return MI_SUCCESS;
  }());
}

MI_S32 MI_VDF_CreateChn(MI_VDF_CHANNEL VdfChn, const MI_VDF_ChnAttr_t* pstAttr) {
  // The log line is written before the arguments are checked, so a null attribute has to be
  // tolerated here; its fields then appear as -1.
  const MI_VDF_MdAttr_t* md = pstAttr ? &pstAttr->stMdAttr : nullptr;
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kChange,
               "chn=%d mode=%d enable=%d buf_cnt=%d size=%dx%d stride=%d sensitivity=%d "
               "learn_rate=%d md_thr=%d",
               VdfChn, pstAttr ? static_cast<int>(pstAttr->enWorkMode) : -1, md ? md->u8Enable : -1,
               md ? md->u8MdBufCnt : -1, md ? md->stMdStaticParamsIn.width : -1,
               md ? md->stMdStaticParamsIn.height : -1, md ? md->stMdStaticParamsIn.stride : -1,
               md ? md->stMdDynamicParamsIn.sensitivity : -1,
               md ? md->stMdDynamicParamsIn.learn_rate : -1,
               md ? md->stMdDynamicParamsIn.md_thr : -1);
  return call.Done(WithChannel(VdfChn, [&](Sim&, Vdf&, VdfChannel& ch) {
    if (pstAttr == nullptr) return Err(kVdf, E_MI_ERR_NULL_PTR);
    if (ch.created) return Err(kVdf, E_MI_ERR_EXIST);
    if (int32_t rc = CheckAttr(*pstAttr)) return rc;
    // Starts from a blank channel, so counters and flags from an earlier use do not show up in the
    // new one.
    ch.ClearLocked();
    ch.attr = *pstAttr;
    ch.created = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VDF_DestroyChn(MI_VDF_CHANNEL VdfChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kChange, "chn=%d", VdfChn);
  if (int32_t rc = CheckChn(VdfChn)) return call.Done(rc);
  // Stop clears `running` before its join has finished. Without ctl, this call could see a stopped
  // channel and clear it while the worker was still ending.
  std::lock_guard ctl(TheVdf().chn[VdfChn].ctl);
  return call.Done(WithChannel(VdfChn, [&](Sim& sim, Vdf&, VdfChannel& ch) {
    if (!ch.created) return Err(kVdf, E_MI_ERR_UNEXIST);
    if (ch.running) return Err(kVdf, E_MI_ERR_NOT_PERM);
    // A detection channel is a sink: destroying it detaches whatever still feeds it.
    const PortId input{kVdf, 0, VdfChn, 0};
    auto& b = sim.m.bindings;
    b.erase(std::remove_if(b.begin(), b.end(), [&](const Binding& x) { return x.dst == input; }),
            b.end());
    ch.ClearLocked();
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VDF_Run(MI_VDF_CHANNEL VdfChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kChange, "chn=%d", VdfChn);
  if (int32_t rc = CheckChn(VdfChn)) return call.Done(rc);
  std::lock_guard ctl(TheVdf().chn[VdfChn].ctl);
  return call.Done(WithChannel(VdfChn, [&](Sim&, Vdf&, VdfChannel& ch) {
    if (!ch.created) return Err(kVdf, E_MI_ERR_UNEXIST);
    // A second Run succeeds without starting another thread. Assigning to a std::thread that is
    // still joinable would end the process.
    if (ch.running) return MI_SUCCESS;
    ch.running = true;
    // StopWorker leaves the flag set, so it must be cleared before the thread starts, or the
    // worker would leave at its first snapshot.
    ch.stop = false;
    ch.worker = std::thread(WorkerLoop, static_cast<int>(VdfChn));
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VDF_Stop(MI_VDF_CHANNEL VdfChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kChange, "chn=%d", VdfChn);
  if (int32_t rc = CheckChn(VdfChn)) return call.Done(rc);
  Vdf& vdf = TheVdf();
  VdfChannel& ch = vdf.chn[VdfChn];
  std::lock_guard ctl(ch.ctl);
  // Only checks the state and lets the locks go again, because StopWorker joins a thread that
  // needs them. ctl stays held across both steps, so the channel cannot be destroyed in between.
  int32_t rc = WithChannel(VdfChn, [&](Sim&, Vdf&, VdfChannel& c) {
    return c.created ? MI_SUCCESS : Err(kVdf, E_MI_ERR_UNEXIST);
  });
  // Stopping a channel that is not running also succeeds. Queued results are kept and can still be
  // fetched afterwards.
  if (rc == MI_SUCCESS) StopWorker(vdf, ch);
  return call.Done(rc);
}

MI_S32 MI_VDF_EnableSubWindow(MI_VDF_CHANNEL VdfChn, MI_U8 u8Row, MI_U8 u8Col, MI_U8 u8Enable) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kChange, "chn=%d row=%u col=%u enable=%u", VdfChn, u8Row,
               u8Col, u8Enable);
  return call.Done(WithChannel(VdfChn, [&](Sim&, Vdf&, VdfChannel& ch) {
    if (!ch.created) return Err(kVdf, E_MI_ERR_UNEXIST);
    // The only sub-window is row 0, column 0. The flag reaches results through the worker's next
    // snapshot; those already queued keep their old value.
    if (u8Row != 0 || u8Col != 0) return Err(kVdf, E_MI_ERR_ILLEGAL_PARAM);
    ch.subwindow = u8Enable != 0;
    return MI_SUCCESS;
  }));
}

// Does not wait: an empty queue gives BUF_EMPTY at once, and callers can wait on the descriptor
// from GetFd instead. On success the result passes from the queue to the held map, where it stays
// until PutResult.
MI_S32 MI_VDF_GetResult(MI_VDF_CHANNEL VdfChn, MI_VDF_Result_t* pstVdfResult, MI_S32 s32MilliSec) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kPoll, "chn=%d timeout_ms=%d", VdfChn, s32MilliSec);
  return call.Done(WithResults(VdfChn, pstVdfResult, [&](VdfChannel& ch) {
    if (ch.queue.empty()) return Err(kVdf, E_MI_ERR_BUF_EMPTY);
    // With a buffer count of 2 and two results not yet returned, this fails even if more are
    // waiting. The worker goes on meanwhile and drops the oldest from the queue.
    if (ch.held.size() >= static_cast<size_t>(ch.BufCnt())) return Err(kVdf, E_MI_ERR_BUF_FULL);
    std::unique_ptr<MdResult> r = std::move(ch.queue.front());
    ch.queue.pop_front();
    ch.ready.Set(!ch.queue.empty());
    *pstVdfResult = MI_VDF_Result_t{};
    pstVdfResult->enWorkMode = E_MI_VDF_WORK_MODE_MD;
    MI_VDF_MdResult_t& md = pstVdfResult->stMdResult;
    md.u64Pts = r->pts;
    md.u8Enable = r->enable;
    md.u16Width = r->columns;
    md.u16Height = r->rows;
    md.pu8MdMap = r->map.data();
    // std::move is only a cast, so the key is still read from a valid `r`. Moving the pointer
    // leaves the map bytes where they are, and the address given to the caller stays good.
    ch.held[r->map.data()] = std::move(r);
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VDF_PutResult(MI_VDF_CHANNEL VdfChn, MI_VDF_Result_t* pstVdfResult) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VDF, VdfChn, kPerFrame, "chn=%d", VdfChn);
  return call.Done(WithResults(VdfChn, pstVdfResult, [&](VdfChannel& ch) {
    // Only the map pointer is looked at, so the caller may pass a copy of the result. Returning it
    // twice, or to another channel, gives BADADDR.
    auto it = ch.held.find(pstVdfResult->stMdResult.pu8MdMap);
    if (it == ch.held.end()) return Err(kVdf, E_MI_ERR_BADADDR);
    ch.held.erase(it);
    return MI_SUCCESS;
  }));
}

}  // extern "C"
