// The sensor models the pipeline knows: their sensor-mode tables, the mode
// each runs in, and the encoder resolutions a user may choose per stream.
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <string_view>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/records.h"

namespace hovar::streamd::video {

// The compiled-in sensor, in force until the boot environment names another.
inline constexpr std::string_view kDefaultSensorModel = "IMX307";

struct SensorModes {
  std::vector<StSensorResolution> table;  // empty for models whose table is not kept
  int32_t selected = 0;
};

// The table and selected mode of model (exact, case-sensitive match);
// ErrNotSupport for a model outside the five.
Result<SensorModes> SensorModesFor(std::string_view model);

// The answer of kStreamdGetVencRes: "main", "sub", "mob" with the model's lists,
// built afresh; empty (not even the names) for an unknown model.
std::vector<StStreamResolutions> ResolutionList(std::string_view model);

}  // namespace hovar::streamd::video
