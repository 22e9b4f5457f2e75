// The hardware encoders of one pipeline run and the consumer counts that
// decide when each one receives pictures.
//
// Counts belong to the encoder channel and live as long as this object, not
// as long as a run: a request that arrives while the pipeline is down is
// counted and applied once the encoders exist again (Restore), and a restart
// keeps every count exactly. Each channel's count change and the SDK calls it
// leads to happen under that channel's own lock, so reception always matches
// the count.
//
// Thread-safety: CreatePipeline, Restore, Start, SetRoiIfReceiving,
// UnbindAndStop, DestroyAll and Clear are called with the pipeline lock held;
// Stop and the list readers (Size, At) may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/stream_type.h"
#include "interfaces/thread_annotations.h"

namespace hovar::streamd::video {

// Encoder channels: main, sub, mob and their H.264 companions.
inline constexpr size_t kEncoderChannels = 6;

struct EncoderEntry {
  StreamType type = StreamType::Main;
  int32_t chn = 0;
};

class EncoderSet {
 public:
  EncoderSet(std::shared_ptr<Logger> log, std::shared_ptr<BoardInfo> board);

  // Creates the encoder of type t for settings s and binds its scaler to it
  // (source rate streamRate, destination rate the stream's). On success the
  // encoder joins the list; a created but unbound channel is still destroyed
  // at tear-down.
  Error CreatePipeline(uint32_t streamRate, StreamObj s, StreamType t);

  // Starts reception of every listed encoder whose count is above 0, one
  // start with an IDR frame and the regions of interest each. Goes on past a
  // failing encoder and returns the first error.
  Error Restore(const VideoAttr& inForce);

  // One consumer more for t's encoder; the first starts its reception with an
  // IDR frame and the regions of interest of inForce, a later one asks for an
  // IDR frame.
  Error Start(StreamType t, const VideoAttr& inForce);
  // One consumer less; the last stops reception. Never below zero.
  Error Stop(StreamType t);

  // Applies the regions of interest to t's encoder when it is listed and has
  // consumers.
  Error SetRoiIfReceiving(StreamType t, const StreamObj& s);

  // Unbinds every encoder from its scaler and stops its reception; ends at
  // the first failure.
  Error UnbindAndStop();
  // Destroys every created encoder; failures are logged and the channel is
  // kept for the next tear-down.
  void DestroyAll();
  // Empties the list (the channels' counts stay).
  void Clear();

  size_t Size() const;
  std::optional<EncoderEntry> At(size_t i) const;

 private:
  struct Channel {
    Mutex mu;
    int count GUARDED_BY(mu) = 0;
    bool receiving GUARDED_BY(mu) = false;
  };
  struct Built {
    EncoderEntry entry;
    int32_t divpChn = 0;
    uint32_t srcRate = 0;
    uint32_t dstRate = 0;
    bool bound = false;
  };

  bool Listed(int32_t chn) const;
  Channel* ChannelOf(int32_t chn);
  Error StartReception(StreamType t, int32_t chn, Channel& ch, const VideoAttr& inForce)
      REQUIRES(ch.mu);
  Error SetRoi(int32_t chn, const StreamObj& s, Channel& ch) REQUIRES(ch.mu);
  // Clears the region slots and fills them from s, with the background rate;
  // reception is left as it is.
  Error WriteRoi(int32_t chn, const StreamObj& s);

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<BoardInfo> board_;

  std::array<Channel, kEncoderChannels> channels_;

  std::vector<Built> built_;  // guarded by the pipeline lock

  mutable Mutex listMu_;
  std::vector<EncoderEntry> list_ GUARDED_BY(listMu_);
};

}  // namespace hovar::streamd::video
