// The room recordings have on the memory card: the files known there, oldest
// first, what the last finished files took, and the rules that delete the
// oldest recordings (row first, then file) to keep room for the next file.
//
// Thread-safety: safe for concurrent use; never holds its lock across card
// I/O. WaitForFile, Refused and Available are for the one recording thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/logger.h"
#include "interfaces/thread_annotations.h"
#include "platform/card.h"
#include "services/sdcard/sdcard_db.h"

namespace hovar::sdcard {

// Board paths: the card's mount point and the recordings' folder on it.
inline constexpr char kCardRoot[] = "/tmp/sd";
inline constexpr char kRecordingDir[] = "/tmp/sd/rec";

class CardRoom {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // What one run records with.
  struct Rules {
    bool deleteOld = false;       // old recordings may go for new ones
    uint64_t bytesPerSecond = 0;  // the settings' rate, until a file is finished
  };

  explicit CardRoom(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

  // Starts a run on the card: takes its rules and index, forgets the last
  // run's rates, and lists the card's files as it is now (an empty MP4 file
  // there is removed).
  void Begin(Rules rules, std::shared_ptr<IndexDB> db);
  // The run has ended: the index is no longer used.
  void End();

  // Recordings directly in the recording folder, by board path, with their
  // modification times.
  std::map<std::string, int64_t> Recordings();

  // A file the run created, and one it finished (size in bytes, written for
  // length).
  void Added(const std::string& path, int64_t size, int64_t mtime);
  void Finished(const std::string& path, uint64_t size, Duration length);

  // Makes room for a file of up to length and answers how long it may run:
  // the expected size, at most kMaxSharePercent of the room recordings have
  // and kMaxCardSharePercent of the card, and at least kMinFile, or the card
  // is refused. Old recordings go only as far as they make that room; never
  // one in keep (the files being written).
  Result<Duration> ForFile(Duration length, const std::vector<std::string>& keep);
  // Waits until the card has room for a new file (see ForFile), looking again
  // every kRoomPoll; the length it may run, or an error when ctx or latest
  // ended first.
  Result<Duration> WaitForFile(const Context& ctx, Duration length,
                               std::chrono::steady_clock::time_point latest,
                               const std::vector<std::string>& keep);
  // Keeps room for the open file to go on growing for left (at most
  // kGrowthRoom of its stream); never deletes a file in keep.
  Error ToGrow(Duration left, const std::vector<std::string>& keep);

  // A card without room is reported once until it has room again.
  void Refused(const Error& e);
  void Available();

 private:
  // A file on the card as the list keeps it.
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
    Duration length{};
  };

  uint64_t expectedRate();
  Error deleteFor(uint64_t need, const platform::CardSpace& space,
                  const std::vector<Victim>& victims);
  Result<std::vector<Victim>> deletable(const std::vector<std::string>& keep);
  Error removeRecording(const std::string& path);
  std::vector<FileDesc> scanCard();

  const std::shared_ptr<Logger> log_;
  bool refused_ = false;  // the recording thread's own: a refusal was logged

  Mutex mu_;
  Rules rules_ GUARDED_BY(mu_);
  std::shared_ptr<IndexDB> db_ GUARDED_BY(mu_);
  std::deque<FileDesc> onCard_ GUARDED_BY(mu_);  // oldest first
  std::deque<FileRate> rates_ GUARDED_BY(mu_);   // this run's last finished files
  std::string lastFinished_ GUARDED_BY(mu_);     // the file finished last
};

}  // namespace hovar::sdcard
