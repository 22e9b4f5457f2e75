// The records the audio input hands to the chip, derived from the "audiod"
// settings.
//
// Thread-safety: plain functions.
#pragma once

#include "interfaces/records.h"
#include "platform/chip/mi_ai.h"

namespace hovar::streamd::audio {

// Rate and samples per frame by ClockRate (48 ms frames; any rate but 16000,
// 32000 and 48000 captures at 8000), 1024 samples for AAC; 16-bit mono.
MI_AUDIO_Attr_t CaptureAttr(const AudioAttr& attr);

// G.726 at 16000 (mode 0) or 32000 (mode 2) or else 8000 (mode 0); µ-law for
// "g711u"; A-law for anything else, "aac" included.
MI_AI_AencConfig_t AencAttr(const AudioAttr& attr);

// The voice-quality chain runs only up to 16000 Hz.
bool VqeApplies(const AudioAttr& attr);

// The fixed voice-quality preset at the capture's rate and frame size.
MI_AI_VqeConfig_t VqePreset(const MI_AUDIO_Attr_t& capture);

// The configured volume times 2.1 in single precision, truncated, at most 21.
MI_S32 SdkVolume(int32_t volume);

}  // namespace hovar::streamd::audio
