// The overlay regions' side of the simulated chip that the rest of it calls: blending into a
// scaler channel's pictures, the state file's "rgn" entry, and the reset. Internal to sim/mi.
//
// The regions have a lock of their own, a leaf: these functions may be called with Sim::mu held
// and take no other lock.
#ifndef HOVAR_SIM_MI_RGN_SIM_H
#define HOVAR_SIM_MI_RGN_SIM_H

#include <nlohmann/json.hpp>

#include "mi_sim_scene.h"

namespace hovar::mi_sim::internal {

// Draws the shown regions attached to scaler channel `divp_chn` into `out`, a picture of that
// channel whose output is `src_width` x `src_height` (region positions are in those pixels;
// a picture of another size gets them scaled).
void BlendRegions(int divp_chn, int src_width, int src_height, const Planes& out);

nlohmann::ordered_json RegionsStateJson();

// Forgets every region and the module's initialisation.
void ResetRegions();

}  // namespace hovar::mi_sim::internal

#endif  // HOVAR_SIM_MI_RGN_SIM_H
