// The on-screen display over the streams' pictures.
//
// Thread-safety: StartOSD and StopOSD are called with the pipeline lock held.
#pragma once

#include <memory>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"

namespace hovar::streamd::osd {

class Osd {
 public:
  virtual ~Osd() = default;
  virtual Error StartOSD(const Context& ctx, std::shared_ptr<Logger> log, std::shared_ptr<ZBus> bus,
                         std::shared_ptr<DeviceInfo> dev, std::shared_ptr<Config> cfg,
                         const VideoAttr& video) = 0;
  virtual Error StopOSD() = 0;
};

// The implementation of this build.
std::shared_ptr<Osd> NewOsd();

}  // namespace hovar::streamd::osd
