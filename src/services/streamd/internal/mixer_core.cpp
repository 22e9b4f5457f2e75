#include "services/streamd/internal/mixer_core.h"

#include "interfaces/bus_commands.h"

namespace hovar::streamd {
namespace {

class BusEncoderControl final : public EncoderControl {
 public:
  explicit BusEncoderControl(const std::shared_ptr<ZBus>& bus) : bus_(bus) {}

  Error StreamStart(StreamType t) override { return Call(kStreamdStreamStart, t); }
  Error StreamStop(StreamType t) override { return Call(kStreamdStreamStop, t); }

 private:
  Error Call(const BusCommand<NoAnswer, StreamType>& action, StreamType t) {
    std::shared_ptr<ZBus> bus = bus_.lock();
    if (!bus) return ErrCanceled;
    Result<NoAnswer> r = bus->Call(action, t);
    return r.ok() ? Error{} : r.error();
  }

  // Weak: the bus holds the mixers this control serves, so a strong
  // reference would keep both, and the mixers' threads, alive for ever.
  const std::weak_ptr<ZBus> bus_;
};

}  // namespace

std::shared_ptr<EncoderControl> NewBusEncoderControl(std::shared_ptr<ZBus> bus) {
  return std::make_shared<BusEncoderControl>(std::move(bus));
}

}  // namespace hovar::streamd
