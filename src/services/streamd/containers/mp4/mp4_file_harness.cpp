// Test harness: feeds an H.264 elementary stream (and optionally an audio
// stream) through the packer the way the media service does, one access unit
// or one audio frame per call in time order, and writes the result to a file
// for real parsers to judge.
//
//   mp4_file_harness --video in.h264 --fps 15 --width 320 --height 240
//                    [--audio in.aac|in.alaw --codec aac|g711a|g711u --rate 8000 [--raw-aac]]
//                    [--web] --out out.mp4
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "components/media/aac_config.h"
#include "components/media/annexb.h"
#include "services/streamd/containers/mp4/h264_annexb.h"
#include "services/streamd/containers/mp4/mp4_packer.h"

namespace hovar::streamd::mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

class FileWriter : public Writer {
 public:
  explicit FileWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
  ~FileWriter() override {
    if (f_) std::fclose(f_);
  }
  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (!f_) return Error::New("cannot open the output file");
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
      return Error::New("short write");
    return bytes.size();
  }

 private:
  std::FILE* f_;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool IsSlice(uint8_t type) { return type == kNalSlice || type == kNalIdr; }

// Access units of an Annex B stream (ISO/IEC 14496-10 7.4.1.2.3): a new one
// starts at a delimiter, SEI or parameter set after a slice, or at a slice
// whose first_mb_in_slice is 0 (its first coded bit is 1).
std::vector<std::span<const uint8_t>> AccessUnits(std::span<const uint8_t> es) {
  std::vector<std::span<const uint8_t>> units;
  size_t unitStart = 0;
  bool sliceSeen = false;
  size_t pos = 0;
  while (auto nal = media::NextNal(es, pos)) {
    if (nal->end > nal->begin) {
      const uint8_t type = NalType(es[nal->begin]);
      const bool firstSlice =
          IsSlice(type) && nal->end - nal->begin > 1 && (es[nal->begin + 1] & 0x80);
      const bool opensUnit =
          type == kNalAud || type == kNalSei || type == kNalSps || type == kNalPps || firstSlice;
      if (sliceSeen && opensUnit) {
        units.push_back(es.subspan(unitStart, nal->leadEnd - unitStart));
        unitStart = nal->leadEnd;
        sliceSeen = false;
      }
      sliceSeen = sliceSeen || IsSlice(type);
    }
    pos = nal->end;
  }
  if (unitStart < es.size()) units.push_back(es.subspan(unitStart));
  return units;
}

struct AudioFrame {
  std::span<const uint8_t> bytes;
  uint32_t ticks;
};

std::vector<AudioFrame> AudioFrames(std::span<const uint8_t> data, AudioCodec codec, uint32_t rate,
                                    bool rawAac) {
  std::vector<AudioFrame> frames;
  if (codec == AudioCodec::kAac) {
    while (auto adts = media::ParseAdtsHeader(data)) {
      auto frame = data.first(adts->frameLength);
      frames.push_back({rawAac ? frame.subspan(adts->headerSize) : frame, 1024});
      data = data.subspan(adts->frameLength);
    }
    return frames;
  }
  // G.711 as the chip delivers it: 48 ms frames.
  const size_t chunk = rate * 48 / 1000;
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    frames.push_back({data.subspan(at, n), static_cast<uint32_t>(n)});
  }
  return frames;
}

int Run(std::map<std::string, std::string> args, bool rawAac, bool web) {
  for (const char* need : {"video", "fps", "width", "height", "out"}) {
    if (!args.count(need)) {
      std::cerr << "missing --" << need << "\n";
      return 2;
    }
  }
  FullStreamObj stream;
  stream.StreamAttr.Enabled = true;
  stream.StreamAttr.Audio = args.count("audio") > 0;
  stream.StreamAttr.Fps = std::stoi(args["fps"]);
  stream.StreamAttr.Width = std::stoi(args["width"]);
  stream.StreamAttr.Height = std::stoi(args["height"]);
  AudioAttr audio;
  audio.Enabled = args.count("audio") > 0;
  audio.Codec = args["codec"];
  audio.ClockRate = args.count("rate") ? std::stoi(args["rate"]) : 0;
  audio.Channels = 1;

  Packer packer(std::make_shared<FileWriter>(args["out"]), stream, audio, {}, nullptr,
                web ? Tracks::kPicturesOnly : Tracks::kAsConfigured);

  const Bytes es = ReadFile(args["video"]);
  const Bytes audioData = args.count("audio") ? ReadFile(args["audio"]) : Bytes{};
  const auto units = AccessUnits(es);
  const auto frames =
      AudioFrames(audioData, audio.Codec.Kind(), static_cast<uint32_t>(audio.ClockRate), rawAac);
  if (units.empty()) {
    std::cerr << "no access units in " << args["video"] << "\n";
    return 1;
  }

  // Time order: video unit v at v / fps, then the audio frames that start
  // before the next unit (compared in ticks of the audio clock times fps).
  const uint64_t fps = static_cast<uint64_t>(stream.StreamAttr.Fps);
  const uint64_t rate = audio.ClockRate > 0 ? static_cast<uint64_t>(audio.ClockRate) : 1;
  size_t a = 0;
  uint64_t audioTicks = 0;
  for (size_t v = 0; v < units.size(); ++v) {
    packer.VideoInput(units[v], 0);
    while (a < frames.size() && audioTicks * fps < (v + 1) * rate) {
      packer.AudioInput(frames[a].bytes, 0);
      audioTicks += frames[a++].ticks;
    }
  }
  // A delimiter flushes the last slice, which otherwise waits for a next frame.
  const uint8_t aud[] = {0, 0, 0, 1, kNalAud, 0xF0};
  packer.VideoInput(aud, 0);
  std::cout << units.size() << " access units, " << a << " audio frames\n";
  return packer.Closed() ? 1 : 0;
}

}  // namespace
}  // namespace hovar::streamd::mp4

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool rawAac = false;
  bool web = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--raw-aac") {
      rawAac = true;
    } else if (key == "--web") {
      web = true;
    } else if (key.rfind("--", 0) == 0 && i + 1 < argc) {
      args[key.substr(2)] = argv[++i];
    } else {
      std::cerr << "usage: see the header of mp4_file_harness.cpp\n";
      return 2;
    }
  }
  return hovar::streamd::mp4::Run(std::move(args), rawAac, web);
}
