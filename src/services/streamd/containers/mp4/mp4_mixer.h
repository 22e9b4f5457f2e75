// The MP4 mixer: the fragmented-MP4 packers of the web live view and the
// recording store, one per subscribed writer, and the notice queues that tell
// subscribers to subscribe afresh after a change of "videod" or "audiod". The
// packers of one stream type share one packing: each picture is parsed, and
// its mdat made, once for all of them.
//
// A consumer subscribes with ("streamd", "mp4", key, stream type, writer) for
// the stream types main, sub, mob (0-2) and their H.264 companions (5-7). The
// mixer creates a packer for the writer and asks the pipeline to run the
// stream's encoder (EncoderControl). A packer whose writer
// fails is removed and owes one "StreamStop". Subscribing a key in use on the
// same stream type replaces the old subscriber: the new packer takes the key
// at once, the old one is closed and removed with its stop. So every writer
// gets exactly one start and one stop, whatever the order of replacements,
// failures and Close.
//
// Changes of "videod" and "audiod" reach the packers whose settings changed
// (frame rate, size, profile, rotation, audio on/off, clock rate or codec);
// every change then signals each registered notice queue once.
//
// Threads: one removal thread, ended by Close. Writes to the writers happen on
// the threads that feed the mixer.
//
// Thread-safety: safe for concurrent use. AddSubscribers, Notice and DelNotice
// run on bus callers' threads, VideoInput on the encoder thread, AudioInput on
// the audio thread, the change handler on configuration threads. No lock of
// the mixer is held while a writer runs or a notice is signalled, so a writer
// or a notice owner may call the mixer again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "interfaces/context.h"
#include "interfaces/interfaces.h"
#include "interfaces/notice_queue.h"
#include "services/streamd/internal/mixers.h"

namespace hovar::streamd::mp4 {

// Registers the mixer's change handler for "videod" and then "audiod" with
// env.cfg and starts the removal thread. audio and video are the records in
// force until the first change.
//
// AddSubscribers takes (text key, StreamType, writer), the writer as a
// std::shared_ptr<Writer> or, for pictures only, std::shared_ptr<WebMp4>; Notice takes (text
// name, std::shared_ptr<NoticeQueue>) and replaces a queue of that name;
// DelNotice takes (text name).
std::shared_ptr<Mp4Mixer> NewMixer(const MixerEnv& env, const AudioAttr& audio,
                                   const VideoAttr& video);

}  // namespace hovar::streamd::mp4
