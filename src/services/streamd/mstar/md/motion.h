// Motion detection on the pipeline's detection picture, started, updated and
// stopped by the streamer with the pipeline.
//
// Thread-safety: called with the pipeline lock held.
#pragma once

#include <memory>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"

namespace hovar::streamd::md {

class MotionDetector {
 public:
  virtual ~MotionDetector() = default;
  virtual Error MdStart(std::shared_ptr<Logger> log, const VideoAttr& video,
                        std::shared_ptr<ZBus> bus) = 0;
  virtual Error MdUpdate(const VideoAttr& video) = 0;
  virtual Error MdStop() = 0;
};

// The implementation of this build.
std::shared_ptr<MotionDetector> NewMotionDetector();

}  // namespace hovar::streamd::md
