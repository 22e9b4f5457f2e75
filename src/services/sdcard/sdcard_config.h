// Section "sdcard": the settings of the memory card's recording store.
//
// Thread-safety: plain values and a function without state.
#pragma once

#include <chrono>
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
Result<SdConfig> ReadConfig(Config& cfg, SysUtils& utils);

// The section's checker: settings the store would accept and then record
// nothing with are refused before they replace the running ones, a "jobs"
// cron cannot read and a "file_duration_min" below one. Keys the change
// leaves out are not looked at.
Error CheckSection(const nlohmann::json& requested);

}  // namespace hovar::sdcard
