// The on-screen display is not built yet: starting and stopping it succeed
// and draw nothing.
#include "services/streamd/mstar/osd/osd.h"

namespace hovar::streamd::osd {
namespace {

class PlaceholderOsd final : public Osd {
 public:
  Error StartOSD(const Context&, std::shared_ptr<Logger>, std::shared_ptr<ZBus>,
                 std::shared_ptr<DeviceInfo>, std::shared_ptr<Config>, const VideoAttr&) override {
    return {};
  }
  Error StopOSD() override { return {}; }
};

}  // namespace

std::shared_ptr<Osd> NewOsd() { return std::make_shared<PlaceholderOsd>(); }

}  // namespace hovar::streamd::osd
