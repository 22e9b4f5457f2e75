// The RTP mixer: the RTP packers of the streams that RTSP clients play, at
// most one per video stream type (main, sub, mob) and one audio packer that
// every audio track shares.
//
// A PLAY arrives as kStreamdRtp (key, stream type, destination set).
// The first call for a type creates the packer for the stream's codec and
// answers its first sequence number and timestamp; later calls reuse the
// running packer and answer where it stands now. Every call for a video type
// asks the pipeline to run the stream's encoder (EncoderControl). A packer
// that finds no destination left closes; the mixer then drops it and sends
// one StreamStop for each StreamStart it sent for it, so the encoder stops
// once nobody watches. Changes of "videod" and "audiod" reach the running
// packers; a codec change takes effect with the next new packer.
//
// Threads: one removal thread, ended by Close.
//
// Thread-safety: safe for concurrent use. AddSubscribers runs on bus callers'
// threads, VideoInput on the RTP queue reader, AudioInput on the audio
// thread, the change handlers on configuration threads. Packets are written
// on the thread that feeds the packer.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"
#include "services/streamd/internal/mixers.h"

namespace hovar::rtp {

// Registers the mixer's change handler for "videod" and "audiod" with env.cfg
// and starts the removal thread. audio and video are the records in force
// until the first change.
std::shared_ptr<streamd::RtpMixer> NewMixer(const streamd::MixerEnv& env, const AudioAttr& audio,
                                            const VideoAttr& video);

}  // namespace hovar::rtp
