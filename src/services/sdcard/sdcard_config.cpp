/*
 * Reads the recording settings from the config and checks requested changes to them. ReadConfig
 * needs the whole section and stops at the first key that fails, while CheckSection sees only the
 * keys of a change and runs before they are stored. The two overlap on purpose-built limits for
 * the stream choice and file duration, so a new limit may belong in both.
 */
#include "services/sdcard/sdcard_config.h"

#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "services/sdcard/sdcard_cron.h"

namespace hovar::sdcard {
namespace {

// Stream type 8 is fed by no encoder: the MP4 mixer refuses it.
constexpr uint8_t kUnfedStream = 8;

}  // namespace

Result<SdConfig> ReadConfig(Config& cfg, SettingFields& fields) {
  Result<nlohmann::json> section = cfg.GetConfig("sdcard");
  if (!section) return section.error();
  const nlohmann::json& s = *section;
  SdConfig out;
  Result<bool> enabled = fields.GetBool(s, "store_enable");
  if (!enabled) return enabled.error();
  out.storeEnabled = *enabled;
  Result<int32_t> capType = fields.GetInt(s, "capture_type");
  if (!capType) return capType.error();
  out.capType = *capType;
  Result<std::string> jobs = fields.GetString(s, "jobs");
  if (!jobs) return jobs.error();
  out.jobs = *jobs;
  Result<int32_t> stream = fields.GetInt(s, "capture_stream");
  if (!stream) return stream.error();
  if (*stream >= 0 && *stream <= 2) {
    // Relies on the three H.264 companions being consecutive in StreamType, in the order main,
    // sub, mob: choice 1 becomes MainH264 + 1.
    out.capStream = static_cast<StreamType>(static_cast<int>(StreamType::MainH264) + *stream);
  } else if (*stream >= 3 && *stream <= kLastCaptureStream) {
    out.capStream = static_cast<StreamType>(kUnfedStream);
  } else {
    return ErrNotSupport;
  }
  Result<int32_t> fullAct = fields.GetInt(s, "full_action");
  if (!fullAct) return fullAct.error();
  out.fullAct = *fullAct;
  Result<int32_t> pre = fields.GetInt(s, "pre_rec");
  if (!pre) return pre.error();
  out.pre = *pre;
  Result<int32_t> post = fields.GetInt(s, "post_rec");
  if (!post) return post.error();
  out.post = *post;
  Result<int32_t> duration = fields.GetInt(s, "file_duration_min");
  if (!duration) return duration.error();
  if (*duration <= 0) return ErrNotSupport;
  out.fileDuration = std::chrono::minutes(*duration);
  return out;
}

Error CheckSection(const nlohmann::json& requested) {
  if (const auto jobs = requested.find("jobs"); jobs != requested.end()) {
    if (!jobs->is_string()) return Error::Wrap("jobs", ErrIncorrectDataType);
    // The parsed value is dropped; only whether it parses counts. An empty string is refused too,
    // as it has 0 of the 5 fields.
    if (Result<Cron> cron = Cron::Parse(jobs->get<std::string>()); !cron) {
      return Error::Wrap("jobs", cron.error());
    }
  }
  if (Error e = CheckNumberIn(requested, "capture_type", kCaptureOff, kCaptureEvent,
                              NumberKind::kWhole)) {
    return e;
  }
  // The pre_rec limit is 2147483647 / 50 = 42949672 seconds, whose 2147483600 slots still fit an
  // int; one second more would overflow.
  for (auto [key, hi] : {std::pair{"pre_rec", double{kMaxPreRec}},
                         std::pair{"post_rec", double{std::numeric_limits<int32_t>::max()}},
                         std::pair{"capture_stream", double{kLastCaptureStream}}}) {
    if (Error e = CheckNumberIn(requested, key, 0, hi)) return e;
  }
  if (const auto d = requested.find("file_duration_min"); d != requested.end()) {
    if (!d->is_number()) return Error::Wrap("file_duration_min", ErrIncorrectDataType);
    // Compared as a double, so 0.5 is refused here before any conversion to whole minutes.
    if (d->get<double>() < 1) {
      return Error::Wrap(Sprintf("file_duration_min %v", d->get<double>()), ErrNotSupport);
    }
  }
  return Error();
}

}  // namespace hovar::sdcard
