#include "services/sdcard/sdcard_room.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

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
// A card without room is looked at again this often.
constexpr auto kRoomPoll = std::chrono::seconds(3);

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void CardRoom::Begin(Rules rules, std::shared_ptr<IndexDB> db) {
  std::vector<FileDesc> found = scanCard();
  refused_ = false;
  // The list is the card's as seen now: a run before may have counted
  // another card, or this one before files went.
  MutexLock lock(mu_);
  rules_ = rules;
  db_ = std::move(db);
  onCard_.assign(found.begin(), found.end());
  rates_.clear();
  lastFinished_.clear();
}

void CardRoom::End() {
  MutexLock lock(mu_);
  db_ = nullptr;
}

std::map<std::string, int64_t> CardRoom::Recordings() {
  std::map<std::string, int64_t> out;
  MutexLock lock(mu_);
  for (const FileDesc& d : onCard_) {
    const std::string base = Base(d.path);
    if (base.find("mp4") == std::string::npos) continue;
    if (d.path != std::string(kRecordingDir) + "/" + base) continue;
    out[d.path] = d.mtime;
  }
  return out;
}

void CardRoom::Added(const std::string& path, int64_t size, int64_t mtime) {
  MutexLock lock(mu_);
  onCard_.push_back({path, size, mtime});
}

void CardRoom::Finished(const std::string& path, uint64_t size, Duration length) {
  MutexLock lock(mu_);
  lastFinished_ = path;
  if (size > 0) {
    rates_.push_back({size, length});
    if (rates_.size() > kRateFiles) rates_.pop_front();
  }
}

// Bytes per second the next file is expected to take, with the margin: what
// this run's recent files took, the settings' bit rates until one file is
// finished.
uint64_t CardRoom::expectedRate() {
  uint64_t bytes = 0;
  std::chrono::milliseconds length{0};
  uint64_t rate = 0;
  {
    MutexLock lock(mu_);
    for (const FileRate& r : rates_) {
      bytes += r.bytes;
      length += std::chrono::duration_cast<std::chrono::milliseconds>(r.length);
    }
    rate = rules_.bytesPerSecond;
  }
  if (length >= std::chrono::seconds(1)) {
    rate = std::max<uint64_t>(bytes * 1000 / static_cast<uint64_t>(length.count()), 1);
  }
  return rate * kRoomMarginPercent / 100;
}

Result<CardRoom::Duration> CardRoom::ForFile(Duration length,
                                             const std::vector<std::string>& keep) {
  Result<platform::CardSpace> space = platform::SpaceOf(kCardRoot);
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
    bool deleteOld = false;
    {
      MutexLock lock(mu_);
      deleteOld = rules_.deleteOld;
    }
    if (!deleteOld) return Error::New("storage is full. The settings do not allow deleting files");
    return Error::New("the card has no room for recordings");
  }
  if (Error e = deleteFor(want + kIndexReserve, *space, *victims)) return e;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(want * 1000 / rate));
}

Result<CardRoom::Duration> CardRoom::WaitForFile(const Context& ctx, Duration length,
                                                 steady_clock::time_point latest,
                                                 const std::vector<std::string>& keep) {
  for (;;) {
    Result<Duration> room = ForFile(length, keep);
    if (room) {
      Available();
      return room;
    }
    Refused(room.error());
    if (ctx.Wait(kRoomPoll) || steady_clock::now() >= latest) return ErrCanceled;
  }
}

Error CardRoom::ToGrow(Duration left, const std::vector<std::string>& keep) {
  const auto grow = std::chrono::ceil<std::chrono::seconds>(
      std::clamp<Duration>(left, Duration::zero(), kGrowthRoom));
  const uint64_t need = expectedRate() * static_cast<uint64_t>(grow.count()) + kIndexReserve;
  Result<platform::CardSpace> space = platform::SpaceOf(kCardRoot);
  if (!space) return space.error();
  if (space->free >= need) return Error();
  Result<std::vector<Victim>> victims = deletable(keep);
  if (!victims) return victims.error();
  return deleteFor(need, *space, *victims);
}

void CardRoom::Refused(const Error& e) {
  if (refused_) return;
  refused_ = true;
  log_->Errorf("can't write video: %s", e);
}

void CardRoom::Available() {
  if (!refused_) return;
  log_->Info("the card has room again: recording goes on");
  refused_ = false;
}

// Deletes the fewest oldest victims that make need bytes free, or none when
// all of them cannot.
Error CardRoom::deleteFor(uint64_t need, const platform::CardSpace& space,
                          const std::vector<Victim>& victims) {
  if (space.free >= need) return Error();
  bool deleteOld = false;
  {
    MutexLock lock(mu_);
    deleteOld = rules_.deleteOld;
  }
  if (!deleteOld) return Error::New("storage is full. The settings do not allow deleting files");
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
    log_->Infof("Storage is almost full (used %v%%), deleting: %s", percent, victims[i].path);
    if (Error e = removeRecording(victims[i].path)) return e;
  }
  return Error();
}

// The listed recordings that may be deleted, oldest first, with their sizes:
// never a file in keep, nor the one just finished while it is the only
// recording. The list is copied under mu_ and the card looked at without it.
Result<std::vector<CardRoom::Victim>> CardRoom::deletable(const std::vector<std::string>& keep) {
  std::vector<std::string> paths;
  std::string last;
  {
    MutexLock lock(mu_);
    for (const FileDesc& d : onCard_) {
      std::string path = std::string(kRecordingDir) + "/" + Base(d.path);
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    last = lastFinished_;
  }
  std::vector<Victim> out;
  for (const std::string& path : paths) {
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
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

// The row first, then the file: a row that cannot go keeps its file, and both
// are tried again at the next need for room. An index without room even to
// journal the change gets the recording's space first.
Error CardRoom::removeRecording(const std::string& path) {
  std::shared_ptr<IndexDB> db;
  {
    MutexLock lock(mu_);
    db = db_;
  }
  if (!db) return ErrDbClosed;
  Error rowErr = db->Delete(path);
  if (rowErr && !rowErr.Is(ErrDbFull)) return rowErr;
  if (::unlink(platform::MapPath(path).c_str()) != 0 && errno != ENOENT) {
    return Error::New("remove " + path + ": " + std::strerror(errno));
  }
  {
    MutexLock lock(mu_);
    std::erase_if(onCard_, [&](const FileDesc& d) { return d.path == path; });
  }
  if (rowErr) {
    // Left to the next start's check when it fails again.
    if (Error e = db->Delete(path)) log_->Errorf("failed to delete %s from DB: %s", path, e);
  }
  return Error();
}

// The card's files, oldest first; an empty MP4 file is removed.
std::vector<CardRoom::FileDesc> CardRoom::scanCard() {
  const fs::path root = platform::MapPath(kCardRoot);
  const std::string rootText = root.string();
  std::vector<FileDesc> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) log_->Errorf("%s", ec.message());
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      log_->Errorf("can't read file info: %s", Error::New(std::strerror(errno)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    const std::string board = kCardRoot + p.string().substr(rootText.size());
    if (st.st_size == 0 && p.filename().string().find("mp4") != std::string::npos) {
      log_->Warnf("inconsistent video file, remove: %v", board);
      ::unlink(p.c_str());
      continue;
    }
    found.push_back({board, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  if (ec) log_->Errorf("%s", ec.message());
  std::stable_sort(found.begin(), found.end(),
                   [](const FileDesc& a, const FileDesc& b) { return a.mtime < b.mtime; });
  return found;
}

}  // namespace hovar::sdcard
