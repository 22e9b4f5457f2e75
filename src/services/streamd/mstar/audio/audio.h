// The audio input: set-up, the audio thread that hands every captured frame
// to one sink, live volume changes and tear-down.
//
// Thread-safety: InitAudio, StartStream, Update and DeinitAudio are called by
// the streamer (the last three with the pipeline lock held or during Stop);
// ProcessFrames is the audio thread's body; SetCallback may be called at any
// time and implementations guard the sink.
#pragma once

#include <memory>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "services/streamd/streamer.h"

namespace hovar::streamd::audio {

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual Error InitAudio(std::shared_ptr<Logger> log, const AudioAttr& attr) = 0;
  // Runs until ctx ends.
  virtual void ProcessFrames(const AudioAttr& attr, const Context& ctx) = 0;
  virtual Error StartStream() = 0;
  virtual Error Update(const AudioAttr& attr) = 0;
  virtual Error DeinitAudio() = 0;
  virtual void SetCallback(AudioCallback sink) = 0;
};

// The implementation of this build.
std::shared_ptr<AudioInput> NewAudioInput();

}  // namespace hovar::streamd::audio
