#include "services/streamd/internal/mixer_core.h"

namespace hovar::streamd {
namespace {

class BusEncoderControl final : public EncoderControl {
 public:
  explicit BusEncoderControl(std::shared_ptr<ZBus> bus) : bus_(std::move(bus)) {}

  Error StreamStart(StreamType t) override { return Call("StreamStart", t); }
  Error StreamStop(StreamType t) override { return Call("StreamStop", t); }

 private:
  Error Call(const char* command, StreamType t) {
    Result<Value> r = bus_->Call("streamd", "video", command, t);
    return r.ok() ? Error{} : r.error();
  }

  const std::shared_ptr<ZBus> bus_;
};

}  // namespace

std::shared_ptr<EncoderControl> NewBusEncoderControl(std::shared_ptr<ZBus> bus) {
  return std::make_shared<BusEncoderControl>(std::move(bus));
}

}  // namespace hovar::streamd
