#include "services/sdcard/sdcard_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "components/events/event_queue.h"
#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/notice_queue.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard_cron.h"
#include "services/sdcard/sdcard_db.h"
#include "services/sdcard/sdcard_file.h"
#include "services/sdcard/sdcard_random.h"
#include "services/sdcard/sdcard_rewrite.h"
#include "services/sdcard/sdcard_ring.h"
#include "services/sdcard/sdcard_room.h"

namespace hovar::sdcard {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr char kDbPath[] = "/tmp/sd/video_archive.db";
// Searchable, or no file in it could be opened.
constexpr mode_t kRecordingDirMode = 0755;
// Mode start-up waits this long, so the media service is there to subscribe to.
constexpr auto kStartDelay = std::chrono::seconds(1);
// Pause before a refused subscription or a failed cycle is tried again.
constexpr auto kRetry = std::chrono::seconds(1);
// How often a recording looks whether its file failed.
constexpr auto kFailedFileCheck = std::chrono::seconds(1);
// A refused subscription is logged at every this many failures.
constexpr int kLogEvery = 60;
// The bit rate assumed when the stream's settings cannot be read.
constexpr uint64_t kFallbackKbps = 8192;
constexpr uint64_t kBytesPerKbit = 1000 / 8;
// How long a file waits at most for the next one's first key picture, and
// how often it looks.
constexpr auto kHandOverLimit = std::chrono::seconds(15);
constexpr auto kHandOverPoll = std::chrono::milliseconds(50);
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
  int Pre = 0;
  std::chrono::milliseconds Post{0};
  std::chrono::seconds FileDuration{0};
};

int64_t Seconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The capture modes (continuous, scheduled, event) and the files they write;
// what room a file has, and which old recordings go for it, is the CardRoom's.
//
// Thread-safety: Start and Stop are serialised by runMu_; the run's thread
// and the bus's FileIssuance share the open files and the database under
// mu_, and never hold it across card I/O: a stalled card must not hold up an
// archive query.
class Storage final : public FileStorage, public std::enable_shared_from_this<Storage> {
 public:
  explicit Storage(Components* c) : c_(c), room_(c->Log) {}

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
    conf.Path = kRecordingDir;
    const std::string dir = platform::MapPath(kRecordingDir);
    if (::mkdir(dir.c_str(), kRecordingDirMode) != 0 && errno != EEXIST) {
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
    room_.Begin({.deleteOld = sd.fullAct != kFullActionKeep,
                 .bytesPerSecond = bytesPerSecond(sd.capStream)},
                *db);
    if (Error e = (*db)->Check(*c_->Log, room_.Recordings(), ProcessZone())) {
      c_->Log->Errorf("failed check database: %s", e);
    }
    conf.Stream = sd.capStream;
    conf.Post = sd.post == 0 ? std::chrono::milliseconds(1) : std::chrono::seconds(sd.post);
    conf.Pre = sd.pre == 0 ? kMinSlots : sd.pre * kSlotsPerSecond;
    conf.FileDuration = sd.fileDuration;
    conf_ = conf;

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
      f = std::move(current_);
      prev = std::move(prev_);
      db = std::move(db_);
      ring = std::move(ring_);
    }
    room_.End();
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

  // Calls cmd with ("sdcard", handler) once a second until it is taken.
  template <class Answer>
  void call(const Context& ctx, const BusCommand<Answer, std::string, EventHandler>& cmd,
            const EventHandler& handler) {
    for (int failures = 0;;) {
      if (ctx.Wait(kRetry)) return;
      Result<Answer> r = c_->ZBus->Call(cmd, kSubscriber, handler);
      if (r) {
        c_->Log->Debugf("ZBus call: %v %v %v", cmd.service, cmd.name, kSubscriber);
        return;
      }
      if (++failures == kLogEvery) {
        c_->Log->Errorf("%v %v: %v", cmd.service, cmd.name, r.error());
        failures = 0;
      }
    }
  }

  Error startRing(const Context& ctx) {
    std::shared_ptr<Ring> old;
    {
      MutexLock lock(mu_);
      old = std::move(ring_);
    }
    if (old) old->Close();
    if (conf_.Pre < 0) return Error::New("size must be positive");
    auto ring = std::make_shared<Ring>(static_cast<size_t>(conf_.Pre));
    {
      MutexLock lock(mu_);
      ring_ = ring;
    }
    const std::shared_ptr<Writer> writer = ring;
    for (;;) {
      Result<NoAnswer> r = c_->ZBus->Call(kStreamdMp4, kRingKey, conf_.Stream, writer);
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
      f = current_;
      ring = ring_;
    }
    if (!f) return;
    const std::string path = f->Path();
    if (ring) ring->DropFile();
    if (Error e = finaliseCurrent()) c_->Log->Errorf("%s", e);
    Result<std::string> copy = EditDuration(path, kRecordingDir);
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
    Thread md = StartThread("sd-sub-md", [&] { call(ctx, kMdAddHandle, handler); });
    Thread net = StartThread("sd-sub-net", [&] { call(ctx, kNetAdd, handler); });
    // After a change of "videod" or "audiod" the mixer signals: the stream
    // starts anew, so the ring does too, and motion detection may have
    // restarted without its subscribers.
    auto notice = std::make_shared<NoticeQueue>();
    if (Result<NoAnswer> r = c_->ZBus->Call(kStreamdNotification, kRingKey, notice); !r) {
      c_->Log->Errorf("%s", r.error());
    }
    Thread renew = StartThread("sd-notice", [&] {
      while (notice->Wait(ctx)) {
        if (ctx.Wait(kRetry)) return;
        call(ctx, kMdAddHandle, handler);
        if (Error e = startRing(ctx)) c_->Log->Errorf("%s", e);
      }
    });
    if (Error e = startRing(ctx)) c_->Log->Errorf("can't create buffer: %s", e);

    bool recording = false;
    bool post = false;
    steady_clock::time_point postEnd = steady_clock::time_point::max();
    while (!ctx.Done()) {
      steady_clock::time_point at;
      std::optional<bool> v = events_.Take(ctx, postEnd, &at);
      if (!v) at = steady_clock::now();
      // A value that waited while this loop was busy (making a file, or the one before) counts
      // when it came: the post-event time may have ended before it.
      if (post && at >= postEnd) {
        saveRecording();
        recording = post = false;
        postEnd = steady_clock::time_point::max();
      }
      if (!v) continue;
      if (!recording && *v) {
        Result<steady_clock::duration> room = room_.ForFile(conf_.FileDuration, filesInUse());
        if (!room) {
          c_->Log->Errorf("%s", room.error());
          continue;
        }
        Result<std::shared_ptr<RecordingFile>> f = createFile(ctx);
        if (!f) {
          c_->Log->Errorf("%s", f.error());
          continue;
        }
        std::shared_ptr<Ring> ring;
        {
          MutexLock lock(mu_);
          ring = ring_;
        }
        Error err = ring ? ring->Bytes(*f) : Error::New("buffer ring is nil");
        if (err) c_->Log->Errorf("%s", err);
        c_->Log->Infof("Video write to %v", (*f)->Path());
        recording = true;
      } else if (recording && !post && !*v) {
        post = true;
        postEnd = at + conf_.Post;
      } else {
        c_->Log->Debug("recording is underway");
      }
    }
    events_.Close();
    md.join();
    net.join();
    renew.join();
    for (auto [cmd, name] :
         {std::pair{&kMdDelHandle, kSubscriber}, std::pair{&kNetDel, kSubscriber},
          std::pair{&kStreamdDelNotification, kRingKey}}) {
      if (Result<NoAnswer> r = c_->ZBus->Call(*cmd, name); !r) {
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
    // Without room for the next file the one before ends now.
    Result<steady_clock::duration> room = room_.ForFile(length, filesInUse());
    if (!room && prev) prev = endFile(prev);
    if (!room) {
      room = room_.WaitForFile(ctx, length, latest, filesInUse());
      if (!room) return Error();
    } else {
      room_.Available();
    }
    Result<std::shared_ptr<RecordingFile>> file = createFile(ctx);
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
      Result<NoAnswer> r = c_->ZBus->Call(kStreamdMp4, key, conf_.Stream, writer);
      if (r) break;
      // No stream for the next file: the one before does not wait for it.
      if (prev) prev = endFile(prev);
      if (failures % kLogEvery == 0)
        c_->Log->Errorf("%v %v: %v", kStreamdMp4.service, kStreamdMp4.name, r.error());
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
      if (Error e = room_.ToGrow(deadline - steady_clock::now(), filesInUse({(*file)->Path()}))) {
        room_.Refused(e);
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
      if (current_ == *file) current_ = nullptr;
      return Error();
    }
    c_->Log->Infof("Video save to %v", (*file)->Path());
    return finaliseCurrent();
  }

  // Finalises a file handed over (or that could not be); answers nothing.
  std::shared_ptr<RecordingFile> endFile(const std::shared_ptr<RecordingFile>& f) {
    c_->Log->Infof("Video save to %v", f->Path());
    if (Error e = finalise(f)) c_->Log->Errorf("can't write video: %s", e);
    return nullptr;
  }

  // Creates the next file; its room is made before (CardRoom::ForFile).
  Result<std::shared_ptr<RecordingFile>> createFile(const Context& ctx) {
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
    if (Result<RecordingFile::Stat> st = file->Describe(); !st) {
      c_->Log->Errorf("failed to get state from file: %s", st.error());
    } else {
      room_.Added(file->Path(), st->size, st->mtime);
    }
    std::shared_ptr<IndexDB> db;
    {
      MutexLock lock(mu_);
      current_ = file;
      db = db_;
    }
    const int64_t start = Seconds(started);
    Error err = db ? db->Insert(file->Path(), start, start) : ErrDbClosed;
    if (err) c_->Log->Errorf("failed insert into DB: %s", err);
    return file;
  }

  // Finalises the file being written.
  Error finaliseCurrent() {
    std::shared_ptr<RecordingFile> f;
    std::shared_ptr<IndexDB> db;
    {
      MutexLock lock(mu_);
      f = current_;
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
    {
      MutexLock lock(mu_);
      if (current_ == f) current_ = nullptr;
      if (prev_ == f) prev_ = nullptr;
    }
    room_.Finished(f->Path(), st && st->size > 0 ? static_cast<uint64_t>(st->size) : 0,
                   steady_clock::now() - f->Created());
    return Error();
  }

  // The files being written, with the paths in also: what deleting for room
  // must leave alone.
  std::vector<std::string> filesInUse(std::vector<std::string> also = {}) {
    MutexLock lock(mu_);
    if (current_) also.push_back(current_->Path());
    if (prev_) also.push_back(prev_->Path());
    return also;
  }

  Components* const c_;
  CardRoom room_;

  Mutex runMu_;  // serialises Start and Stop
  bool running_ GUARDED_BY(runMu_) = false;
  CancelFunc cancel_ GUARDED_BY(runMu_);
  std::vector<Thread> threads_ GUARDED_BY(runMu_);
  Conf conf_;  // written by Start before the run's threads begin; read-only while they run

  Mutex mu_;
  std::shared_ptr<RecordingFile> current_ GUARDED_BY(mu_);  // the file being written
  std::shared_ptr<RecordingFile> prev_ GUARDED_BY(mu_);     // handing the stream over to current_
  std::shared_ptr<IndexDB> db_ GUARDED_BY(mu_);
  std::shared_ptr<Ring> ring_ GUARDED_BY(mu_);  // event recording's pre-event ring
  // Event recording's values for its loop.
  events::EventQueue events_{kEventQueue};
};

}  // namespace

std::shared_ptr<FileStorage> NewFileStorage(Components* c) { return std::make_shared<Storage>(c); }

}  // namespace hovar::sdcard
