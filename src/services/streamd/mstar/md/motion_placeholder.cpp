// Motion detection is not built yet: it never starts, so its bus commands
// stay absent and subscribers are told "not found", as with detection off.
#include "services/streamd/mstar/md/motion.h"

namespace hovar::streamd::md {
namespace {

class PlaceholderDetector final : public MotionDetector {
 public:
  Error MdStart(std::shared_ptr<Logger>, const VideoAttr&, std::shared_ptr<ZBus>,
                std::shared_ptr<SysUtils>) override {
    return {};
  }
  Error MdUpdate(const VideoAttr&) override { return {}; }
  Error MdStop() override { return {}; }
};

}  // namespace

std::shared_ptr<MotionDetector> NewMotionDetector() {
  return std::make_shared<PlaceholderDetector>();
}

}  // namespace hovar::streamd::md
