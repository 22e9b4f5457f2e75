#include "services/streamd/containers/mp4/mp4_init.h"

#include <limits>

#include "components/media/aac_config.h"
#include "services/streamd/containers/mp4/mp4_box.h"

namespace hovar::streamd::mp4 {
namespace {

constexpr uint32_t kFixed16_16One = 0x00010000;
constexpr uint32_t kDpi72 = 72 << 16;               // 16.16 fixed point
constexpr uint16_t kLanguageUndetermined = 0x55C4;  // "und", ISO 639-2/T packed in 5-bit letters
constexpr uint16_t kDataReferenceIndex = 1;
constexpr uint32_t kTkhdEnabledInMovie = 0x000003;
constexpr uint32_t kUrlSelfContained = 0x000001;
constexpr uint16_t kAudioVolume = 0x00FF;
constexpr size_t kAvcProfileBytes = 4;  // NAL header, profile_idc, constraint flags, level_idc
constexpr size_t kMaxParameterSetSize = std::numeric_limits<uint16_t>::max();

// ISO/IEC 14496-1 descriptor tags and values of the esds box.
constexpr uint8_t kEsDescrTag = 0x03;
constexpr uint8_t kDecoderConfigDescrTag = 0x04;
constexpr uint8_t kDecSpecificInfoTag = 0x05;
constexpr uint8_t kSlConfigDescrTag = 0x06;
constexpr uint8_t kObjectTypeAudio14496_3 = 0x40;
constexpr uint8_t kStreamTypeAudio = 0x15;  // audio stream (5) << 2, upstream 0, reserved 1
constexpr uint8_t kSlPredefinedMp4 = 0x02;
constexpr uint16_t kEsId = 2;
constexpr uint32_t kDecoderConfigFixedSize = 13;  // objectType .. avgBitrate
constexpr uint32_t kEsDescrFixedSize = 3;         // ES_ID and flags

struct Track {
  uint32_t id;
  bool video;
};

// Descriptor tag and a length in the four-byte form (0x80 continuation bytes).
void WriteDescriptorHeader(ByteWriter& w, uint8_t tag, uint32_t length) {
  w.U8(tag);
  w.U8(0x80 | ((length >> 21) & 0x7F));
  w.U8(0x80 | ((length >> 14) & 0x7F));
  w.U8(0x80 | ((length >> 7) & 0x7F));
  w.U8(length & 0x7F);
}
constexpr uint32_t kDescriptorHeaderSize = 5;

void WriteMvhd(ByteWriter& w, uint32_t tracks) {
  Box box(w, "mvhd", 0, 0);
  w.U32(0);  // creation_time
  w.U32(0);  // modification_time
  w.U32(kVideoTimescale);
  w.U32(0);               // duration: unknown, samples come in fragments
  w.U32(kFixed16_16One);  // rate
  w.U16(0x0100);          // volume 1.0
  w.Zeros(10);
  WriteUnityMatrix(w);
  w.Zeros(24);        // pre_defined
  w.U32(tracks + 1);  // next_track_ID
}

void WriteTkhd(ByteWriter& w, const Track& t, const InitSegment& init) {
  Box box(w, "tkhd", 0, kTkhdEnabledInMovie);
  w.U32(0);  // creation_time
  w.U32(0);  // modification_time
  w.U32(t.id);
  w.U32(0);  // reserved
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);                           // layer
  w.U16(t.video ? 0 : 1);             // alternate_group
  w.U16(t.video ? 0 : kAudioVolume);  // volume
  w.U16(0);
  WriteUnityMatrix(w);
  w.U32(t.video ? init.width << 16 : 0);
  w.U32(t.video ? init.height << 16 : 0);
}

void WriteMdhd(ByteWriter& w, uint32_t timescale) {
  Box box(w, "mdhd", 0, 0);
  w.U32(0);  // creation_time
  w.U32(0);  // modification_time
  w.U32(timescale);
  w.U32(0);  // duration
  w.U16(kLanguageUndetermined);
  w.U16(0);
}

void WriteHdlr(ByteWriter& w, bool video) {
  Box box(w, "hdlr", 0, 0);
  w.U32(0);  // pre_defined
  w.Tag(video ? "vide" : "soun");
  w.Zeros(12);
  const std::string_view name = video ? "VideoHandler" : "SoundHandler";
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  w.U8(0);  // the name is NUL-terminated
}

void WriteDinf(ByteWriter& w) {
  Box dinf(w, "dinf");
  Box dref(w, "dref", 0, 0);
  w.U32(1);  // entry_count
  Box url(w, "url ", 0, kUrlSelfContained);
}

void WriteAvcc(ByteWriter& w, const InitSegment& init) {
  Box box(w, "avcC");
  w.U8(1);            // configurationVersion
  w.U8(init.sps[1]);  // AVCProfileIndication
  w.U8(init.sps[2]);  // profile_compatibility
  w.U8(init.sps[3]);  // AVCLevelIndication
  w.U8(0xFF);         // reserved bits, lengthSizeMinusOne 3: four-byte NAL lengths
  w.U8(0xE1);         // reserved bits, one sequence parameter set
  w.U16(static_cast<uint16_t>(init.sps.size()));
  w.Bytes(init.sps);
  w.U8(1);  // one picture parameter set
  w.U16(static_cast<uint16_t>(init.pps.size()));
  w.Bytes(init.pps);
}

void WriteAvc1(ByteWriter& w, const InitSegment& init) {
  Box box(w, "avc1");
  w.Zeros(6);
  w.U16(kDataReferenceIndex);
  w.U16(0);
  w.U16(0);
  w.Zeros(12);
  w.U16(static_cast<uint16_t>(init.width));
  w.U16(static_cast<uint16_t>(init.height));
  w.U32(kDpi72);
  w.U32(kDpi72);
  w.U32(0);
  w.U16(1);       // frame_count
  w.Zeros(32);    // compressorname
  w.U16(0x0018);  // depth: colour, no alpha
  w.U16(0xFFFF);  // pre_defined -1
  WriteAvcc(w, init);
}

void WriteAudioEntryFields(ByteWriter& w, uint16_t channels, uint32_t clockRate) {
  w.Zeros(6);
  w.U16(kDataReferenceIndex);
  w.Zeros(8);
  w.U16(channels);
  w.U16(16);  // samplesize
  w.U16(0);
  w.U16(0);
  w.U32(clockRate << 16);  // 16.16
}

void WriteEsds(ByteWriter& w, const InitSegment& init) {
  const std::vector<uint8_t> asc =
      media::AacAudioSpecificConfig(init.audioClockRate, init.audioChannels);
  const uint32_t bitrate = init.audioClockRate * 16;
  const uint32_t ascSize = static_cast<uint32_t>(asc.size());
  const uint32_t decoderConfigSize = kDecoderConfigFixedSize + kDescriptorHeaderSize + ascSize;
  const uint32_t slConfigSize = 1;
  const uint32_t esSize = kEsDescrFixedSize + kDescriptorHeaderSize + decoderConfigSize +
                          kDescriptorHeaderSize + slConfigSize;

  Box box(w, "esds", 0, 0);
  WriteDescriptorHeader(w, kEsDescrTag, esSize);
  w.U16(kEsId);
  w.U8(0);  // no dependency, URL or OCR stream
  WriteDescriptorHeader(w, kDecoderConfigDescrTag, decoderConfigSize);
  w.U8(kObjectTypeAudio14496_3);
  w.U8(kStreamTypeAudio);
  w.U24(0);        // bufferSizeDB
  w.U32(bitrate);  // maxBitrate
  w.U32(bitrate);  // avgBitrate
  WriteDescriptorHeader(w, kDecSpecificInfoTag, ascSize);
  w.Bytes(asc);
  WriteDescriptorHeader(w, kSlConfigDescrTag, slConfigSize);
  w.U8(kSlPredefinedMp4);
}

void WriteAudioEntry(ByteWriter& w, const InitSegment& init) {
  switch (init.audio) {
    case AudioEntry::kMp4a: {
      Box box(w, "mp4a");
      WriteAudioEntryFields(
          w, static_cast<uint16_t>(media::AacChannelConfiguration(init.audioChannels)),
          init.audioClockRate);
      WriteEsds(w, init);
      return;
    }
    case AudioEntry::kAlaw:
    case AudioEntry::kUlaw:
    case AudioEntry::kG726: {
      const char* type = init.audio == AudioEntry::kAlaw   ? "alaw"
                         : init.audio == AudioEntry::kUlaw ? "ulaw"
                                                           : "g726";
      Box box(w, type);
      WriteAudioEntryFields(w, 1, init.audioClockRate);
      return;
    }
    case AudioEntry::kNone:
      return;
  }
}

void WriteStbl(ByteWriter& w, const Track& t, const InitSegment& init) {
  Box stbl(w, "stbl");
  {
    Box stsd(w, "stsd", 0, 0);
    w.U32(1);  // entry_count
    if (t.video) {
      WriteAvc1(w, init);
    } else {
      WriteAudioEntry(w, init);
    }
  }
  // Empty sample tables: every sample comes in a movie fragment.
  {
    Box stts(w, "stts", 0, 0);
    w.U32(0);
  }
  {
    Box stsc(w, "stsc", 0, 0);
    w.U32(0);
  }
  {
    Box stsz(w, "stsz", 0, 0);
    w.U32(0);  // sample_size
    w.U32(0);  // sample_count
  }
  {
    Box stco(w, "stco", 0, 0);
    w.U32(0);
  }
}

void WriteTrak(ByteWriter& w, const Track& t, const InitSegment& init) {
  Box trak(w, "trak");
  WriteTkhd(w, t, init);
  Box mdia(w, "mdia");
  WriteMdhd(w, t.video ? kVideoTimescale : init.audioClockRate);
  WriteHdlr(w, t.video);
  Box minf(w, "minf");
  if (t.video) {
    Box vmhd(w, "vmhd", 0, 0);
    w.U16(0);    // graphicsmode: copy
    w.Zeros(6);  // opcolor
  } else {
    Box smhd(w, "smhd", 0, 0);
    w.U16(0);  // balance
    w.U16(0);
  }
  WriteDinf(w);
  WriteStbl(w, t, init);
}

void WriteMvex(ByteWriter& w, std::span<const Track> tracks) {
  Box mvex(w, "mvex");
  for (const Track& t : tracks) {
    Box trex(w, "trex", 0, 0);
    w.U32(t.id);
    w.U32(1);  // default_sample_description_index
    w.U32(0);  // default_sample_duration
    w.U32(0);  // default_sample_size
    w.U32(0);  // default_sample_flags
  }
}

}  // namespace

AudioEntry AudioEntryFor(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::kAac:
      return AudioEntry::kMp4a;
    case AudioCodec::kG711a:
      return AudioEntry::kAlaw;
    case AudioCodec::kG711u:
      return AudioEntry::kUlaw;
    case AudioCodec::kG726:
      return AudioEntry::kG726;
    case AudioCodec::kUnknown:
      break;
  }
  return AudioEntry::kNone;
}

bool ValidSps(std::span<const uint8_t> sps) {
  return sps.size() >= kAvcProfileBytes && sps.size() <= kMaxParameterSetSize;
}

bool ValidPps(std::span<const uint8_t> pps) {
  return !pps.empty() && pps.size() <= kMaxParameterSetSize;
}

std::vector<uint8_t> BuildFtyp() {
  ByteWriter w(28);
  {
    Box ftyp(w, "ftyp");
    w.Tag("isom");
    w.U32(0x200);  // minor_version
    w.Tag("iso2");
    w.Tag("avc1");
    w.Tag("mp41");
  }
  return std::move(w).Take();
}

std::vector<uint8_t> BuildMoov(const InitSegment& init) {
  if (!ValidSps(init.sps) || !ValidPps(init.pps)) return {};
  Track tracks[2] = {{kVideoTrackId, true}, {kAudioTrackId, false}};
  const size_t count = init.audio == AudioEntry::kNone ? 1 : 2;

  ByteWriter w(1024 + init.sps.size() + init.pps.size());
  {
    Box moov(w, "moov");
    WriteMvhd(w, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) WriteTrak(w, tracks[i], init);
    WriteMvex(w, std::span(tracks, count));
  }
  if (!w.ok()) return {};
  return std::move(w).Take();
}

}  // namespace hovar::streamd::mp4
