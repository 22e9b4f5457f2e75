// The recording store behind the memory-card service: it records onto the
// mounted card while it runs and answers kSdcardArchive.
//
// Thread-safety: implementations are safe for concurrent use; Start and Stop
// may be called any number of times, in any order, from any thread.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"
#include "services/sdcard/sdcard_config.h"

namespace hovar::sdcard {

class FileStorage {
 public:
  virtual ~FileStorage() = default;
  // The bus command kSdcardArchive.
  virtual Result<Value> FileIssuance(const Args& args) = 0;
  // Starts recording with cfg; does nothing while the store already runs.
  virtual void Start(const SdConfig& cfg) = 0;
  virtual void Stop() = 0;
};

// The store of this daemon. c must outlive it.
std::shared_ptr<FileStorage> NewFileStorage(Components* c);

}  // namespace hovar::sdcard
