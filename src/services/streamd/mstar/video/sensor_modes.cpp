/*
 * Answers two questions about a sensor model from constant tables: which capture modes it has and
 * which one runs, and which encoder sizes its three streams may offer. Both lookups compare the
 * name exactly and hand out copies, so a caller may change the result without touching the tables.
 * The two chains of comparisons are separate. A new model has to be added to both, or it gets a
 * mode without sizes or sizes without a mode.
 */
#include "services/streamd/mstar/video/sensor_modes.h"

#include <string>

namespace hovar::streamd::video {
namespace {

using Res = StSensorResolution;
using Venc = StVencResolution;

// Fields: crop x, crop y, crop width, crop height, output width, output height,
// minimum and maximum frame rate.
const std::vector<Res> kImx307Modes = {
    {0, 0, 1920, 1080, 1948, 1097, 3, 30},
};
// The selected mode is an index into this order, so an entry inserted before the end would shift
// it. Index 7 has the size of index 0 but allows 30 instead of 20.
const std::vector<Res> kImx415Modes = {
    {0, 0, 3840, 2160, 3860, 2250, 3, 20}, {0, 0, 3072, 2048, 3096, 2190, 3, 30},
    {0, 0, 3072, 1728, 3096, 1758, 3, 30}, {0, 0, 2592, 1944, 2616, 1974, 3, 30},
    {0, 0, 2944, 1656, 2976, 1686, 3, 30}, {0, 0, 2560, 1440, 2592, 1470, 3, 30},
    {0, 0, 1920, 1080, 1920, 1080, 3, 60}, {0, 0, 3840, 2160, 3860, 2250, 3, 30},
};
// Index 3, the selected entry, is the first in this order that reaches 30; the three before it
// stop at 20 or 25.
const std::vector<Res> kSc5235Modes = {
    {0, 0, 2560, 1920, 2560, 2250, 3, 20}, {0, 0, 2592, 1944, 2592, 1944, 3, 20},
    {0, 0, 2592, 1520, 2592, 1520, 3, 25}, {0, 0, 2560, 1440, 2560, 1440, 3, 30},
    {0, 0, 2304, 1296, 2304, 1296, 3, 30}, {0, 0, 2048, 1536, 2048, 1536, 3, 30},
};

// Fields: name, height, width, minimum and maximum frame rate. Three names
// exist twice with different values; the suffix says which.
const Venc kQvga{"ResQVGA", 240, 320, 1, 30};
// The factory size of the sub stream: a 16:9 picture of VGA width.
const Venc k360p{"Res360P", 360, 640, 1, 30};
const Venc kVga{"ResVGA", 480, 640, 1, 30};
const Venc k720p{"Res720P", 720, 1280, 1, 30};
const Venc k960p{"Res960P", 960, 1280, 1, 30};
const Venc k1080p{"Res1080P", 1080, 1920, 1, 30};
const Venc kTamu3m{"ResTAMU3M", 1296, 2304, 1, 30};
const Venc k3mA{"Res3M", 1536, 2048, 1, 30};
// The two Res3M entries differ in size, 2048x1536 and 2880x1620, while the Res4M and Res5M pairs
// differ only in the maximum rate.
const Venc k3mB{"Res3M", 1620, 2880, 1, 30};
const Venc k4mA{"Res4M", 1520, 2592, 1, 30};
const Venc k4mB{"Res4M", 1520, 2592, 1, 25};
const Venc k5mA{"Res5M", 1944, 2592, 1, 30};
const Venc k5mB{"Res5M", 1944, 2592, 1, 20};
const Venc kTamu5m{"ResTamu5M", 1728, 3072, 1, 30};
const Venc k4k{"Res4K", 2160, 3840, 1, 15};

struct Lists {
  std::vector<Venc> main, sub, mob;
};

}  // namespace

// Success does not promise a usable mode: OS05A20 and SC500AI return an empty table with index 0,
// so check the table before indexing it.
Result<SensorModes> SensorModesFor(std::string_view model) {
  if (model == "IMX307") return SensorModes{kImx307Modes, 0};
  if (model == "IMX415") return SensorModes{kImx415Modes, 7};
  if (model == "SC5235") return SensorModes{kSc5235Modes, 3};
  if (model == "OS05A20" || model == "SC500AI") return SensorModes{{}, 0};
  return ErrNotSupport;
}

std::vector<StStreamResolutions> ResolutionList(std::string_view model) {
  Lists l;
  if (model == "IMX307") {
    l.main = {kQvga, k360p, kVga, k720p, k960p, k1080p};
    // Copies the list twice, so each of the three vectors can be moved from on its own below.
    l.sub = l.mob = l.main;
  } else if (model == "IMX415") {
    l.main = {kQvga, k360p, kVga, k720p, k1080p, kTamu3m, k4mA, k5mA, kTamu5m, k4k};
    l.sub = l.mob = l.main;
  } else if (model == "SC5235") {
    l.main = {kQvga, k360p, kVga, k720p, k1080p, kTamu3m, k4mA, k5mA};
    l.sub = l.mob = l.main;
  } else if (model == "OS05A20") {
    l.main = {k960p, k1080p, kTamu3m, k3mA, k4mB, k5mB};
    l.sub = {k360p, kVga, k720p, k1080p};
    l.mob = {kQvga, k360p, kVga};
  } else if (model == "SC500AI") {
    l.main = {k720p, k960p, k1080p, k3mB};
    l.sub = {kQvga, k360p, kVga, k720p};
    l.mob = {kQvga, k360p, kVga};
  } else {
    return {};
  }
  return {{"main", std::move(l.main)}, {"sub", std::move(l.sub)}, {"mob", std::move(l.mob)}};
}

}  // namespace hovar::streamd::video
