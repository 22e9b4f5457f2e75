#include "services/sdcard/sdcard_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "components/events/event_queue.h"
#include "interfaces/fmt.h"
#include "interfaces/notice_queue.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "platform/card.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard_cron.h"
#include "services/sdcard/sdcard_db.h"
#include "services/sdcard/sdcard_file.h"
#include "services/sdcard/sdcard_random.h"
#include "services/sdcard/sdcard_rewrite.h"
#include "services/sdcard/sdcard_ring.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr char kCard[] = "/tmp/sd";
constexpr char kRecDir[] = "/tmp/sd/rec";
constexpr char kDbPath[] = "/tmp/sd/video_archive.db";
// Searchable, or no file in it could be opened.
constexpr mode_t kRecDirMode = 0755;
// Mode start-up waits this long, so the media service is there to subscribe to.
constexpr auto kStartDelay = std::chrono::seconds(1);
// Pause before a refused subscription or a failed cycle is tried again.
constexpr auto kRetry = std::chrono::seconds(1);
// How often a recording looks whether its file failed.
constexpr auto kFailedFileCheck = std::chrono::seconds(1);
// A refused subscription is logged at every this many failures.
constexpr int kLogEvery = 60;
// Room kept free on the card: the next file's expected size (what the
// stream's recent files took per second, over the file duration) with this
// margin in percent, since a rate is only kept on average, plus room for the
// index to grow (its rows and the journal of a change).
constexpr uint64_t kRoomMarginPercent = 125;
constexpr uint64_t kIndexReserve = 512 * 1024;
// A file asks for at most this share (percent) of the room recordings have
// (free space and the recordings that may go), so the next file can always
// take the oldest's place; a file that does not fit is made shorter.
constexpr uint64_t kMaxSharePercent = 75;
// Nor more than this share (percent) of the whole card: on a card with room a
// longer file duration or a higher bit rate makes files shorter, it does not
// make old recordings go.
constexpr uint64_t kMaxCardSharePercent = 50;
// Shorter files than this are not started: the card waits for room.
constexpr auto kMinFile = std::chrono::seconds(5);
// The recent files whose rate estimates the next one.
constexpr size_t kRateFiles = 3;
// While a file grows, room for this much more of its stream is kept.
constexpr auto kGrowthRoom = std::chrono::seconds(10);
// The bit rate assumed when the stream's settings cannot be read.
constexpr uint64_t kFallbackKbps = 8192;
constexpr uint64_t kBytesPerKbit = 1000 / 8;
// How long a file waits at most for the next one's first key picture, and
// how often it looks.
constexpr auto kHandOverLimit = std::chrono::seconds(15);
constexpr auto kHandOverPoll = std::chrono::milliseconds(50);
// A card without room is looked at again this often.
constexpr auto kRoomPoll = std::chrono::seconds(3);
// A schedule's trigger that came at most this long before its cycle ended is not a miss.
constexpr auto kTriggerSlack = std::chrono::seconds(1);
// Event values waiting for the event loop; more are dropped, so a motion or
// network sender is never held up by a busy loop.
constexpr size_t kEventQueue = 8;
// The subscriber name of the store on the event sources and the mixer's key of its ring.
constexpr char kSubscriber[] = "sdcard";
constexpr char kRingKey[] = "buffer";

// The recording parameters of one run.
struct Conf {
  std::string Path;
  StreamType Stream = StreamType::MainH264;
  bool Rw = false;
  int Pre = 0;
  std::chrono::milliseconds Post{0};
  uint64_t BytesPerSecond = kFallbackKbps * kBytesPerKbit;
  std::chrono::seconds FileDuration{0};
};

// A file on the card as the queue keeps it.
struct FileDesc {
  std::string path;  // board path
  int64_t size = 0;
  int64_t mtime = 0;
};

// A recording that may be deleted for room, with its size now.
struct Victim {
  std::string path;  // board path
  uint64_t size = 0;
};

// What a finished file took.
struct FileRate {
  uint64_t bytes = 0;
  steady_clock::duration length{};
};

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

int64_t Seconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Thread-safety: Start and Stop are serialised by runMu_; the run's thread
// and the bus's FileIssuance share the queue, the open file and the
// database under mu_, and never hold it across card I/O: a stalled card
// must not hold up an archive query.
class Storage final : public FileStorage, public std::enable_shared_from_this<Storage> {
 public:
  explicit Storage(Components* c) : c_(c) {}

  Result<Value> FileIssuance(const Args& args) override {
    std::shared_ptr<IndexDB> db = database();
    if (!db) return Error::New("the recording is not activated");
    if (args.size() != 2) return ErrNotAllArguments;
    Result<int64_t> from = I2Num(args[0]);
    Result<int64_t> to = I2Num(args[1]);
    if (!from || !to) return ErrIncorrectDataType;
    if (Error e = db->Ping()) return e;
    Result<std::vector<Video>> list = db->Archive(*c_->Log, *from, *to);
    if (!list) return list.error();
    return Value(std::move(*list));
  }

  void Start(const SdConfig& sd) override {
    MutexLock run(runMu_);
    if (running_) return;
    running_ = true;
    auto [ctx, cancel] = Context::WithCancel(c_->Ctx);
    cancel_ = cancel;

    Conf conf;
    conf.Path = kRecDir;
    const std::string dir = platform::MapPath(kRecDir);
    if (::mkdir(dir.c_str(), kRecDirMode) != 0 && errno != EEXIST) {
      c_->Log->Errorf("failed create path to save files: %s", Error::New(std::strerror(errno)));
      return;
    }
    Result<std::shared_ptr<IndexDB>> db = IndexDB::Open(platform::MapPath(kDbPath));
    if (!db) {
      c_->Log->Errorf("failed create database: %s", db.error());
      return;
    }
    {
      MutexLock lock(mu_);
      db_ = *db;
    }
    allFilesToQueue();
    if (Error e = (*db)->Check(*c_->Log, recordings(), ProcessZone())) {
      c_->Log->Errorf("failed check database: %s", e);
    }
    conf.Stream = sd.capStream;
    conf.Post = sd.post == 0 ? std::chrono::milliseconds(1) : std::chrono::seconds(sd.post);
    conf.Pre = sd.pre == 0 ? kMinSlots : sd.pre * kSlotsPerSecond;
    conf.Rw = sd.fullAct != kFullActionKeep;
    conf.BytesPerSecond = bytesPerSecond(conf.Stream);
    conf.FileDuration = sd.fileDuration;
    conf_ = conf;
    roomRefused_ = false;
    {
      MutexLock lock(mu_);
      rates_.clear();
      lastFinished_.clear();
    }

    std::shared_ptr<Storage> self = shared_from_this();
    threads_.push_back(StartThread("sd-record", [self, ctx, sd] { self->runMode(ctx, sd); }));
  }

  void Stop() override {
    MutexLock run(runMu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    // The run's threads end with its token; none of them outlives the card.
    for (Thread& t : threads_) t.join();
    threads_.clear();
    std::shared_ptr<RecordingFile> f, prev;
    std::shared_ptr<IndexDB> db;
    std::shared_ptr<Ring> ring;
    {
      MutexLock lock(mu_);
      f = std::move(fd_);
      prev = std::move(prev_);
      db = std::move(db_);
      ring = std::move(buf_);
    }
    if (ring) ring->Close();
    for (const auto& file : {prev, f}) {
      if (!file) continue;
      if (Error e = file->Close()) c_->Log->Errorf("failed to close file: %s", e);
    }
    if (db) {
      if (Error e = db->Close()) c_->Log->Errorf("failed to close db connection: %s", e);
    }
    running_ = false;
  }

 private:
  // The recorded stream's video and audio bit rates from their settings.
  uint64_t bytesPerSecond(StreamType stream) {
    const int index = static_cast<int>(stream) - static_cast<int>(StreamType::MainH264);
    Result<VideoAttr> video = VideoConfig(*c_->Cfg);
    if (!video || index < 0 || index >= static_cast<int>(video->Streams.size())) {
      return kFallbackKbps * kBytesPerKbit;
    }
    const StreamObj& s = video->Streams[static_cast<size_t>(index)].StreamAttr;
    uint64_t kbps = s.Bitrate > 0 ? static_cast<uint64_t>(s.Bitrate) : kFallbackKbps;
    if (Result<AudioAttr> audio = AudioConfig(*c_->Cfg); audio && audio->Enabled && s.Audio) {
      kbps += static_cast<uint64_t>(std::max(audio->Bitrate, 0));
    }
    return kbps * kBytesPerKbit;
  }

  // Bytes per second the next file is expected to take, with the margin:
  // what this run's recent files took, the settings' bit rates until one
  // file is finished.
  uint64_t expectedRate() {
    uint64_t bytes = 0;
    std::chrono::milliseconds length{0};
    {
      MutexLock lock(mu_);
      for (const FileRate& r : rates_) {
        bytes += r.bytes;
        length += std::chrono::duration_cast<std::chrono::milliseconds>(r.length);
      }
    }
    uint64_t rate = conf_.BytesPerSecond;
    if (length >= std::chrono::seconds(1)) {
      rate = std::max<uint64_t>(bytes * 1000 / static_cast<uint64_t>(length.count()), 1);
    }
    return rate * kRoomMarginPercent / 100;
  }

  // Room for the open file to go on growing: kGrowthRoom of its stream, or
  // what is left of it.
  uint64_t roomToGrow(steady_clock::duration left) {
    const auto grow = std::chrono::ceil<std::chrono::seconds>(
        std::clamp<steady_clock::duration>(left, steady_clock::duration::zero(), kGrowthRoom));
    return expectedRate() * static_cast<uint64_t>(grow.count()) + kIndexReserve;
  }

  std::shared_ptr<IndexDB> database() {
    MutexLock lock(mu_);
    return db_;
  }

  void runMode(const Context& ctx, const SdConfig& sd) {
    if (ctx.Wait(kStartDelay)) return;
    switch (sd.capType) {
      case kCaptureOff:
        c_->Log->Info("REC disabled");
        return;
      case kCaptureContinuous:
        c_->Log->Info("REC full");
        continuous(ctx, sd.fileDuration);
        return;
      case kCaptureSchedule:
        c_->Log->Info("REC schedule");
        schedule(ctx, sd.jobs, sd.fileDuration);
        return;
      case kCaptureEvent:
        c_->Log->Info("REC event");
        eventRecording(ctx);
        return;
      default:
        return;
    }
  }

  // --- event recording ---------------------------------------------------------------------

  // The subscribers' handler: never blocks (see kEventQueue).
  void eventHandle(const Args& args) {
    if (args.empty()) {
      c_->Log->Error("need more args");
      return;
    }
    const bool* v = args[0].As<bool>();
    if (v == nullptr) {
      c_->Log->Error("can't cast bool from arg");
      return;
    }
    switch (events_.Push(*v)) {
      case events::EventQueue::Pushed::kClosed:
        c_->Log->Debugf("event %v dropped: event recording is not running", *v);
        return;
      case events::EventQueue::Pushed::kFull:
        c_->Log->Warnf("event %v dropped: %d events wait already", *v, kEventQueue);
        return;
      case events::EventQueue::Pushed::kQueued:
      case events::EventQueue::Pushed::kUnchanged:
        return;
    }
  }

  // Calls (service, command, "sdcard", handler) once a second until it is taken.
  void call(const Context& ctx, const char* service, const char* command,
            const EventHandler& handler) {
    for (int failures = 0;;) {
      if (ctx.Wait(kRetry)) return;
      Result<Value> r = c_->ZBus->Call(service, command, kSubscriber, handler);
      if (r) {
        c_->Log->Debugf("ZBus call: %v %v %v", service, command, kSubscriber);
        return;
      }
      if (++failures == kLogEvery) {
        c_->Log->Errorf("%v %v: %v", service, command, r.error());
        failures = 0;
      }
    }
  }

  Error startBuf(const Context& ctx) {
    std::shared_ptr<Ring> old;
    {
      MutexLock lock(mu_);
      old = std::move(buf_);
    }
    if (old) old->Close();
    if (conf_.Pre < 0) return Error::New("size must be positive");
    auto ring = std::make_shared<Ring>(static_cast<size_t>(conf_.Pre));
    {
      MutexLock lock(mu_);
      buf_ = ring;
    }
    const std::shared_ptr<Writer> writer = ring;
    for (;;) {
      Result<Value> r = c_->ZBus->Call("streamd", "mp4", kRingKey, conf_.Stream, writer);
      if (r) return Error();
      c_->Log->Errorf("error ZBus call: streamd mp4 buffer %v", r.error());
      if (ctx.Wait(kRetry)) return Error();
    }
  }

  // The post-event time is over: the file is finalised and its time line rebased.
  void saveRecording() {
    std::shared_ptr<RecordingFile> f;
    std::shared_ptr<Ring> ring;
    {
      MutexLock lock(mu_);
      f = fd_;
      ring = buf_;
    }
    if (!f) return;
    const std::string path = f->Path();
    if (ring) ring->DropFile();
    if (Error e = finally()) c_->Log->Errorf("%s", e);
    Result<std::string> copy = EditDuration(path, kRecDir);
    if (!copy) {
      c_->Log->Errorf("%s", copy.error());
    } else if (::rename(platform::MapPath(*copy).c_str(), platform::MapPath(path).c_str()) != 0) {
      c_->Log->Errorf("%s", Error::New(std::strerror(errno)));
    }
    c_->Log->Infof("Video save to %v", path);
  }

  void eventRecording(const Context& ctx) {
    events_.Open();
    std::shared_ptr<Storage> self = shared_from_this();
    const EventHandler handler = [self](const Args& a) { self->eventHandle(a); };
    Thread md = StartThread("sd-sub-md", [&] { call(ctx, "MD", "AddHandle", handler); });
    Thread net = StartThread("sd-sub-net", [&] { call(ctx, "net", "add", handler); });
    // After a change of "videod" or "audiod" the mixer signals: the stream
    // starts anew, so the ring does too, and motion detection may have
    // restarted without its subscribers.
    auto notice = std::make_shared<NoticeQueue>();
    if (Result<Value> r = c_->ZBus->Call("streamd", "notification", kRingKey, notice); !r) {
      c_->Log->Errorf("%s", r.error());
    }
    Thread renew = StartThread("sd-notice", [&] {
      while (notice->Wait(ctx)) {
        if (ctx.Wait(kRetry)) return;
        call(ctx, "MD", "AddHandle", handler);
        if (Error e = startBuf(ctx)) c_->Log->Errorf("%s", e);
      }
    });
    if (Error e = startBuf(ctx)) c_->Log->Errorf("can't create buffer: %s", e);

    bool recording = false;
    bool post = false;
    steady_clock::time_point postEnd = steady_clock::time_point::max();
    while (!ctx.Done()) {
      std::optional<bool> v = events_.Take(ctx, postEnd);
      if (post && steady_clock::now() >= postEnd) {
        saveRecording();
        recording = post = false;
        postEnd = steady_clock::time_point::max();
      }
      if (!v) continue;
      if (!recording && *v) {
        Result<steady_clock::duration> room = makeRoomForFile(conf_.FileDuration);
        if (!room) {
          c_->Log->Errorf("%s", room.error());
          continue;
        }
        Result<std::shared_ptr<RecordingFile>> f = createFD(ctx);
        if (!f) {
          c_->Log->Errorf("%s", f.error());
          continue;
        }
        std::shared_ptr<Ring> ring;
        {
          MutexLock lock(mu_);
          ring = buf_;
        }
        Error err = ring ? ring->Bytes(*f) : Error::New("buffer ring is nil");
        if (err) c_->Log->Errorf("%s", err);
        c_->Log->Infof("Video write to %v", (*f)->Path());
        recording = true;
      } else if (recording && !post && !*v) {
        post = true;
        postEnd = steady_clock::now() + conf_.Post;
      } else {
        c_->Log->Debug("recording is underway");
      }
    }
    events_.Close();
    md.join();
    net.join();
    renew.join();
    for (auto [service, command] : {std::pair{"MD", "DelHandle"}, std::pair{"net", "del"},
                                    std::pair{"streamd", "delNotification"}}) {
      const char* name = std::string_view(service) == "streamd" ? kRingKey : kSubscriber;
      if (Result<Value> r = c_->ZBus->Call(service, command, name); !r) {
        c_->Log->Errorf("zbus.Call() fail: %v", r.error());
      }
    }
  }

  void continuous(const Context& ctx, std::chrono::seconds duration) {
    while (!ctx.Done()) {
      if (Error e = write(ctx, duration, steady_clock::time_point::max(), true)) {
        c_->Log->Errorf("can't write video: %s", e);
        ctx.Wait(kRetry);
      }
    }
  }

  // One cycle per trigger, on this thread: a trigger that comes while a cycle
  // runs is skipped. Each cycle ends a file duration after its trigger, so a
  // schedule as dense as the files gives one file after another.
  void schedule(const Context& ctx, const std::string& jobs, std::chrono::seconds duration) {
    Result<Cron> cron = Cron::Parse(jobs);
    if (!cron) {
      c_->Log->Errorf("can't add recording to scheduler: %s", cron.error());
      return;
    }
    std::optional<system_clock::time_point> next = cron->Next(platform::Now(), ProcessZone());
    while (next && !ctx.Done()) {
      for (;;) {
        const system_clock::time_point now = platform::Now();
        if (now >= *next) break;
        // Looked at every second: the daemon's clock may be set meanwhile.
        if (ctx.Wait(std::min<system_clock::duration>(*next - now, std::chrono::seconds(1))))
          return;
      }
      const system_clock::time_point trigger = *next;
      const auto left =
          std::chrono::duration_cast<steady_clock::duration>(trigger + duration - platform::Now());
      if (Error e = write(ctx, left, steady_clock::now() + left)) {
        c_->Log->Errorf("can't write video: %s", e);
      }
      next = cron->Next(trigger, ProcessZone());
      const system_clock::time_point now = platform::Now();
      if (next && *next + kTriggerSlack < now) {
        c_->Log->Debugf("recording is underway: trigger at %s skipped",
                        FormatTime(*next, kLayoutDateTime));
        next = cron->Next(now - kTriggerSlack, ProcessZone());
      }
    }
  }

  // One file: room made, created, subscribed, recorded for length (made
  // shorter when the card has less room, and never past latest), finalised.
  // With chain the file is left to hand the stream over to the next cycle's
  // file at its first key picture (see RecordingFile::HandOverTo) and
  // finalised then. The end of the run leaves open files open; Stop closes
  // them.
  Error write(const Context& ctx, steady_clock::duration length, steady_clock::time_point latest,
              bool chain = false) {
    std::shared_ptr<RecordingFile> prev;
    {
      MutexLock lock(mu_);
      prev = prev_;
    }
    std::vector<std::string> keep;
    if (prev) keep.push_back(prev->Path());
    // Without room for the next file the one before ends now.
    Result<steady_clock::duration> room = makeRoomForFile(length, keep);
    if (!room && prev) prev = endFile(prev);
    if (!room) {
      room = waitForRoom(ctx, length, latest);
      if (!room) return Error();
    } else if (roomRefused_) {
      roomBack();
    }
    Result<std::shared_ptr<RecordingFile>> file = createFD(ctx);
    if (!file) {
      if (prev) endFile(prev);
      return file.error();
    }
    // The file's time runs from here: the first file after room came back
    // runs its full length.
    const steady_clock::time_point deadline =
        std::min(latest, steady_clock::now() + std::min(length, *room));
    if (prev) prev->HandOverTo(*file);
    const std::string key = NewUUID();
    const std::shared_ptr<Writer> writer = *file;
    for (int failures = 1;; ++failures) {
      Result<Value> r = c_->ZBus->Call("streamd", "mp4", key, conf_.Stream, writer);
      if (r) break;
      // No stream for the next file: the one before does not wait for it.
      if (prev) prev = endFile(prev);
      if (failures % kLogEvery == 0) c_->Log->Errorf("%v %v: %v", "streamd", "mp4", r.error());
      if (ctx.Wait(kRetry)) return Error();
    }
    c_->Log->Infof("Video write to %v", (*file)->Path());
    if (prev) {
      const auto until = steady_clock::now() + kHandOverLimit;
      while (!prev->HandedOver() && !prev->Failed() && steady_clock::now() < until) {
        if (ctx.Wait(kHandOverPoll)) return Error();
      }
      endFile(prev);
    }
    // A file that failed (its card did not keep up) ends now, so that the
    // next one starts once the card takes writes again, not at the deadline.
    // So does a file the card has no more room for, and one whose stream
    // sent new headers: each file holds one set, for the stream it declares.
    bool ended = false;
    while (!(*file)->Failed() && !(*file)->NewHeaders()) {
      const auto left = deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero()) break;
      if (ctx.Wait(std::min<steady_clock::duration>(left, kFailedFileCheck))) return Error();
      if (Error e = makeRoom(roomToGrow(deadline - steady_clock::now()), {(*file)->Path()})) {
        refused(e);
        ended = true;
        break;
      }
    }
    if ((*file)->NewHeaders()) {
      c_->Log->Infof("the stream changed its format: %v ends here", (*file)->Path());
      ended = true;
    }
    if (chain && !ended && !(*file)->Failed()) {
      MutexLock lock(mu_);
      prev_ = *file;
      if (fd_ == *file) fd_ = nullptr;
      return Error();
    }
    c_->Log->Infof("Video save to %v", (*file)->Path());
    return finally();
  }

  // Finalises a file handed over (or that could not be); answers nothing.
  std::shared_ptr<RecordingFile> endFile(const std::shared_ptr<RecordingFile>& f) {
    c_->Log->Infof("Video save to %v", f->Path());
    if (Error e = finalise(f)) c_->Log->Errorf("can't write video: %s", e);
    return nullptr;
  }

  // Waits until the card has room for a new file (see makeRoomForFile),
  // looking again every kRoomPoll; the length it may run, or an error when
  // ctx or latest ended first.
  Result<steady_clock::duration> waitForRoom(const Context& ctx, steady_clock::duration length,
                                             steady_clock::time_point latest) {
    for (;;) {
      Result<steady_clock::duration> room = makeRoomForFile(length);
      if (room) {
        if (roomRefused_) roomBack();
        return room;
      }
      refused(room.error());
      if (ctx.Wait(kRoomPoll) || steady_clock::now() >= latest) return ErrCanceled;
    }
  }

  void roomBack() {
    c_->Log->Info("the card has room again: recording goes on");
    roomRefused_ = false;
  }

  // A card without room is reported once until it has room again.
  void refused(const Error& e) {
    if (roomRefused_) return;
    roomRefused_ = true;
    c_->Log->Errorf("can't write video: %s", e);
  }

  // Creates the next file; its room is made before (makeRoomForFile).
  Result<std::shared_ptr<RecordingFile>> createFD(const Context& ctx) {
    std::shared_ptr<RecordingFile> file;
    // The row's start is the second the name shows, whatever the card took.
    system_clock::time_point started;
    for (;;) {
      started = platform::Now();
      const std::string path = conf_.Path + "/" + FormatTime(started, kLayoutFileName) + ".mp4";
      Result<std::shared_ptr<RecordingFile>> f = RecordingFile::Create(c_->Log, path);
      if (f) {
        file = *f;
        break;
      }
      if (!f.error().Is(ErrFileExists)) return f.error();
      // Taken in this second: the next second gives another name.
      const auto now = platform::Now();
      const auto nextSecond =
          std::chrono::ceil<std::chrono::seconds>(now + std::chrono::microseconds(1));
      if (ctx.Wait(nextSecond - now)) return ErrCanceled;
    }
    Result<RecordingFile::Stat> st = file->Describe();
    std::shared_ptr<IndexDB> db;
    {
      MutexLock lock(mu_);
      if (!st) {
        c_->Log->Errorf("failed to get state from file: %s", st.error());
      } else {
        li_.push_back({file->Path(), st->size, st->mtime});
      }
      fd_ = file;
      db = db_;
    }
    const int64_t start = Seconds(started);
    Error err = db ? db->Insert(file->Path(), start, start) : ErrDbClosed;
    if (err) c_->Log->Errorf("failed insert into DB: %s", err);
    return file;
  }

  Error finally() {
    std::shared_ptr<RecordingFile> f;
    std::shared_ptr<IndexDB> db;
    {
      MutexLock lock(mu_);
      f = fd_;
      db = db_;
    }
    if (!f || !db) {
      return Errorf("file descriptor (%v) or db (%v) connect is nil", f ? f->Path() : "<nil>",
                    db ? "open" : "<nil>");
    }
    return finalise(f);
  }

  // Writes the file's end into its row and closes it (kept when that fails).
  Error finalise(const std::shared_ptr<RecordingFile>& f) {
    std::shared_ptr<IndexDB> db = database();
    if (!db) return ErrDbClosed;
    if (Error e = db->UpdateEnd(f->Path(), Seconds(platform::Now()))) {
      c_->Log->Errorf("failed to update end time into DB: %s", e);
    }
    if (Error e = f->Close()) return e;
    Result<RecordingFile::Stat> st = f->Describe();
    MutexLock lock(mu_);
    if (fd_ == f) fd_ = nullptr;
    if (prev_ == f) prev_ = nullptr;
    lastFinished_ = f->Path();
    if (st && st->size > 0) {
      rates_.push_back({static_cast<uint64_t>(st->size), steady_clock::now() - f->Created()});
      if (rates_.size() > kRateFiles) rates_.pop_front();
    }
    return Error();
  }

  // Makes room for a file of up to length and answers how long it may run:
  // the expected size, at most kMaxSharePercent of the room recordings have
  // and kMaxCardSharePercent of the card, and at least kMinFile, or the card
  // is refused. Old recordings go only as
  // far as they make that room.
  Result<steady_clock::duration> makeRoomForFile(steady_clock::duration length,
                                                 const std::vector<std::string>& keep = {}) {
    Result<platform::CardSpace> space = platform::SpaceOf(kCard);
    if (!space) return space.error();
    Result<std::vector<Victim>> victims = deletable(keep);
    if (!victims) return victims.error();
    uint64_t pool = space->free;
    for (const Victim& v : *victims) pool += v.size;
    const uint64_t rate = expectedRate();
    const uint64_t share =
        std::min((pool > kIndexReserve ? pool - kIndexReserve : 0) * kMaxSharePercent / 100,
                 space->total * kMaxCardSharePercent / 100);
    const auto seconds = static_cast<uint64_t>(
        std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(length).count(), 1));
    const uint64_t want = std::min(rate * seconds, share);
    if (want < rate * std::min<uint64_t>(seconds, kMinFile.count())) {
      if (!conf_.Rw) return Error::New("storage is full. The settings do not allow deleting files");
      return Error::New("the card has no room for recordings");
    }
    if (Error e = deleteFor(want + kIndexReserve, *space, *victims)) return e;
    return std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::milliseconds(want * 1000 / rate));
  }

  // Makes need bytes free for the open file (never a file in keep): the
  // oldest recordings go when together they make the room; else none goes.
  Error makeRoom(uint64_t need, const std::vector<std::string>& keep) {
    Result<platform::CardSpace> space = platform::SpaceOf(kCard);
    if (!space) return space.error();
    if (space->free >= need) return Error();
    Result<std::vector<Victim>> victims = deletable(keep);
    if (!victims) return victims.error();
    return deleteFor(need, *space, *victims);
  }

  // Deletes the fewest oldest victims that make need bytes free, or none
  // when all of them cannot.
  Error deleteFor(uint64_t need, const platform::CardSpace& space,
                  const std::vector<Victim>& victims) {
    if (space.free >= need) return Error();
    if (!conf_.Rw) return Error::New("storage is full. The settings do not allow deleting files");
    uint64_t free = space.free;
    size_t count = 0;
    while (count < victims.size() && free < need) free += victims[count++].size;
    if (free < need) {
      return Error::New(
          "the card has no room for this file, and deleting every recording would "
          "not make it: recording into the room there is");
    }
    for (size_t i = 0; i < count; ++i) {
      const uint64_t used = space.total - std::min(space.free, space.total);
      const uint64_t percent = space.total == 0 ? 100 : used * 100 / space.total;
      c_->Log->Infof("Storage is almost full (used %v%%), deleting: %s", percent, victims[i].path);
      if (Error e = removeRecording(victims[i].path)) return e;
    }
    return Error();
  }

  // The queued recordings that may be deleted, oldest first, with their
  // sizes: never a file being written (open or in keep), nor the one just
  // finished while it is the only recording. The queue is copied under mu_
  // and the card looked at without it.
  Result<std::vector<Victim>> deletable(const std::vector<std::string>& keep) {
    std::vector<std::string> paths;
    std::vector<std::string> open = keep;
    std::string last;
    {
      MutexLock lock(mu_);
      for (const FileDesc& d : li_) {
        std::string path = std::string(kRecDir) + "/" + Base(d.path);
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
      }
      if (fd_) open.push_back(fd_->Path());
      if (prev_) open.push_back(prev_->Path());
      last = lastFinished_;
    }
    std::vector<Victim> out;
    for (const std::string& path : paths) {
      if (std::find(open.begin(), open.end(), path) != open.end()) continue;
      struct stat st {};
      if (::stat(platform::MapPath(path).c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Error::New(std::string("stat ") + path + ": " + std::strerror(errno));
      }
      out.push_back({path, static_cast<uint64_t>(st.st_size)});
    }
    if (out.size() == 1 && out.front().path == last) out.clear();
    return out;
  }

  // The row first, then the file: a row that cannot go keeps its file, and
  // both are tried again at the next need for room. An index without room
  // even to journal the change gets the recording's space first.
  Error removeRecording(const std::string& path) {
    std::shared_ptr<IndexDB> db = database();
    if (!db) return ErrDbClosed;
    Error rowErr = db->Delete(path);
    if (rowErr && !rowErr.Is(ErrDbFull)) return rowErr;
    if (::unlink(platform::MapPath(path).c_str()) != 0 && errno != ENOENT) {
      return Error::New("remove " + path + ": " + std::strerror(errno));
    }
    {
      MutexLock lock(mu_);
      std::erase_if(li_, [&](const FileDesc& d) { return d.path == path; });
    }
    if (rowErr) {
      // Left to the next start's check when it fails again.
      if (Error e = db->Delete(path)) c_->Log->Errorf("failed to delete %s from DB: %s", path, e);
    }
    return Error();
  }

  void allFilesToQueue() {
    const fs::path root = platform::MapPath(kCard);
    const std::string rootText = root.string();
    std::vector<FileDesc> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) c_->Log->Errorf("%s", ec.message());
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path p = it->path();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        c_->Log->Errorf("can't read file info: %s", Error::New(std::strerror(errno)));
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      const std::string board = kCard + p.string().substr(rootText.size());
      if (st.st_size == 0 && p.filename().string().find("mp4") != std::string::npos) {
        c_->Log->Warnf("inconsistent video file, remove: %v", board);
        ::unlink(p.c_str());
        continue;
      }
      found.push_back({board, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    }
    if (ec) c_->Log->Errorf("%s", ec.message());
    std::stable_sort(found.begin(), found.end(),
                     [](const FileDesc& a, const FileDesc& b) { return a.mtime < b.mtime; });
    // The list is the card's as seen now: a run before may have counted
    // another card, or this one before files went.
    MutexLock lock(mu_);
    li_.assign(found.begin(), found.end());
  }

  // Queued recordings directly in the recording folder, by board path, with
  // their modification times.
  std::map<std::string, int64_t> recordings() {
    std::map<std::string, int64_t> out;
    MutexLock lock(mu_);
    for (const FileDesc& d : li_) {
      const std::string base = Base(d.path);
      if (base.find("mp4") == std::string::npos) continue;
      if (d.path != std::string(kRecDir) + "/" + base) continue;
      out[d.path] = d.mtime;
    }
    return out;
  }

  Components* const c_;

  Mutex runMu_;  // serialises Start and Stop
  bool running_ GUARDED_BY(runMu_) = false;
  CancelFunc cancel_ GUARDED_BY(runMu_);
  std::vector<Thread> threads_ GUARDED_BY(runMu_);
  Conf conf_;  // written by Start before the run's threads begin; read-only while they run
  bool roomRefused_ = false;  // the recording thread's own: a refusal was logged

  Mutex mu_;
  std::deque<FileDesc> li_ GUARDED_BY(mu_);
  std::shared_ptr<RecordingFile> fd_ GUARDED_BY(mu_);
  std::shared_ptr<RecordingFile> prev_ GUARDED_BY(mu_);  // handing the stream over to fd_
  std::shared_ptr<IndexDB> db_ GUARDED_BY(mu_);
  std::shared_ptr<Ring> buf_ GUARDED_BY(mu_);
  std::deque<FileRate> rates_ GUARDED_BY(mu_);  // this run's last finished files
  std::string lastFinished_ GUARDED_BY(mu_);    // the file finished last
  // Event recording's values for its loop.
  events::EventQueue events_{kEventQueue};
};

}  // namespace

std::shared_ptr<FileStorage> NewFileStorage(Components* c) { return std::make_shared<Storage>(c); }

}  // namespace hovar::sdcard
