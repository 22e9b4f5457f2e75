/*
 * Keeps the state of a simulated camera pipeline and turns sensor frames into encoded ones. The
 * model `m`, guarded by Sim::mu, holds the stages and their bindings; ChainLocked walks the
 * bindings from an encoder back to the sensor to find orientation and picture rate. EncoderLoop,
 * run by a channel's thread, snapshots that chain, waits for the next frame that passes, renders
 * and encodes it, and queues the result under the channel's own lock. A Call polls the control
 * files and asks the Observer for a fault when built, then traces the result and refreshes the
 * state file in Done. Where locks nest, Sim::mu comes before a channel's mu, and the Observer's
 * mu_ is innermost.
 */
#include "mi_sim_core.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "mi_isp_sim.h"
#include "mi_rgn_sim.h"

namespace hovar::mi_sim::internal {
namespace {

using Json = nlohmann::ordered_json;

// Trace entries kept in memory; older ones are dropped, so Trace and CountCalls see the newest
// 1024 at most.
constexpr size_t kTraceRing = 1024;
// Past this size trace.log is renamed to trace.log.1 and a new one begun, so the two together stay
// near twice the limit.
constexpr int64_t kTraceFileLimit = 8 << 20;
constexpr int64_t kPollIntervalUs = 200'000;
// Least time between two unforced writes of state.json.
constexpr int64_t kStateIntervalUs = 1'000'000;
constexpr int64_t kIdleWaitUs = 20'000;     // encoder thread, chain not running
constexpr int64_t kMaxSleepUs = 50'000;     // encoder thread re-reads the chain this often
constexpr off_t kBootEnvOffset = 0x1E0000;  // the boot environment block in mtdblock0
constexpr size_t kBootEnvBytes = 64 * 1024;
constexpr size_t kMaxInputFileBytes = 64 * 1024;  // scene.json, faults.json

const char* ModuleName(int mod) {
  switch (mod) {
    case E_MI_MODULE_ID_VENC:
      return "VENC";
    case E_MI_MODULE_ID_VIF:
      return "VIF";
    case E_MI_MODULE_ID_VPE:
      return "VPE";
    case E_MI_MODULE_ID_DIVP:
      return "DIVP";
    case E_MI_MODULE_ID_SYS:
      return "SYS";
    case E_MI_MODULE_ID_SNR:
      return "SNR";
    case E_MI_MODULE_ID_VDF:
      return "VDF";
    case E_MI_MODULE_ID_AI:
      return "AI";
    default:
      return "?";
  }
}

// Spaces become underscores because the fields of a trace line are separated by spaces.
std::string ThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "?";
  }
  std::string text(name);
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// C++ division cuts toward zero, but frame steps must round down below zero too: FloorDiv(-15, 30)
// has q = 0 and remainder -15, the signs differ, so it gives -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Rounding up is rounding down with the sign turned round: CeilDiv(7, 2) is -FloorDiv(-7, 2) = 4.
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// The first sensor frame at or after `from` that a chain of `rate` pictures per second out of a
// `fps` sensor passes on: frame n passes when floor(n * rate / fps) steps.
uint64_t NextPassed(uint64_t from, uint32_t rate, uint32_t fps) {
  // A chain at least as fast as the sensor passes each frame; the tests for zero keep the
  // divisions below valid.
  if (rate == 0 || fps == 0 || rate >= fps) return from;
  // Takes the step reached just before `from` and looks for the frame that brings the next one.
  // With rate 15 and fps 30, from = 3 gives floor(2 * 15 / 30) + 1 = 2, then ceil(2 * 30 / 15) =
  // frame 4. For from = 0 the floor is -1, the step 0, and frame 0 itself passes.
  const int64_t step = FloorDiv((static_cast<int64_t>(from) - 1) * rate, fps) + 1;
  return static_cast<uint64_t>(CeilDiv(step * fps, rate));
}

// The same reckoning as Sim::TimeOfLocked, but from a snapshot, so the encoder thread needs no
// lock. The difference is signed since n may lie before n_base. At 25 fps, a frame three after
// n_base comes 120000 us after t_base_us.
int64_t FrameTime(const EncoderView& v, uint64_t n) {
  if (v.sensor_fps == 0) return v.t_base_us;
  return v.t_base_us +
         (static_cast<int64_t>(n) - static_cast<int64_t>(v.n_base)) * 1'000'000 / v.sensor_fps;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, kMaxInputFileBytes, &bytes)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

// Scans the environment block, a 4-byte checksum followed by NUL-terminated KEY=value entries, for
// the sensor model. An unreadable device or a missing key gives an empty text, which SensorModel
// replaces with its default.
std::string SensorModelFromBootEnv(const std::string& root) {
  if (root.empty()) return {};
  int fd = open((root + "/dev/mtdblock0").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string block(kBootEnvBytes, '\0');
  ssize_t got = pread(fd, block.data(), block.size(), kBootEnvOffset);
  close(fd);
  // Covers a failed read (-1) as well as a block with nothing behind the checksum.
  if (got <= 4) return {};
  block.resize(static_cast<size_t>(got));
  size_t pos = 4;  // past the checksum
  // An empty entry, two NULs in a row, ends the list.
  while (pos < block.size() && block[pos] != '\0') {
    size_t end = block.find('\0', pos);
    // An entry cut off by the end of the block has no NUL; it is taken up to the last byte read.
    if (end == std::string::npos) end = block.size();
    std::string_view entry(block.data() + pos, end - pos);
    constexpr std::string_view kKey = "SENSOR_MODEL=";
    if (entry.substr(0, kKey.size()) == kKey) return std::string(entry.substr(kKey.size()));
    pos = end + 1;
  }
  return {};
}

// Reads one optional field. A missing or null key leaves *out as it was and counts as success, so
// a file need name only what differs from the defaults. A value of the wrong kind returns false
// with the key in *error.
template <typename T>
bool ReadField(const Json& obj, const char* key, T* out, std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) throw std::runtime_error("not a truth value");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw std::runtime_error("not a text");
    } else {
      // Checked by hand because the library would turn true into 1 for an int. A fraction does get
      // through and is cut for an int field: 2.7 becomes 2.
      if (!it->is_number()) throw std::runtime_error("not a number");
    }
    *out = it->get<T>();
    return true;
  } catch (const std::exception& e) {
    *error = std::string("\"") + key + "\": " + e.what();
    return false;
  }
}

// Fills a local Scene first and copies it out at the end, so on failure *scene is untouched. The
// && chain stops at the first bad field, whose text stays in *error. Ranges are not checked here;
// LoadSceneFileLocked clamps them afterwards.
bool ParseScene(const std::string& text, Scene* scene, std::string* error) {
  // The last argument turns off exceptions: bad text gives a discarded value, tested next.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  Scene s;
  std::string pace = "realtime";
  bool ok =
      ReadField(j, "bars", &s.bars, error) && ReadField(j, "marker", &s.marker, error) &&
      ReadField(j, "barcode", &s.barcode, error) && ReadField(j, "box", &s.box, error) &&
      ReadField(j, "box_speed", &s.box_speed, error) && ReadField(j, "light", &s.light, error) &&
      ReadField(j, "cast_red", &s.cast_red, error) &&
      ReadField(j, "cast_blue", &s.cast_blue, error) &&
      ReadField(j, "stride_pad", &s.stride_pad, error) &&
      ReadField(j, "pack_per_nal", &s.pack_per_nal, error) && ReadField(j, "pace", &pace, error) &&
      ReadField(j, "sensor_model", &s.sensor_model, error) &&
      ReadField(j, "replay_dir", &s.replay_dir, error) &&
      ReadField(j, "trace_frames", &s.trace_frames, error) &&
      ReadField(j, "flat", &s.flat, error) &&
      ReadField(j, "box_region_x", &s.box_region_x, error) &&
      ReadField(j, "box_region_y", &s.box_region_y, error) &&
      ReadField(j, "box_region_w", &s.box_region_w, error) &&
      ReadField(j, "box_region_h", &s.box_region_h, error) &&
      ReadField(j, "box_size_w", &s.box_size_w, error) &&
      ReadField(j, "box_size_h", &s.box_size_h, error) &&
      ReadField(j, "canvas_dump", &s.canvas_dump, error) &&
      ReadField(j, "tone_hz", &s.tone_hz, error) && ReadField(j, "tone_dbfs", &s.tone_dbfs, error);
  if (!ok) return false;
  if (pace != "realtime" && pace != "fast") {
    *error = "\"pace\": neither realtime nor fast";
    return false;
  }
  s.pace = pace == "fast" ? Pace::kFast : Pace::kRealtime;
  *scene = s;
  return true;
}

// Appends entries as it goes, so after a failure *faults may hold the ones before the bad entry.
// The caller passes a scratch list and drops it on failure, which makes a faults file count as a
// whole or not at all.
bool ParseFaults(const std::string& text, std::vector<Fault>* faults, std::string* error) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    *error = "not a JSON list";
    return false;
  }
  for (const Json& item : j) {
    if (!item.is_object()) {
      *error = "an entry is not an object";
      return false;
    }
    Fault f;
    if (!ReadField(item, "call", &f.call, error) || !ReadField(item, "chn", &f.chn, error) ||
        !ReadField(item, "after", &f.after, error) || !ReadField(item, "times", &f.times, error)) {
      return false;
    }
    // JSON has no hexadecimal numbers, so a code may also come as a text: "0x10" gives 16, and
    // base 0 reads a leading 0 as octal. A text without digits gives 0, as does a missing code if
    // that is the default, and for 0 MatchLocked returns the module's E_MI_ERR_FAULT.
    if (auto it = item.find("code"); it != item.end()) {
      if (it->is_number_integer()) {
        f.code = static_cast<int32_t>(it->get<int64_t>());
      } else if (it->is_string()) {
        f.code = static_cast<int32_t>(std::strtoul(it->get<std::string>().c_str(), nullptr, 0));
      } else {
        *error = "\"code\": neither a number nor a text";
        return false;
      }
    }
    if (f.call.empty()) {
      *error = "an entry has no \"call\"";
      return false;
    }
    faults->push_back(f);
  }
  return true;
}

// Writes the text beside the target and then swaps the names, so a reader opening `path` finds a
// whole text, old or new. The temporary name is fixed, so two writers of one path must be kept
// apart; WriteStateFile does that with its lock.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  // Overwritten in place and only its tail cut, never emptied first: ext4 writes a file out to
  // the disk when it is closed after being truncated to nothing.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    // A signal broke in before anything was written; the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The tail is cut only once the new text is in place. If the file held 900 bytes and the text
  // has 700, the last 200 would otherwise stay behind it.
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_size > static_cast<off_t>(text.size()) &&
                              ftruncate(fd, static_cast<off_t>(text.size())) != 0)) {
    close(fd);
    return false;
  }
  close(fd);
  // Exchanged rather than renamed over: ext4 writes a file out to the disk when it replaces
  // another by rename, and the state changes several times a second. Exchanged, the old text
  // goes with the temporary name, usually before it ever reached the disk; and the temporary
  // file stays for the next write to overwrite, since making and deleting a file each time costs
  // more than writing the state (it is written inside the callers' SDK calls).
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return true;
  // The exchange needs both names to exist, so the first write into a folder ends up here, as does
  // a file system that cannot exchange.
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// NaN passes through std::clamp unchanged, so values that are not finite are replaced first, by 0
// Hz and by the lowest level.
void ClampTone(Scene* scene) {
  scene->tone_hz = std::isfinite(scene->tone_hz) ? std::clamp(scene->tone_hz, 0.0, 24000.0) : 0;
  scene->tone_dbfs =
      std::isfinite(scene->tone_dbfs) ? std::clamp(scene->tone_dbfs, -120.0, 0.0) : -120;
}

// Error codes can be negative as int32_t; the cast prints their bit pattern, so -1 becomes
// 0xffffffff.
std::string Hex(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<uint32_t>(v));
  return buf;
}

}  // namespace

// Monotonic time, so setting the wall clock does not shift frame times, waits or write intervals.
// Frame times, deadlines and trace entries share this one clock.
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// JPEG attributes have a member of their own; any other codec, H.265 included, is read through
// stAttrH264e.
void VencPictureSize(const MI_VENC_ChnAttr_t& attr, int* width, int* height) {
  if (attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
    *width = static_cast<int>(attr.stVeAttr.stAttrJpeg.u32PicWidth);
    *height = static_cast<int>(attr.stVeAttr.stAttrJpeg.u32PicHeight);
  } else {
    *width = static_cast<int>(attr.stVeAttr.stAttrH264e.u32PicWidth);
    *height = static_cast<int>(attr.stVeAttr.stAttrH264e.u32PicHeight);
  }
}

// Gives module, device, channel and port joined by colons, such as "VENC:0:1:0", for the bindings
// and held buffers in the state text.
std::string PortId::Text() const {
  return std::string(ModuleName(mod)) + ":" + std::to_string(dev) + ":" + std::to_string(chn) +
         ":" + std::to_string(port);
}

// An unknown model gives an empty list, not an error. The tables are static, so the reference
// returned stays valid.
const std::vector<SensorMode>& ModesFor(const std::string& model) {
  // The sensor mode tables; OS05A20 and SC500AI get one mode of their own here.
  static const std::map<std::string, std::vector<SensorMode>> kTables = {
      {"IMX307", {{0, 0, 1920, 1080, 1948, 1097, 3, 30}}},
      {"IMX415",
       {{0, 0, 3840, 2160, 3860, 2250, 3, 20},
        {0, 0, 3072, 2048, 3096, 2190, 3, 30},
        {0, 0, 3072, 1728, 3096, 1758, 3, 30},
        {0, 0, 2592, 1944, 2616, 1974, 3, 30},
        {0, 0, 2944, 1656, 2976, 1686, 3, 30},
        {0, 0, 2560, 1440, 2592, 1470, 3, 30},
        {0, 0, 1920, 1080, 1920, 1080, 3, 60},
        {0, 0, 3840, 2160, 3860, 2250, 3, 30}}},
      {"SC5235",
       {{0, 0, 2560, 1920, 2560, 2250, 3, 20},
        {0, 0, 2592, 1944, 2592, 1944, 3, 20},
        {0, 0, 2592, 1520, 2592, 1520, 3, 25},
        {0, 0, 2560, 1440, 2560, 1440, 3, 30},
        {0, 0, 2304, 1296, 2304, 1296, 3, 30},
        {0, 0, 2048, 1536, 2048, 1536, 3, 30}}},
      {"OS05A20", {{0, 0, 2592, 1944, 2592, 1944, 3, 30}}},
      {"SC500AI", {{0, 0, 2880, 1620, 2880, 1620, 3, 30}}},
  };
  static const std::vector<SensorMode> kNone;
  auto it = kTables.find(model);
  return it == kTables.end() ? kNone : it->second;
}

// ---- Observer ----

Scene Observer::GetScene() {
  // The scene from the file wins while scene_from_file_ is set. A copy is returned, so EncoderLoop
  // works on one unchanging scene for a whole picture without holding the lock.
  std::lock_guard lk(mu_);
  return scene_from_file_ && file_scene_ ? *file_scene_ : api_scene_;
}

// Takes over from a scene file until PollFiles sees that file change again. Values out of range
// are pulled in rather than refused, with the same limits as for the file.
void Observer::SetScene(const Scene& scene) {
  std::lock_guard lk(mu_);
  api_scene_ = scene;
  api_scene_.stride_pad = std::clamp(api_scene_.stride_pad, 0, kMaxStridePad);
  api_scene_.light = std::clamp(api_scene_.light, 0, 100);
  ClampBox(&api_scene_);
  ClampTone(&api_scene_);
  scene_from_file_ = false;
}

// Looks at the scene first, then the boot environment, then falls back to IMX307.
std::string Observer::SensorModel() {
  std::lock_guard lk(mu_);
  const Scene& s = scene_from_file_ && file_scene_ ? *file_scene_ : api_scene_;
  if (!s.sensor_model.empty()) return s.sensor_model;
  ResolveRootLocked();
  // An empty result is remembered too, so the device is read once and not at each call, until
  // SetFileRoot or Reset clears it.
  if (!boot_model_) boot_model_ = SensorModelFromBootEnv(root_);
  return boot_model_->empty() ? "IMX307" : *boot_model_;
}

void Observer::InjectFault(const Fault& fault) {
  std::lock_guard lk(mu_);
  api_faults_.push_back({fault, 0, 0});
}

void Observer::ClearFaults() {
  std::lock_guard lk(mu_);
  api_faults_.clear();
}

// Returns the code of the first fault that fires, or 0. It counts as it goes, so asking is not
// free of effect: with after = 2 and times = 1, two matching calls pass, the third fails and later
// ones pass again.
int32_t Observer::MatchLocked(std::vector<ActiveFault>& faults, const char* call, int module,
                              int chn) {
  for (ActiveFault& f : faults) {
    if (f.fault.call != call) continue;
    // A negative channel in the fault matches any channel.
    if (f.fault.chn >= 0 && f.fault.chn != chn) continue;
    // `seen` counts matching calls, and the first `after` of them pass. Entries behind one that
    // fires are not reached, so this call does not count for them.
    if (f.seen++ < f.fault.after) continue;
    // A negative `times` never runs out.
    if (f.fault.times >= 0 && f.failed >= f.fault.times) continue;
    ++f.failed;
    return f.fault.code != 0 ? f.fault.code : Err(module, E_MI_ERR_FAULT);
  }
  return 0;
}

// Faults set through the API come before those of the file. When one of them fires, the file's
// entries do not count this call.
int32_t Observer::TakeFault(const char* call, int module, int chn) {
  std::lock_guard lk(mu_);
  if (api_faults_.empty() && file_faults_.empty()) return 0;
  if (int32_t code = MatchLocked(api_faults_, call, module, chn)) return code;
  return MatchLocked(file_faults_, call, module, chn);
}

// Adds one call to the ring in memory and, when there is a folder, to trace.log. Ring and file
// share one numbering, taken under the lock.
void Observer::Record(const char* call, const std::string& args, int32_t result, bool per_frame,
                      bool quiet_failure) {
  std::string line;
  {
    std::lock_guard lk(mu_);
    const Scene& s = scene_from_file_ && file_scene_ ? *file_scene_ : api_scene_;
    // Frame-rate calls that went as expected would push the rest out of the ring. They leave
    // before a sequence number is taken, so the numbering shows no gap.
    if (per_frame && (result == 0 || quiet_failure) && !s.trace_frames) return;
    TraceEntry e{++seq_, static_cast<uint64_t>(NowUs()), ThreadName(), call, args, result};
    ResolveRootLocked();
    if (!folder_.empty()) {
      line = std::to_string(e.seq) + " " + std::to_string(e.time_us) + " " + e.thread + " " +
             e.call + " " + (e.args.empty() ? "-" : e.args) + " -> " + Hex(result) + "\n";
      // Opens the log at first use and starts a new one when it has grown too large. The rename
      // replaces an older trace.log.1.
      if (trace_fd_ < 0 || trace_bytes_ > kTraceFileLimit) {
        const std::string path = folder_ + "/trace.log";
        if (trace_fd_ >= 0) {
          close(trace_fd_);
          rename(path.c_str(), (path + ".1").c_str());
        }
        trace_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct stat st {};
        // The file may hold lines of an earlier run, since it is opened for appending, so counting
        // starts at its present size.
        trace_bytes_ = (trace_fd_ >= 0 && fstat(trace_fd_, &st) == 0) ? st.st_size : 0;
      }
      if (trace_fd_ >= 0) {
        // One append per line; O_APPEND keeps lines whole.
        if (write(trace_fd_, line.data(), line.size()) > 0) {
          trace_bytes_ += static_cast<int64_t>(line.size());
        }
      }
    }
    // Moved last because the line above is built from the entry.
    ring_.push_back(std::move(e));
    if (ring_.size() > kTraceRing) ring_.pop_front();
  }
}

// Passing LastSeq() from before an action gives just the calls recorded since, as far as they are
// still in the ring.
std::vector<TraceEntry> Observer::Trace(uint64_t after_seq) {
  std::lock_guard lk(mu_);
  std::vector<TraceEntry> out;
  for (const TraceEntry& e : ring_) {
    if (e.seq > after_seq) out.push_back(e);
  }
  return out;
}

uint64_t Observer::LastSeq() {
  std::lock_guard lk(mu_);
  return seq_;
}

// The environment is read at first need and once. A SetFileRoot before that wins, because
// UseRootLocked marks the root as resolved.
void Observer::ResolveRootLocked() {
  if (root_resolved_) return;
  const char* env = std::getenv("HOVAR_ROOT");
  UseRootLocked(env != nullptr ? env : "");
}

// An empty folder_ means "no files": tracing, polling and state writes each test it. If the folder
// cannot be made, root_ still stands, so the boot environment under it can be read.
void Observer::UseRootLocked(const std::string& root) {
  root_resolved_ = true;
  root_ = root;
  folder_.clear();
  if (root_.empty()) return;
  const std::string run = root_ + "/run";
  const std::string folder = run + "/mi-sim";
  // The result is not looked at: the directory may exist, and a real failure shows at the next
  // mkdir.
  mkdir(run.c_str(), 0755);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    errors_.push_back("cannot create " + folder + ": " + std::strerror(errno));
    return;
  }
  folder_ = folder;
}

// Forgets what came from the old root: the open log, the cached model, the file's scene and
// faults. A scene or faults set through the API stay.
void Observer::SetFileRoot(const std::string& root) {
  std::lock_guard lk(mu_);
  if (trace_fd_ >= 0) close(trace_fd_);
  trace_fd_ = -1;
  trace_bytes_ = 0;
  boot_model_.reset();
  // Empty signatures stand for absent files, so files under the new root count as changed, and
  // clearing last_poll_us_ below lets the next poll look at once.
  scene_sig_ = faults_sig_ = FileSig{};
  file_scene_.reset();
  file_faults_.clear();
  scene_from_file_ = false;
  last_poll_us_ = 0;
  UseRootLocked(root);
}

std::string Observer::Folder() {
  std::lock_guard lk(mu_);
  ResolveRootLocked();
  return folder_;
}

// A bad file leaves the scene in use as it is. PollFiles has stored the signature before calling,
// so the error is noted once per change of the file, not at each poll.
void Observer::LoadSceneFileLocked(const std::string& path) {
  std::string text, error;
  Scene scene;
  if (!ReadSmallFile(path, &text)) {
    errors_.push_back("scene.json: unreadable or larger than 64 KiB");
    return;
  }
  if (!ParseScene(text, &scene, &error)) {
    errors_.push_back("scene.json: " + error);
    return;
  }
  scene.stride_pad = std::clamp(scene.stride_pad, 0, kMaxStridePad);
  scene.light = std::clamp(scene.light, 0, 100);
  ClampBox(&scene);
  ClampTone(&scene);
  file_scene_ = scene;
  scene_from_file_ = true;
}

void Observer::LoadFaultsFileLocked(const std::string& path) {
  std::string text, error;
  std::vector<Fault> faults;
  if (!ReadSmallFile(path, &text)) {
    errors_.push_back("faults.json: unreadable or larger than 64 KiB");
    return;
  }
  if (!ParseFaults(text, &faults, &error)) {
    errors_.push_back("faults.json: " + error);
    return;
  }
  // A good file replaces the former list as a whole, and its counters start from zero even for
  // entries that did not change.
  file_faults_.clear();
  for (const Fault& f : faults) file_faults_.push_back({f, 0, 0});
}

// Loads scene.json and faults.json again when they change. It is called from SDK calls and from
// the encoder threads, so edits take effect even while the program makes no calls.
void Observer::PollFiles() {
  const int64_t now = NowUs();
  std::lock_guard lk(mu_);
  // The interval is shared by the threads that poll; 0 means no poll has been made yet.
  if (last_poll_us_ != 0 && now - last_poll_us_ < kPollIntervalUs) return;
  last_poll_us_ = now;
  ResolveRootLocked();
  if (folder_.empty()) return;
  auto sig_of = [](const std::string& path) {
    FileSig sig;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      sig.present = true;
      sig.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      sig.size = st.st_size;
      // The inode catches a file replaced by another of the same size and time.
      sig.inode = st.st_ino;
    }
    return sig;
  };
  const std::string scene_path = folder_ + "/scene.json";
  if (FileSig sig = sig_of(scene_path); !(sig == scene_sig_)) {
    const bool was_present = scene_sig_.present;
    scene_sig_ = sig;
    if (sig.present) {
      LoadSceneFileLocked(scene_path);
    } else if (was_present) {
      // Deleting the scene file brings back the default scene, still as the file's, so a scene set
      // earlier through the API does not return.
      file_scene_ = Scene{};
      scene_from_file_ = true;
    }
  }
  const std::string faults_path = folder_ + "/faults.json";
  if (FileSig sig = sig_of(faults_path); !(sig == faults_sig_)) {
    faults_sig_ = sig;
    if (sig.present) {
      LoadFaultsFileLocked(faults_path);
    } else {
      file_faults_.clear();
    }
  }
}

// Folder() takes and releases mu_ before the write begins, so a slow disk holds up other state
// writers but not tracing or faults.
void Observer::WriteStateFile(const std::string& json) {
  const std::string folder = Folder();
  if (folder.empty()) return;
  std::lock_guard lk(state_file_mu_);
  WriteFileAtomically(folder + "/state.json", json);
}

std::vector<std::string> Observer::Errors() {
  std::lock_guard lk(mu_);
  return errors_;
}

void Observer::AddError(const std::string& text) {
  std::lock_guard lk(mu_);
  errors_.push_back(text);
  constexpr size_t kMaxErrors = 32;
  if (errors_.size() > kMaxErrors) errors_.erase(errors_.begin());
}

// The root and the open log stay. With the signatures cleared, files still in the folder are
// loaded again at the next poll.
void Observer::Reset() {
  std::lock_guard lk(mu_);
  api_scene_ = Scene{};
  file_scene_.reset();
  scene_from_file_ = false;
  api_faults_.clear();
  file_faults_.clear();
  scene_sig_ = faults_sig_ = FileSig{};
  ring_.clear();
  seq_ = 0;
  boot_model_.reset();
  errors_.clear();
  last_poll_us_ = 0;
}

// ---- Call ----

Call::Call(const char* name, int module, int chn, Kind kind, const char* fmt, ...)
    : name_(name), kind_(kind) {
  // Longer argument texts are cut to 255 characters.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  args_ = buf;
  Sim& sim = Sim::Get();
  // Polled before the fault is asked for, so a changed faults.json can already act on this call.
  sim.obs.PollFiles();
  injected_ = sim.obs.TakeFault(name, module, chn);
}

// Ends a call: records it, then refreshes the state file according to its kind. A successful
// change is written at once and a buffer call marks the state as changed; both frame-rate kinds
// leave the state alone.
int32_t Call::Done(int32_t rc) {
  Sim& sim = Sim::Get();
  // An empty buffer is the normal answer to a poll, so it is traced as sparingly as a success.
  sim.obs.Record(name_, args_, rc, kind_ == kPerFrame || kind_ == kPoll,
                 kind_ == kPoll && MI_ERR_KIND(rc) == E_MI_ERR_BUF_EMPTY);
  if (kind_ == kChange && rc == MI_SUCCESS) {
    sim.WriteState(true);
  } else if (kind_ == kBuffer && rc == MI_SUCCESS) {
    sim.StateChanged();
  } else if (kind_ != kPerFrame && kind_ != kPoll) {
    // Not from the caller's per-frame calls: a change waits for the next periodic write or a
    // later call of its own kind, and a frame thread never builds the state text.
    sim.WritePendingState(false);
  }
  return rc;
}

// ---- Sim ----

Sim& Sim::Get() {
  // Never destroyed: encoder threads may still run while the process exits.
  static Sim* sim = new Sim;
  return *sim;
}

// Frame number at time t_us, rounded down: at 30 fps, 1.5 s after t_base_us gives n_base + 45.
// Before the clock runs, or without a rate, it stays at n_base.
uint64_t Sim::FrameAtLocked(int64_t t_us) const {
  const Sensor& s = m.sensor;
  if (!s.clock_started || s.fps == 0 || t_us < s.t_base_us) return s.n_base;
  return s.n_base + static_cast<uint64_t>((t_us - s.t_base_us) * s.fps / 1'000'000);
}

int64_t Sim::TimeOfLocked(uint64_t n) const {
  const Sensor& s = m.sensor;
  if (s.fps == 0) return s.t_base_us;
  return s.t_base_us +
         (static_cast<int64_t>(n) - static_cast<int64_t>(s.n_base)) * 1'000'000 / s.fps;
}

// Moves the base to the current frame before the rate changes, so numbers run on. Going from 30 to
// 15 fps at frame 45 with the old base kept, 1.5 s would count as frame 22 and the numbers would
// jump back.
void Sim::SetFpsLocked(uint32_t fps) {
  Sensor& s = m.sensor;
  if (s.clock_started && s.enabled && s.fps != 0) {
    const uint64_t n = FrameAtLocked(NowUs());
    s.t_base_us = TimeOfLocked(n);
    s.n_base = n;
  }
  s.fps = fps;
}

// Returns null when nothing feeds `dst`. The pointer leads into m.bindings, so it holds only while
// the lock is held and the bindings are unchanged.
const Binding* Sim::InputOfLocked(const PortId& dst) const {
  for (const Binding& b : m.bindings) {
    if (b.dst == dst) return &b;
  }
  return nullptr;
}

// Whether a binding begins or ends at this module and channel; device and port are not compared.
bool Sim::TouchedLocked(int mod, int chn) const {
  for (const Binding& b : m.bindings) {
    if ((b.src.mod == mod && b.src.chn == chn) || (b.dst.mod == mod && b.dst.chn == chn)) {
      return true;
    }
  }
  return false;
}

// Walks from `out` back to the sensor and returns false as soon as a stage is missing or not
// running. The recursion comes before a stage's own step, so *view is composed from the sensor
// outwards, and *rate is the least along the way: a 30 fps sensor behind a binding of 15 gives 15.
// Both may be half filled on false, so use them only on true.
bool Sim::ChainLocked(const PortId& out, Affine* view, uint32_t* rate) const {
  if (!m.sys_ready) return false;
  switch (out.mod) {
    case E_MI_MODULE_ID_VIF: {
      if (out.chn < 0 || out.chn >= kVifChns || out.port < 0 || out.port >= kVifPorts) return false;
      const VifPort& port = m.vif_port[out.chn][out.port];
      if (!m.sensor.enabled || !m.vif_dev[out.chn / kVifChnsPerDev].enabled || !port.enabled) {
        return false;
      }
      *view = Affine{};
      if (m.sensor.mirror) *view = view->Then(Affine::Mirror());
      if (m.sensor.flip) *view = view->Then(Affine::Flip());
      *rate = m.sensor.fps;
      return *rate > 0;
    }
    case E_MI_MODULE_ID_VPE: {
      if (out.chn < 0 || out.chn >= kVpeChns || out.port < 0 || out.port >= kVpePorts) return false;
      const VpeChn& c = m.vpe[out.chn];
      const VpePort& port = c.ports[out.port];
      if (!c.created || !c.started || !port.enabled || !port.mode_set) return false;
      const Binding* in = InputOfLocked({E_MI_MODULE_ID_VPE, 0, out.chn, 0});
      // The stage before this one fills *view and *rate first; what follows adds to them.
      if (in == nullptr || !ChainLocked(in->src, view, rate)) return false;
      *rate = std::min(*rate, in->dst_fps);
      // This engine's rotation by a quarter turn is a transposition; the sensor's mirror and
      // flip complete it (the daemon's rotationCorrect). A half turn is left to the sensor.
      const MI_SYS_Rotate_e rotation = m.vpe_rotation[out.chn];
      if (rotation == E_MI_SYS_ROTATE_90 || rotation == E_MI_SYS_ROTATE_270) {
        *view = view->Then(Affine::Transpose());
      }
      if (port.mode.bMirror) *view = view->Then(Affine::Mirror());
      if (port.mode.bFlip) *view = view->Then(Affine::Flip());
      return true;
    }
    case E_MI_MODULE_ID_DIVP: {
      if (out.chn < 0 || out.chn >= kDivpChns || out.port != 0) return false;
      const DivpChn& d = m.divp[out.chn];
      if (!d.created || !d.started || !d.out_set) return false;
      const Binding* in = InputOfLocked({E_MI_MODULE_ID_DIVP, 0, out.chn, 0});
      if (in == nullptr || !ChainLocked(in->src, view, rate)) return false;
      *rate = std::min(*rate, in->dst_fps);
      const MI_SYS_WindowRect_t& r = d.attr.stCropRect;
      const MI_VPE_PortMode_t& src = m.vpe[in->src.chn].ports[in->src.port].mode;
      // The crop is given in pixels of the incoming picture and passed on as fractions of it,
      // which fit any output size: x = 480 of 1920 becomes 0.25. With a size of zero the view
      // stays uncropped.
      if (r.u16Width != 0 && r.u16Height != 0 && src.u16Width != 0 && src.u16Height != 0) {
        *view = view->Then(Affine::Crop(static_cast<double>(r.u16X) / src.u16Width,
                                        static_cast<double>(r.u16Y) / src.u16Height,
                                        static_cast<double>(r.u16Width) / src.u16Width,
                                        static_cast<double>(r.u16Height) / src.u16Height));
      }
      *view = view->Then(Affine::Rotate(d.attr.eRotateType));
      // Mirror and flip act on the turned picture. Applied before a quarter turn they would change
      // places.
      if (d.attr.bHorMirror) *view = view->Then(Affine::Mirror());
      if (d.attr.bVerMirror) *view = view->Then(Affine::Flip());
      return true;
    }
    case E_MI_MODULE_ID_VENC: {
      if (out.chn < 0 || out.chn >= kVencChns) return false;
      const VencCfg& v = m.venc[out.chn];
      if (!v.created) return false;
      // The device is part of the address, so a binding to the same channel number on another
      // device is not taken for this one.
      const Binding* in =
          InputOfLocked({E_MI_MODULE_ID_VENC, static_cast<int>(v.devid), out.chn, 0});
      if (in == nullptr || !ChainLocked(in->src, view, rate)) return false;
      *rate = std::min(*rate, in->dst_fps);
      return true;
    }
    default:
      return false;
  }
}

// Gathers what the encoder thread needs for one picture in one hold of mu, so attributes, chain
// and clock belong together, and rendering and encoding then run without that lock.
EncoderView Sim::SnapshotEncoder(int chn) {
  std::lock_guard lk(mu);
  EncoderView v;
  const VencCfg& cfg = m.venc[chn];
  v.attr = cfg.attr;
  v.live = cfg.created && ChainLocked({E_MI_MODULE_ID_VENC, static_cast<int>(cfg.devid), chn, 0},
                                      &v.view, &v.rate);
  v.sensor_fps = m.sensor.fps;
  v.t_base_us = m.sensor.t_base_us;
  v.t_origin_us = m.sensor.t_origin_us;
  v.n_base = m.sensor.n_base;
  v.n_now = FrameAtLocked(NowUs());
  const Binding* in = InputOfLocked({E_MI_MODULE_ID_VENC, static_cast<int>(cfg.devid), chn, 0});
  // Regions are drawn per DIVP channel, in its output size. EncoderLoop blends them only when
  // divp_chn is set.
  if (in != nullptr && in->src.mod == E_MI_MODULE_ID_DIVP) {
    v.divp_chn = in->src.chn;
    v.divp_width = static_cast<int>(m.divp[in->src.chn].out.u32Width);
    v.divp_height = static_cast<int>(m.divp[in->src.chn].out.u32Height);
  }
  return v;
}

namespace {

// Puts a frame into the channel's queue. Fast: the encoder waits for room. Realtime: the
// encoder checked for room before it encoded the picture (it alone fills the queue). Returns
// false when the thread is asked to stop.
bool Enqueue(EncChannel& ch, std::shared_ptr<QueuedFrame> frame, Pace pace) {
  std::unique_lock lk(ch.mu);
  if (pace == Pace::kFast) {
    // The stop flag is part of the condition, or a thread waiting on a full queue could never be
    // joined.
    ch.cv.wait(lk, [&] { return ch.stop || ch.queue.size() < kQueueFrames; });
  }
  if (ch.stop) return false;
  frame->seq = ch.next_seq++;
  ++ch.frames;
  if (frame->frame.key) ++ch.idrs;
  ch.bytes += frame->frame.data.size();
  ch.queue.push_back(std::move(frame));
  // The descriptor is written once and then left until it is drained, so its counter stays at 1
  // and a single read clears it.
  if (!ch.signalled && ch.fd >= 0) {
    uint64_t one = 1;
    if (write(ch.fd, &one, sizeof one) == sizeof one) ch.signalled = true;
  }
  // One condition variable serves both sides, encoder and stream reader, so all waiters are woken
  // and each tests its own condition.
  ch.cv.notify_all();
  return true;
}

// Waits until `deadline_us` or a stop request. Returns false on a stop request.
bool SleepUntil(EncChannel& ch, int64_t deadline_us) {
  // The variable is also notified when frames are queued, so after a wakeup the stop flag and the
  // time left are looked at again.
  std::unique_lock lk(ch.mu);
  while (!ch.stop) {
    const int64_t left = deadline_us - NowUs();
    if (left <= 0) return true;
    ch.cv.wait_for(lk, std::chrono::microseconds(left));
  }
  return false;
}

}  // namespace

// Body of a channel's encoding thread, for one reception. Each turn takes a fresh scene and
// snapshot, so changes to the chain show at the next picture. The thread leaves the loop only on
// ch.stop; a codec failure makes it idle until then.
void Sim::EncoderLoop(int chn) {
  {
    // Linux limits thread names to 16 bytes with the closing NUL.
    char name[16];
    std::snprintf(name, sizeof name, "mi-venc-%d", chn);
    pthread_setname_np(pthread_self(), name);
  }
  EncChannel& ch = enc[chn];
  std::unique_ptr<VideoEncoder> encoder;
  bool failed = false;
  Picture picture;
  EncodedFrame scratch;
  bool have_last;
  uint64_t last_n;
  int64_t last_pts;
  {
    std::lock_guard lk(ch.mu);
    // Taken over from the previous reception, so frame numbers and timestamps go on rising across
    // a stop and start.
    have_last = ch.have_last;
    last_n = ch.last_n;
    last_pts = ch.last_pts;
  }
  auto set_error = [&](const std::string& text) {
    std::lock_guard lk(ch.mu);
    ch.error = text;
  };
  bool passing = false;  // the chain passed on a frame in this reception and has not paused since
  while (true) {
    obs.PollFiles();
    const Scene scene = obs.GetScene();
    const EncoderView v = SnapshotEncoder(chn);
    {
      std::lock_guard lk(ch.mu);
      if (ch.stop) break;
      ch.rate = v.live ? v.rate : 0;
    }
    // `failed` lasts for this reception: a codec that refused is not tried again at each turn, and
    // its text stays in ch.error.
    if (!v.live || failed) {
      passing = false;
      if (!SleepUntil(ch, NowUs() + kIdleWaitUs)) break;
      continue;
    }
    bool first_of_kept = false;
    // The encoder kept by the channel is passed over while a replay folder is set.
    if (!encoder && scene.replay_dir.empty()) {
      std::lock_guard lk(ch.mu);
      encoder = std::move(ch.kept);
      first_of_kept = encoder != nullptr;
    }
    if (!encoder) {
      std::string error;
      int w, h;
      VencPictureSize(v.attr, &w, &h);
      if (!scene.replay_dir.empty()) {
        const char* codec = CodecName(v.attr.stVeAttr.eType);
        const std::string ext = codec;
        const std::string sized = scene.replay_dir + "/" + codec + "_" + std::to_string(w) + "x" +
                                  std::to_string(h) + "." + ext;
        const std::string plain = scene.replay_dir + "/" + codec + "." + ext;
        // A fixture made for this size is preferred, such as h264_1920x1080.h264, and h264.h264 is
        // the fallback.
        const std::string path = access(sized.c_str(), R_OK) == 0 ? sized : plain;
        encoder = NewReplayEncoder(path, v.attr.stVeAttr.eType, &error);
        if (!encoder) {
          set_error(error);
          obs.AddError("VENC " + std::to_string(chn) + ": " + error);
        }
      }
      // Reached without a replay folder, or when the fixture could not be used: that error is
      // recorded, but the channel still gets a working codec.
      if (!encoder) encoder = NewEncoder(v.attr, &error);
      if (!encoder) {
        set_error(error);
        obs.AddError("VENC " + std::to_string(chn) + ": " + error);
        failed = true;
        continue;
      }
      if (encoder->NeedsPictures()) picture.Allocate(w, h);
    }
    // The picture buffer belongs to this thread and not to the encoder, so a kept encoder needs a
    // new one.
    if (first_of_kept) {
      int w, h;
      VencPictureSize(v.attr, &w, &h);
      picture.Allocate(w, h);
      std::lock_guard lk(ch.mu);
      ch.idr_pending = true;  // a kept encoder starts the new reception with an IDR too
    }
    // The next sensor frame this chain passes on; in real time never one already past.
    uint64_t from = have_last ? last_n + 1 : v.n_now;
    if (scene.pace == Pace::kRealtime) from = std::max(from, v.n_now);
    const uint64_t n = NextPassed(from, v.rate, v.sensor_fps);
    // What the chain would have passed on had it kept up.
    const uint64_t due_n = passing ? NextPassed(last_n + 1, v.rate, v.sensor_fps) : n;
    if (scene.pace == Pace::kRealtime) {
      const int64_t due = FrameTime(v, n);
      const int64_t now = NowUs();
      if (due - now > kMaxSleepUs) {
        // Wake up now and then to see changes of the chain (rate, orientation, stop).
        if (!SleepUntil(ch, now + kMaxSleepUs)) break;
        continue;
      }
      if (!SleepUntil(ch, due)) break;
    }
    bool force_idr;
    bool skip = false;
    {
      std::lock_guard lk(ch.mu);
      // A full stream buffer makes the chip skip the picture before it is encoded, never throw
      // out an encoded frame: later P frames are predicted from every frame still queued.
      if (scene.pace == Pace::kRealtime && ch.queue.size() >= kQueueFrames) {
        skip = true;
        ++ch.drops;
        if (n > due_n) ch.late += n - due_n;
      }
      force_idr = ch.idr_pending;
      // A skipped picture leaves the request standing, so the next one encoded becomes the IDR.
      if (!skip) ch.idr_pending = false;
    }
    if (skip) {
      // The skipped frame counts as done. Otherwise the same number, already due, would come up
      // again at once and be counted as a drop over and over.
      have_last = true;
      passing = true;
      last_n = n;
      WriteState(false);
      continue;
    }
    if (encoder->NeedsPictures()) {
      Planes planes;
      planes.width = picture.width;
      planes.height = picture.height;
      planes.y = picture.y();
      planes.y_stride = picture.width;
      planes.u = picture.u();
      planes.v = picture.v();
      planes.c_stride = picture.chroma_width();
      // Scene time follows from the frame number and not from the moment of rendering, so a late
      // thread draws the same picture for a given frame.
      const double seconds = static_cast<double>(FrameTime(v, n) - v.t_origin_us) / 1e6;
      RenderScene(scene, static_cast<uint32_t>(n), seconds, v.view, planes);
      // Blended after rendering, so regions lie on top of the scene and are not turned or cropped
      // with the view.
      if (v.divp_chn >= 0) BlendRegions(v.divp_chn, v.divp_width, v.divp_height, planes);
    }
    std::string error;
    // The frame number goes in with the picture, since the codec may hand back an earlier one; the
    // timestamp below uses the number it returns.
    if (!encoder->Encode(picture, static_cast<int64_t>(n), force_idr, &scratch, &error)) {
      set_error(error);
      obs.AddError("VENC " + std::to_string(chn) + ": " + error);
      failed = true;
      continue;
    }
    if (n > due_n) {
      std::lock_guard lk(ch.mu);
      ch.late += n - due_n;
    }
    have_last = true;
    passing = true;
    last_n = n;
    // The codec took the picture without giving one back. The frame counts as passed on, but
    // nothing is queued.
    if (scratch.data.empty()) continue;
    auto frame = std::make_shared<QueuedFrame>();
    // Timestamps must rise strictly. If the last was 5000 and this frame's time comes out as 4990,
    // for instance after the time base moved, it gets 5001.
    frame->pts_us = static_cast<uint64_t>(
        std::max<int64_t>(FrameTime(v, static_cast<uint64_t>(scratch.picture_id)), last_pts + 1));
    frame->pts_us = std::max<uint64_t>(frame->pts_us, 1);
    last_pts = static_cast<int64_t>(frame->pts_us);
    frame->per_nal = scene.pack_per_nal;
    frame->frame = std::move(scratch);
    // A moved-from frame has no defined content, so the next Encode gets a fresh one.
    scratch = EncodedFrame{};
    if (!Enqueue(ch, std::move(frame), scene.pace)) break;
    WriteState(false);
  }
  // Hands the position to the next reception. Reset joins the thread before it clears these
  // fields, as they are written only here, at the end.
  std::lock_guard lk(ch.mu);
  ch.rate = 0;
  ch.have_last = have_last;
  ch.last_n = last_n;
  ch.last_pts = last_pts;
  // Only an encoder that has not failed is kept. Any other is destroyed when the function returns,
  // after this lock, declared later, has been released.
  if (encoder && !failed && encoder->KeepBetweenReceptions()) ch.kept = std::move(encoder);
}

// Builds the whole state under mu, taking each channel's mu inside it in turn. The Observer is
// asked while mu is held too, so its methods must not call back into Sim.
std::string Sim::StateJsonText() {
  Json j;
  std::lock_guard lk(mu);
  j["sys"] = {
      {"initialized", m.sys_ready}, {"init_calls", m.init_calls}, {"exit_calls", m.exit_calls}};
  const Sensor& s = m.sensor;
  j["sensor"] = {{"model", obs.SensorModel()},
                 {"enabled", s.enabled},
                 {"res_index", s.res_index},
                 {"fps", s.fps},
                 {"mirror", s.mirror},
                 {"flip", s.flip},
                 {"frame", s.clock_started ? FrameAtLocked(NowUs()) : 0}};
  Json vif = Json::array();
  for (int d = 0; d < kVifDevs; ++d) {
    const VifDev& dev = m.vif_dev[d];
    if (!dev.attr_set && !dev.enabled) continue;
    vif.push_back({{"dev", d}, {"enabled", dev.enabled}, {"intf_mode", dev.attr.eIntfMode}});
  }
  Json vif_ports = Json::array();
  for (int c = 0; c < kVifChns; ++c) {
    for (int p = 0; p < kVifPorts; ++p) {
      const VifPort& port = m.vif_port[c][p];
      // Ports never set up are left out; the other stages likewise list just what has been
      // configured or created.
      if (!port.configured) continue;
      vif_ports.push_back({{"chn", c},
                           {"port", p},
                           {"enabled", port.enabled},
                           {"width", port.attr.stDestSize.u16Width},
                           {"height", port.attr.stDestSize.u16Height},
                           {"pixel_format", port.attr.ePixFormat},
                           {"user_depth", port.depth.user},
                           {"buf_depth", port.depth.buf}});
    }
  }
  j["vif"] = {{"devs", vif}, {"ports", vif_ports}};
  Json vpe = Json::array();
  for (int c = 0; c < kVpeChns; ++c) {
    const VpeChn& ch = m.vpe[c];
    if (!ch.created) continue;
    Json ports = Json::array();
    for (int p = 0; p < kVpePorts; ++p) {
      const VpePort& port = ch.ports[p];
      if (!port.mode_set && !port.enabled) continue;
      ports.push_back({{"port", p},
                       {"enabled", port.enabled},
                       {"width", port.mode.u16Width},
                       {"height", port.mode.u16Height},
                       {"user_depth", port.depth.user},
                       {"buf_depth", port.depth.buf}});
    }
    vpe.push_back({{"chn", c},
                   {"started", ch.started},
                   {"rotation", m.vpe_rotation[c]},
                   {"running_mode", ch.attr.eRunningMode},
                   {"max_width", ch.attr.u16MaxW},
                   {"max_height", ch.attr.u16MaxH},
                   {"ports", ports}});
  }
  j["vpe"] = vpe;
  Json divp = Json::array();
  for (int c = 0; c < kDivpChns; ++c) {
    const DivpChn& d = m.divp[c];
    if (!d.created) continue;
    divp.push_back({{"chn", c},
                    {"started", d.started},
                    {"in_width", d.attr.u32MaxWidth},
                    {"in_height", d.attr.u32MaxHeight},
                    {"width", d.out.u32Width},
                    {"height", d.out.u32Height},
                    {"user_depth", d.depth.user},
                    {"buf_depth", d.depth.buf}});
  }
  j["divp"] = divp;
  Json venc = Json::array();
  for (int c = 0; c < kVencChns; ++c) {
    const VencCfg& cfg = m.venc[c];
    EncChannel& ch = enc[c];
    // The thread changes the counters and the queue under this lock, so the figures for one
    // channel fit together.
    std::lock_guard ck(ch.mu);
    if (!cfg.created) continue;
    int width, height;
    VencPictureSize(cfg.attr, &width, &height);
    Json roi = Json::array();
    for (const MI_VENC_RoiCfg_t& r : cfg.roi) {
      if (!r.bEnable) continue;
      roi.push_back(
          {{"index", r.u32Index},
           {"abs_qp", static_cast<bool>(r.bAbsQp)},
           {"qp", r.s32Qp},
           {"rect", {r.stRect.u32Left, r.stRect.u32Top, r.stRect.u32Width, r.stRect.u32Height}}});
    }
    Json entry = {{"chn", c},
                  {"dev", cfg.devid},
                  {"codec", CodecName(cfg.attr.stVeAttr.eType)},
                  {"width", width},
                  {"height", height},
                  {"rc_mode", cfg.attr.stRcAttr.eRcMode},
                  {"receiving", ch.receiving},
                  {"rate", ch.rate},
                  {"frames", ch.frames},
                  {"idrs", ch.idrs},
                  {"drops", ch.drops},
                  {"late", ch.late},
                  {"bytes", ch.bytes},
                  {"queued", ch.queue.size()},
                  {"held", ch.held.size()},
                  {"start_recv_calls", ch.start_calls},
                  {"stop_recv_calls", ch.stop_calls},
                  {"start_recv_callers", ch.start_callers},
                  {"idr_requests", ch.idr_requests},
                  {"fd", ch.fd},
                  {"roi", roi},
                  {"error", ch.error}};
    if (cfg.attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE) {
      entry["profile"] = cfg.attr.stVeAttr.stAttrH264e.u32Profile;
    }
    if (cfg.bg_set) entry["roi_bg_fps"] = {cfg.bg.s32SrcFrmRate, cfg.bg.s32DstFrmRate};
    venc.push_back(entry);
  }
  j["venc"] = venc;
  Json bindings = Json::array();
  for (const Binding& b : m.bindings) {
    bindings.push_back({{"src", b.src.Text()},
                        {"dst", b.dst.Text()},
                        {"src_fps", b.src_fps},
                        {"dst_fps", b.dst_fps},
                        {"type", b.type},
                        {"param", b.param}});
  }
  j["bindings"] = bindings;
  Json held = Json::array();
  for (const auto& [handle, buf] : m.held)
    held.push_back({{"handle", handle}, {"port", buf.port.Text()}});
  j["held_buffers"] = held;
  // The null holds this key's place in the ordered output until SpliceDumped puts the text there
  // after the dump.
  j["isp"] = nullptr;  // its text goes in below
  j["vdf"] = VdfStateLocked();
  j["rgn"] = RegionsStateJson();
  j["ai"] = ai::StateJson();
  j["errors"] = obs.Errors();
  std::string text = j.dump(1);
  SpliceDumped(text, "isp", IspStateText());
  return text;
}

// May be called again: an open descriptor is kept. It is non-blocking, so Set can drain an empty
// one without hanging.
bool ReadyFd::Open() {
  if (fd < 0) {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    signalled = false;
  }
  return fd >= 0;
}

// Makes the descriptor readable exactly while `ready` holds. `signalled` remembers the last state
// reached, saving a system call when nothing changes, and moves only when that call worked, so a
// failure is tried again next time.
void ReadyFd::Set(bool ready) {
  if (fd < 0 || ready == signalled) return;
  uint64_t value = 1;
  if (ready) {
    if (write(fd, &value, sizeof value) == sizeof value) signalled = true;
  } else if (read(fd, &value, sizeof value) == sizeof value || errno == EAGAIN) {
    signalled = false;
  }
}

// Writes state.json, at once when forced and otherwise at most once per interval.
void Sim::WriteState(bool force) {
  const int64_t now = NowUs();
  int64_t last = last_state_us_.load();
  if (!force && now - last < kStateIntervalUs) return;
  // Of several threads that find the interval over, the one whose exchange succeeds writes; the
  // others leave.
  if (!force && !last_state_us_.compare_exchange_strong(last, now)) return;
  if (force) last_state_us_.store(now);
  // Cleared before the snapshot, so a change made during the write sets the flag again and is not
  // lost.
  state_pending_.store(false);
  if (obs.Folder().empty()) return;
  // Two changes at once (two threads starting an encoder) each write the state; the snapshot and
  // its write go together, or the first change's older text could replace the second's.
  std::lock_guard lock(state_file_mu_);
  obs.WriteStateFile(StateJsonText());
}

void Sim::StateChanged() {
  // Set first: if the interval is not over, WriteState returns early and the flag stays for a
  // later call to find.
  state_pending_.store(true);
  WriteState(false);
}

// Does nothing unless a change is waiting; `now` skips the interval.
void Sim::WritePendingState(bool now) {
  if (state_pending_.load()) WriteState(now);
}

// Returns the simulator to its starting state. The encoder threads are stopped first, because they
// read the model, the regions and the Observer that are cleared further down.
void Sim::Reset() {
  ai::Reset();
  for (int c = 0; c < kVencChns; ++c) {
    EncChannel& ch = enc[c];
    std::lock_guard ctl(ch.ctl);
    std::thread worker;
    {
      std::lock_guard lk(ch.mu);
      ch.stop = true;
      ch.cv.notify_all();
      // Taken out under the lock but joined outside it, since the thread needs ch.mu to finish.
      worker = std::move(ch.worker);
    }
    if (worker.joinable()) worker.join();
    // Declared before the lock, so the encoder is destroyed after the lock is released. It is
    // fetched after the join because the thread may store it on its way out.
    std::unique_ptr<VideoEncoder> kept;
    std::lock_guard lk(ch.mu);
    kept = std::move(ch.kept);
    // Drains the event, so a descriptor that stays open does not announce frames that are gone.
    if (ch.signalled && ch.fd >= 0) {
      uint64_t value;
      if (read(ch.fd, &value, sizeof value) < 0) {
        // Already drained.
      }
    }
    ch.signalled = false;
    ch.created = ch.receiving = ch.stop = false;
    ch.cv.notify_all();  // a GetStream waiting without limit sees the channel gone
    ch.ClearHistoryLocked();
    ch.held.clear();
    ch.next_handle = 1;
    ch.rate = 0;
  }
  VdfReset();
  {
    std::lock_guard lk(mu);
    m = Model{};
  }
  ResetRegions();
  obs.Reset();
  IspReset();
  // The interval starts afresh, so a write just before the reset does not hold back the next one.
  last_state_us_.store(0);
  state_pending_.store(false);
}

}  // namespace hovar::mi_sim::internal

// ---- The public observation and control API (mi_sim.h) ----

namespace hovar::mi_sim {

using internal::Sim;

Scene GetScene() { return Sim::Get().obs.GetScene(); }

void SetScene(const Scene& scene) {
  Sim::Get().obs.SetScene(scene);
  // Forced, so the state file is refreshed as soon as the scene changes.
  Sim::Get().WriteState(true);
}

void InjectFault(const Fault& fault) { Sim::Get().obs.InjectFault(fault); }
void ClearFaults() { Sim::Get().obs.ClearFaults(); }

std::vector<TraceEntry> Trace(uint64_t after_seq) { return Sim::Get().obs.Trace(after_seq); }
uint64_t LastTraceSeq() { return Sim::Get().obs.LastSeq(); }

// Counts what the ring still holds. Successful per-frame calls are in it only while the scene has
// trace_frames set.
int CountCalls(const std::string& call, uint64_t after_seq, bool only_success) {
  int count = 0;
  for (const TraceEntry& e : Trace(after_seq)) {
    if (e.call == call && (!only_success || e.result == 0)) ++count;
  }
  return count;
}

EncoderState GetEncoderState(int chn) {
  EncoderState st;
  // A channel out of range gives the default state and not an error.
  if (chn < 0 || chn >= internal::kVencChns) return st;
  Sim& sim = Sim::Get();
  // mu first, then the channel's lock, in the same order as StateJsonText; the other way round the
  // two could block each other.
  std::lock_guard lk(sim.mu);
  const internal::VencCfg& cfg = sim.m.venc[chn];
  internal::EncChannel& ch = sim.enc[chn];
  std::lock_guard ck(ch.mu);
  st.exists = cfg.created;
  st.receiving = ch.receiving;
  st.codec = cfg.attr.stVeAttr.eType;
  internal::VencPictureSize(cfg.attr, &st.width, &st.height);
  st.frames = ch.frames;
  st.idrs = ch.idrs;
  st.drops = ch.drops;
  st.start_recv_calls = ch.start_calls;
  st.stop_recv_calls = ch.stop_calls;
  st.idr_requests = ch.idr_requests;
  st.queued = static_cast<int>(ch.queue.size());
  st.held = static_cast<int>(ch.held.size());
  st.rate = ch.rate;
  st.error = ch.error;
  return st;
}

std::string StateJson() {
  // A waiting change goes to the file first, so state.json does not lag behind the text returned
  // here.
  Sim::Get().WritePendingState(true);
  return Sim::Get().StateJsonText();
}

// The number is 0 before the clock has started and n_resume while the sensor is disabled, so it
// stands still then. It is cut to 32 bits, as for RenderScene.
uint32_t SensorFrameNumber() {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  if (!sim.m.sensor.clock_started) return 0;
  const uint64_t n =
      sim.m.sensor.enabled ? sim.FrameAtLocked(internal::NowUs()) : sim.m.sensor.n_resume;
  return static_cast<uint32_t>(n);
}

void SetFileRoot(const std::string& root) { Sim::Get().obs.SetFileRoot(root); }

void ForTestReset() { Sim::Get().Reset(); }

}  // namespace hovar::mi_sim
