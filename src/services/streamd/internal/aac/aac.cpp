// The AAC pack on vo-aacenc: one 1024-sample PCM frame in, one ADTS frame
// out of the encoder, its access unit handed on.
#include "services/streamd/internal/aac/aac.h"

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <vector>

#include "services/streamd/internal/aac/aac_adts.h"

namespace hovar::streamd::aac {
namespace {

// One ADTS frame holds at most 6144 bits per channel (ISO/IEC 14496-3) plus
// its header; two channels at most.
constexpr size_t kMaxOutputBytes = 2 * 6144 / 8 + kAdtsHeaderSize;

// ADTS header fields (ISO/IEC 13818-7 / 14496-3).
constexpr int kReservedProfile = 3;
constexpr int kFirstRatelessIndex = 13;  // 13 to 15 name no rate

Error VoError(const char* call, VO_U32 rc) {
  return Error::New(Sprintf("vo-aacenc %s: 0x%x", call, rc));
}

class VoPack final : public Pack {
 public:
  Error Open(const AudioAttr& attr) {
    if (voGetAACEncAPI(&api_) != VO_ERR_NONE) return Error::New("vo-aacenc: no API");
    // Init refuses a null user data: the library wants its own memory operator.
    mem_.Alloc = cmnMemAlloc;
    mem_.Free = cmnMemFree;
    mem_.Set = cmnMemSet;
    mem_.Copy = cmnMemCopy;
    mem_.Check = cmnMemCheck;
    VO_CODEC_INIT_USERDATA user{};
    user.memflag = VO_IMF_USERMEMOPERATOR;
    user.memData = &mem_;
    if (VO_U32 rc = api_.Init(&handle_, VO_AUDIO_CodingAAC, &user); rc != VO_ERR_NONE) {
      handle_ = nullptr;
      return VoError("Init", rc);
    }
    AACENC_PARAM params{};
    params.sampleRate = attr.ClockRate;
    params.bitRate = attr.Bitrate * 1000;
    params.nChannels = static_cast<short>(attr.Channels);
    params.adtsUsed = 1;
    if (VO_U32 rc = api_.SetParam(handle_, VO_PID_AAC_ENCPARAM, &params); rc != VO_ERR_NONE) {
      return VoError("SetParam", rc);
    }
    return {};
  }

  ~VoPack() override { (void)Close(); }

  Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> pcm) override {
    if (pcm.data() == nullptr) return Error::New("in is nil");
    if (handle_ == nullptr) return Error::New("encoder closed");
    buf_.clear();
    VO_CODECBUFFER in{};
    in.Buffer = const_cast<VO_PBYTE>(pcm.data());
    in.Length = static_cast<VO_U32>(pcm.size());
    if (VO_U32 rc = api_.SetInputData(handle_, &in); rc != VO_ERR_NONE) {
      return VoError("SetInputData", rc);
    }
    // The encoder gives what the input makes, one call at a time, and says
    // so by an error once it needs more input.
    uint8_t chunk[kMaxOutputBytes];
    while (true) {
      VO_CODECBUFFER out{};
      out.Buffer = chunk;
      out.Length = sizeof chunk;
      VO_AUDIO_OUTPUTINFO info{};
      if (api_.GetOutputData(handle_, &out, &info) != VO_ERR_NONE) break;
      buf_.insert(buf_.end(), chunk, chunk + out.Length);
    }
    Result<std::span<const uint8_t>> au = AccessUnit(buf_, !headerChecked_);
    if (au) headerChecked_ = true;
    return au;
  }

  Error Close() override {
    Error err;
    if (handle_ != nullptr) {
      if (VO_U32 rc = api_.Uninit(handle_); rc != VO_ERR_NONE) err = VoError("Uninit", rc);
      handle_ = nullptr;
    }
    std::vector<uint8_t>().swap(buf_);
    return err;
  }

 private:
  VO_AUDIO_CODECAPI api_{};
  VO_MEM_OPERATOR mem_{};
  VO_HANDLE handle_ = nullptr;
  std::vector<uint8_t> buf_;  // the encoder's output of the last Encode
  bool headerChecked_ = false;
};

}  // namespace

Result<std::span<const uint8_t>> AccessUnit(std::span<const uint8_t> frame, bool checkHeader) {
  if (frame.size() <= kAdtsHeaderSize) return Error::New("internal encode error");
  if (checkHeader) {
    const int profile = frame[2] >> 6;
    const int rateIndex = (frame[2] >> 2) & 0x0F;
    if (profile == kReservedProfile || rateIndex >= kFirstRatelessIndex) {
      return Error::New("bad ADTS header");
    }
  }
  const size_t length = (static_cast<size_t>(frame[3] & 0x03) << 11) |
                        (static_cast<size_t>(frame[4]) << 3) | (frame[5] >> 5);
  if (length != frame.size()) return Error::New("internal encode error");
  return frame.subspan(kAdtsHeaderSize);
}

Result<std::unique_ptr<Pack>> New(const AudioAttr& attr) {
  auto pack = std::make_unique<VoPack>();
  if (Error e = pack->Open(attr)) return e;
  return std::unique_ptr<Pack>(std::move(pack));
}

}  // namespace hovar::streamd::aac
