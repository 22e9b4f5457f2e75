// The simulated ISP's hooks into the shared parts of the stand-in: the render path asks whether
// pictures come out grey, the state file shows the ISP's records, a test reset forgets them.
#ifndef HOVAR_SIM_MI_ISP_SIM_H
#define HOVAR_SIM_MI_ISP_SIM_H

#include <string>
#include <string_view>

namespace hovar::mi_sim::internal {

// True while MI_ISP_IQ_SetColorToGray has it on: every picture gets chroma 128.
bool IspColorToGray();
// The value of state.json's "isp" entry, as dump(1) writes it one level down.
std::string IspStateText();
// Puts text, already laid out for its depth, in place of the null that dump(1) wrote for the
// top-level key of dumped: a part of the state that seldom changes keeps its text.
void SpliceDumped(std::string& dumped, std::string_view key, const std::string& text);
// Back to the tuning defaults with no file loaded.
void IspReset();

}  // namespace hovar::mi_sim::internal

#endif  // HOVAR_SIM_MI_ISP_SIM_H
