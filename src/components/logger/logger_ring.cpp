/*
 * Keeps the latest 200 log records in a circular array: Write parses JSON into the next slot, and
 * Logs copies the records out under the same mutex. The view level filters on reading, not on
 * writing, so raising it brings back records already stored.
 */
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "components/logger/logger.h"
#include "components/logger/logger_levels.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"

namespace hovar::logger {
namespace {

constexpr size_t kRingSlots = 200;
constexpr uint32_t kInitialViewLevel = static_cast<uint32_t>(Severity::Info);

class Ring final : public Buffer {
 public:
  std::vector<LogData> Logs() override {
    uint32_t view = level_.load(std::memory_order_relaxed);
    std::vector<LogData> out;
    MutexLock lock(mu_);
    // From the next slot to be overwritten, which is the oldest once full.
    for (size_t i = 0; i < kRingSlots; ++i) {
      // After 201 writes next_ is 1, so the walk starts at record 2 and ends at slot 0 with record
      // 201.
      const auto& slot = slots_[(next_ + i) % kRingSlots];
      if (slot && LevelNumber(slot->Level) <= view) out.push_back(*slot);
    }
    return out;
  }

  void SetLevel(uint32_t level) override { level_.store(level, std::memory_order_relaxed); }

  uint32_t ViewLevel() override { return level_.load(std::memory_order_relaxed); }

  Result<size_t> Write(std::string_view bytes) override {
    auto record = FromJsonText<LogData>(bytes);
    // Unparsable input is reported as zero bytes, not as an error, and takes no slot.
    if (!record.ok()) return size_t{0};
    MutexLock lock(mu_);
    slots_[next_] = std::move(*record);
    next_ = (next_ + 1) % kRingSlots;
    return bytes.size();
  }

 private:
  std::atomic<uint32_t> level_{kInitialViewLevel};
  Mutex mu_;
  std::array<std::optional<LogData>, kRingSlots> slots_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::shared_ptr<Buffer> NewBuffer() { return std::make_shared<Ring>(); }

}  // namespace hovar::logger
