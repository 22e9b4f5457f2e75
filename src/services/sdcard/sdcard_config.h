// Section "sdcard": the settings of the memory card's recording store.
//
// Thread-safety: plain values and a function without state.
#pragma once

#include <chrono>
#include <limits>
#include <string>

#include "interfaces/interfaces.h"

namespace hovar::sdcard {

// Capture modes ("capture_type").
enum CaptureType : int {
  kCaptureOff = 1,
  kCaptureContinuous = 2,
  kCaptureSchedule = 3,
  kCaptureEvent = 4,
};

// "full_action" value that forbids deleting old recordings on a full card.
inline constexpr int kFullActionKeep = 1;

// Pre-event ring slots per second of "pre_rec", and without it.
inline constexpr int kSlotsPerSecond = 50;
inline constexpr int kMinSlots = 2;
// The longest "pre_rec" whose ring size a slot count can hold.
inline constexpr int kMaxPreRec = std::numeric_limits<int>::max() / kSlotsPerSecond;
// "capture_stream" choices: 0..2 the companions of main, sub and mob, up to 7 unfed ones.
inline constexpr int kLastCaptureStream = 7;

struct SdConfig {
  bool storeEnabled = false;
  int capType = 0;
  std::string jobs;
  StreamType capStream = StreamType::MainH264;
  int fullAct = 0;
  int pre = 0;                           // seconds
  int post = 0;                          // seconds
  std::chrono::seconds fileDuration{0};  // whole minutes from the section
};

// Reads the section: every key must be there with its type. "capture_stream"
// 0..2 selects the H.264 companion of main, sub or mob, 3..7 a stream type
// that no encoder feeds; "file_duration_min" must be above 0. Anything else
// fails with "not support".
Result<SdConfig> ReadConfig(Config& cfg, SettingFields& fields);

// The section's checker: settings the store would accept and then record
// nothing with are refused before they replace the running ones, a "jobs"
// cron cannot read and a "file_duration_min" below one, as are settings it
// cannot use: a negative "pre_rec" or "post_rec", a "pre_rec" over kMaxPreRec,
// a "capture_stream" outside 0..7, a "capture_type" other than 1..4. Keys the change leaves out are
// not looked at.
Error CheckSection(const nlohmann::json& requested);

}  // namespace hovar::sdcard
