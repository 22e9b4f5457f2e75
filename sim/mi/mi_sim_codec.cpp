/*
 * Produces the coded frames of the simulated encoder channels, either by compressing pictures or
 * by replaying a recorded clip. A factory picks the encoder for the channel's codec, whose
 * attributes are first reduced to one common set of rate-control values. Each Encode call empties
 * the frame and fills it again; H.264 and H.265 data go through one routine that normalises start
 * codes, drops unwanted NAL units and records the rest. In the constant-rate video modes filler is
 * added last, once the picture's size is known. Encoders keep state from picture to picture, so
 * calls must follow the order of the pictures.
 */
#include "mi_sim_codec.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <x264.h>
#include <x265.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace hovar::mi_sim::internal {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr size_t kMaxFixtureBytes = 64u << 20;  // replay fixtures are short clips

enum class Family { kH264, kH265 };

// H.264 keeps the type in the low five bits of the first header byte, H.265 in the six bits above
// the lowest one: 0x65 is H.264 type 5, and 0x26 is H.265 type 19.
int NalType(Family family, uint8_t header) {
  return family == Family::kH264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
}

// Parameter sets, slices and filler data only: SEI (encoder version strings) and access-unit
// delimiters are not part of what the chip sends.
bool KeepNal(Family family, int type) {
  // H.264 types 6 and 9 are SEI and the access-unit delimiter; in H.265 the delimiter is 35, and
  // 39 and 40 are the prefix and suffix SEI.
  if (family == Family::kH264) return type != 6 && type != 9;
  return type != 35 && type != 39 && type != 40;
}

// Filler data: what a constant-rate encoder adds after a picture that came out small.
int FillerType(Family family) { return family == Family::kH264 ? 12 : 38; }

// Tells units that carry picture data from parameter sets and the like. SplitVideo relies on this
// to find where a picture ends.
bool IsVcl(Family family, int type) {
  return family == Family::kH264 ? (type >= 1 && type <= 5) : (type <= 31);
}

bool IsIdr(Family family, int type) {
  // H.265 has two IDR types, with and without leading pictures. Other random-access types such as
  // CRA do not count as key here.
  return family == Family::kH264 ? type == 5 : (type == 19 || type == 20);
}

// Appends one NAL unit (with or without its start code) behind a 4-byte start code.
void AppendNal(Family family, const uint8_t* nal, size_t size, EncodedFrame* out) {
  // Looks for 00 00 01 or 00 00 00 01 at the front and steps over it. For 00 00 00 01 65 three
  // zeros are counted, the pointer moves on by 4 and one byte remains. Data without a start code
  // is taken as it is.
  size_t skip = 0;
  while (skip < size && skip < 3 && nal[skip] == 0) ++skip;
  if (skip >= 2 && skip < size && nal[skip] == 1) {
    nal += skip + 1;
    size -= skip + 1;
  }
  // A bare start code has no header byte to read a type from.
  if (size == 0) return;
  const int type = NalType(family, nal[0]);
  if (!KeepNal(family, type)) return;
  EncodedFrame::Unit unit;
  // The offset is taken before the bytes are added, so it points at the start code, which the
  // length includes.
  unit.offset = static_cast<uint32_t>(out->data.size());
  unit.length = static_cast<uint32_t>(size + sizeof(kStartCode));
  unit.type = type;
  out->data.insert(out->data.end(), kStartCode, kStartCode + sizeof(kStartCode));
  out->data.insert(out->data.end(), nal, nal + size);
  out->units.push_back(unit);
  // One IDR unit makes the whole frame a key frame; later units do not clear the flag.
  if (IsIdr(family, type)) out->key = true;
}

// Encoders append to the frame, so each Encode has to begin with this or the previous picture's
// units would remain.
void ResetFrame(EncodedFrame* out) {
  out->data.clear();
  out->units.clear();
  out->key = false;
  out->picture_id = 0;
}

// The rate-control values of a channel, whatever its codec.
struct RateControl {
  int mode = 0;
  uint32_t gop = 1;
  uint32_t fps_num = 30;
  uint32_t fps_den = 1;
  uint32_t bitrate_bps = 0;  // CBR bit rate or VBR maximum
  uint32_t min_qp = 0;
  // 51 is the highest quantiser of 8-bit H.264 and H.265, so modes that give no limits are not
  // restricted.
  uint32_t max_qp = 51;
  uint32_t i_qp = 0;
  uint32_t p_qp = 0;
  uint32_t quality = 0;  // MJPEG fixed quality
};

// Flattens the attributes of each mode into one structure; values a mode does not have keep their
// defaults. The H.265 modes are read through the H.264 members, so the two must have the same
// layout.
RateControl ReadRateControl(const MI_VENC_RcAttr_t& rc) {
  RateControl r;
  r.mode = rc.eRcMode;
  switch (rc.eRcMode) {
    case E_MI_VENC_RC_MODE_H264CBR:
    case E_MI_VENC_RC_MODE_H265CBR:
      r.gop = rc.stAttrH264Cbr.u32Gop;
      r.fps_num = rc.stAttrH264Cbr.u32SrcFrmRateNum;
      r.fps_den = rc.stAttrH264Cbr.u32SrcFrmRateDen;
      r.bitrate_bps = rc.stAttrH264Cbr.u32BitRate;
      break;
    case E_MI_VENC_RC_MODE_H264VBR:
    case E_MI_VENC_RC_MODE_H265VBR:
      r.gop = rc.stAttrH264Vbr.u32Gop;
      r.fps_num = rc.stAttrH264Vbr.u32SrcFrmRateNum;
      r.fps_den = rc.stAttrH264Vbr.u32SrcFrmRateDen;
      r.bitrate_bps = rc.stAttrH264Vbr.u32MaxBitRate;
      r.min_qp = rc.stAttrH264Vbr.u32MinQp;
      r.max_qp = rc.stAttrH264Vbr.u32MaxQp;
      break;
    case E_MI_VENC_RC_MODE_H264FIXQP:
    case E_MI_VENC_RC_MODE_H265FIXQP:
      r.gop = rc.stAttrH264FixQp.u32Gop;
      r.fps_num = rc.stAttrH264FixQp.u32SrcFrmRateNum;
      r.fps_den = rc.stAttrH264FixQp.u32SrcFrmRateDen;
      r.i_qp = rc.stAttrH264FixQp.u32IQp;
      r.p_qp = rc.stAttrH264FixQp.u32PQp;
      break;
    case E_MI_VENC_RC_MODE_MJPEGCBR:
      r.fps_num = rc.stAttrMjpegCbr.u32SrcFrmRateNum;
      r.fps_den = rc.stAttrMjpegCbr.u32SrcFrmRateDen;
      r.bitrate_bps = rc.stAttrMjpegCbr.u32BitRate;
      break;
    case E_MI_VENC_RC_MODE_MJPEGFIXQP:
      r.fps_num = rc.stAttrMjpegFixQp.u32SrcFrmRateNum;
      r.fps_den = rc.stAttrMjpegFixQp.u32SrcFrmRateDen;
      r.quality = rc.stAttrMjpegFixQp.u32Qfactor;
      break;
    default:
      break;
  }
  // The frame rate's parts end up as divisors, in the bytes per picture here and in the encoders'
  // time base, and a GOP needs at least one picture, so zeros become 1.
  r.gop = std::max<uint32_t>(r.gop, 1);
  r.fps_num = std::max<uint32_t>(r.fps_num, 1);
  r.fps_den = std::max<uint32_t>(r.fps_den, 1);
  return r;
}

// Rounds down to whole kilobits but not below 1, since a rate of 0 would switch the libraries'
// rate limit off: 1999999 gives 1999, and 500 gives 1.
int Kbps(uint32_t bps) { return std::max(1, static_cast<int>(bps / 1000)); }

// Constant bit rate as a hardware encoder keeps it: pictures that come out smaller than the rate
// allows (a still scene codes to almost nothing) are followed by a filler-data NAL unit (H.264
// type 12, H.265 type 38) that makes up the difference, so the stream takes the configured rate
// whatever the scene. A picture larger than its share is paid back by the ones after it.
class FillerPad {
 public:
  FillerPad(const RateControl& rc, Family family) : family_(family) {
    const bool cbr = rc.mode == E_MI_VENC_RC_MODE_H264CBR || rc.mode == E_MI_VENC_RC_MODE_H265CBR;
    // The share of one picture in bytes: 2000000 bit/s at 25/1 frames per second is 250000 bytes a
    // second, or 10000 a picture.
    if (cbr) per_frame_ = static_cast<double>(rc.bitrate_bps) / 8 * rc.fps_den / rc.fps_num;
    per_second_ = static_cast<double>(rc.bitrate_bps) / 8;
  }

  void Pad(EncodedFrame* out) {
    // An encoder call that produced no data earns no share, and outside the constant-rate modes
    // nothing is ever added.
    if (per_frame_ <= 0 || out->data.empty()) return;
    // With a share of 10000, a picture of 4000 bytes leaves 6000 to fill. One of 25000 leaves a
    // debt of 15000, and filler stays away until smaller pictures have worked it off.
    balance_ += per_frame_ - static_cast<double>(out->data.size());
    // Owed bytes beyond a second's worth are forgiven: one huge picture does not silence the
    // filler for long.
    balance_ = std::max(balance_, -per_second_);
    const size_t header = family_ == Family::kH264 ? 1 : 2;
    const size_t overhead = sizeof(kStartCode) + header + 1;  // and the stop bit's byte
    // The smallest filler unit has one payload byte, which makes 7 bytes for H.264 and 8 for
    // H.265. A smaller credit is carried over to the next picture.
    if (balance_ < static_cast<double>(overhead + 1)) return;
    // For 6000 bytes in H.264 the overhead is 4 + 1 + 1, so the payload is 5994 bytes; the unit
    // has 5996 and, with its start code, exactly 6000.
    const auto payload = static_cast<size_t>(balance_) - overhead;
    nal_.assign(header + payload + 1, 0xFF);
    if (family_ == Family::kH264) {
      nal_[0] = static_cast<uint8_t>(FillerType(family_));  // nal_ref_idc 0
    } else {
      nal_[0] = static_cast<uint8_t>(FillerType(family_) << 1);  // layer 0
      nal_[1] = 1;                                               // temporal id 0
    }
    nal_.back() = 0x80;  // rbsp_trailing_bits
    // The unit is passed without a start code, which AppendNal adds; the balance below therefore
    // counts those four bytes as well.
    AppendNal(family_, nal_.data(), nal_.size(), out);
    balance_ -= static_cast<double>(nal_.size() + sizeof(kStartCode));
  }

 private:
  const Family family_;
  double per_frame_ = 0;  // bytes; 0 outside the constant-rate modes
  double per_second_ = 0;
  double balance_ = 0;  // bytes the stream may still take
  std::vector<uint8_t> nal_;
};

// The I-to-P quantiser ratio that gives I pictures `i_qp` when P pictures get `p_qp`.
float IpFactor(uint32_t i_qp, uint32_t p_qp) {
  return static_cast<float>(std::pow(2.0, (static_cast<double>(p_qp) - i_qp) / 6.0));
}

// H.264 through x264, set up so that each picture put in comes out of the same call. The encoder
// handle belongs to this object and is closed with it.
class X264Encoder final : public VideoEncoder {
 public:
  static std::unique_ptr<VideoEncoder> Open(const MI_VENC_ChnAttr_t& attr, std::string* error) {
    const MI_VENC_AttrH264_t& a = attr.stVeAttr.stAttrH264e;
    const RateControl rc = ReadRateControl(attr.stRcAttr);
    x264_param_t p;
    // The preset fills in the whole structure, so it must come before the settings below. The
    // zerolatency tuning turns off lookahead and frame reordering, which would hold pictures back.
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
      *error = "x264: no ultrafast preset";
      return nullptr;
    }
    p.i_width = static_cast<int>(a.u32PicWidth);
    p.i_height = static_cast<int>(a.u32PicHeight);
    p.i_csp = X264_CSP_I420;
    p.i_log_level = X264_LOG_NONE;
    // One slice per picture: one thread, no sliced threads, no slice limits.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = 0;
    p.i_slice_max_size = 0;
    p.i_slice_max_mbs = 0;
    // Closed GOP of IDR pictures every GOP frames, no B-frames, headers before every IDR.
    p.i_bframe = 0;
    p.b_open_gop = 0;
    // Equal minimum and maximum intervals, with scene-cut detection off, keep the IDR pictures at
    // fixed distances. Encode can still force one in between.
    p.i_keyint_max = static_cast<int>(rc.gop);
    p.i_keyint_min = static_cast<int>(rc.gop);
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_fps_num = rc.fps_num;
    p.i_fps_den = rc.fps_den;
    // The time base is the inverse of the frame rate, so one tick is one picture and picture ids
    // can serve as time stamps.
    p.i_timebase_num = rc.fps_den;
    p.i_timebase_den = rc.fps_num;
    p.b_vfr_input = 0;
    // The ultrafast preset leaves CABAC and the 8x8 transform off, as baseline requires; the
    // higher profiles have to turn their tools on here.
    const char* profile = "baseline";
    if (a.u32Profile == E_MI_VENC_H264E_PROFILE_MAIN) {
      p.b_cabac = 1;
      profile = "main";
    } else if (a.u32Profile == E_MI_VENC_H264E_PROFILE_HIGH) {
      p.b_cabac = 1;
      p.analyse.b_transform_8x8 = 1;
      profile = "high";
    }
    switch (rc.mode) {
      // Variable rate aims at constant quality, with the configured maximum as a cap averaged over
      // a buffer of one second.
      case E_MI_VENC_RC_MODE_H264VBR:
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = 26;
        p.rc.i_vbv_max_bitrate = Kbps(rc.bitrate_bps);
        p.rc.i_vbv_buffer_size = Kbps(rc.bitrate_bps);
        p.rc.i_qp_min = static_cast<int>(rc.min_qp);
        p.rc.i_qp_max = static_cast<int>(rc.max_qp);
        break;
      case E_MI_VENC_RC_MODE_H264FIXQP:
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = static_cast<int>(rc.p_qp);
        p.rc.f_ip_factor = IpFactor(rc.i_qp, rc.p_qp);
        break;
      // Constant rate, and any mode not listed: the average and the peak rate are equal and the
      // buffer holds one second. That bounds the stream from above only; FillerPad brings quiet
      // scenes up to the rate.
      default:
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = Kbps(rc.bitrate_bps);
        p.rc.i_vbv_max_bitrate = Kbps(rc.bitrate_bps);
        p.rc.i_vbv_buffer_size = Kbps(rc.bitrate_bps);
        break;
    }
    // Comes after all other settings, because it limits them to what the profile allows.
    if (x264_param_apply_profile(&p, profile) < 0) {
      *error = std::string("x264: profile ") + profile + " refused";
      return nullptr;
    }
    x264_t* h = x264_encoder_open(&p);
    if (h == nullptr) {
      *error = "x264_encoder_open failed";
      return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<VideoEncoder>(new X264Encoder(h, FillerPad(rc, Family::kH264)));
  }

  ~X264Encoder() override { x264_encoder_close(h_); }

  bool Encode(Picture& pic, int64_t picture_id, bool force_idr, EncodedFrame* out,
              std::string* error) override {
    ResetFrame(out);
    x264_picture_t in;
    x264_picture_init(&in);
    // The planes are lent from the caller's picture, so this structure is not released with x264's
    // own clean-up call, which would free memory it does not own.
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = pic.y();
    in.img.plane[1] = pic.u();
    in.img.plane[2] = pic.v();
    in.img.i_stride[0] = pic.width;
    in.img.i_stride[1] = in.img.i_stride[2] = pic.chroma_width();
    in.i_pts = picture_id;
    // With the automatic type the GOP settings decide; a forced IDR picture does not wait for the
    // interval.
    in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t done;
    if (x264_encoder_encode(h_, &nals, &count, &in, &done) < 0) {
      *error = "x264_encoder_encode failed";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      AppendNal(Family::kH264, nals[i].p_payload, static_cast<size_t>(nals[i].i_payload), out);
    }
    // The id is read back from the picture that came out, so it belongs to the data in the frame.
    out->picture_id = done.i_pts;
    // Padding measures the frame's size, so it has to follow the last NAL unit.
    pad_.Pad(out);
    return true;
  }

 private:
  X264Encoder(x264_t* h, FillerPad pad) : h_(h), pad_(std::move(pad)) {}
  x264_t* h_;
  FillerPad pad_;
};

// The H.265 encoder library (most of a megabyte of pages) is loaded when the first H.265 channel
// opens: a daemon with only H.264 streams never maps it.
const x265_api* X265Api(std::string* error) {
  // The first call loads the library and later ones reuse the result, with initialisation safe
  // across threads. A failure is remembered too: it is not tried again, and each caller gets the
  // same text. The library is not closed, because encoders keep using the table of functions.
  static const std::pair<const x265_api*, std::string> api =
      []() -> std::pair<const x265_api*, std::string> {
    // Both the file name and the symbol carry the build number of the header compiled against, so
    // a library whose structures may be laid out differently is not picked up.
    const std::string build = std::to_string(X265_BUILD);
    void* lib = dlopen(("libx265.so." + build).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {nullptr, dlerror()};
    using Get = const x265_api* (*)(int);
    auto get = reinterpret_cast<Get>(dlsym(lib, ("x265_api_get_" + build).c_str()));
    if (get == nullptr) return {nullptr, dlerror()};
    const x265_api* a = get(0);  // the library's default bit depth, as a linked call gets
    if (a == nullptr) return {nullptr, "no API for the default bit depth"};
    return {a, ""};
  }();
  if (api.first == nullptr) *error = "x265: " + api.second;
  return api.first;
}

// H.265 through the functions of the loaded library. It owns the encoder and also the parameter
// block, which is needed for each picture that Encode prepares.
class X265Encoder final : public VideoEncoder {
 public:
  static std::unique_ptr<VideoEncoder> Open(const MI_VENC_ChnAttr_t& attr, std::string* error) {
    const x265_api* api = X265Api(error);
    if (api == nullptr) return nullptr;
    const MI_VENC_AttrH265_t& a = attr.stVeAttr.stAttrH265e;
    const RateControl rc = ReadRateControl(attr.stRcAttr);
    x265_param* p = api->param_alloc();
    if (p == nullptr) {
      *error = "x265: param_alloc failed";
      return nullptr;
    }
    // Until an encoder exists to own the parameters, each way out must free them, which is why the
    // failures below go through here.
    auto fail = [&](const char* text) -> std::unique_ptr<VideoEncoder> {
      api->param_free(p);
      *error = text;
      return nullptr;
    };
    if (api->param_default_preset(p, "ultrafast", "zerolatency") < 0) {
      return fail("x265: no ultrafast preset");
    }
    p->sourceWidth = static_cast<int>(a.u32PicWidth);
    p->sourceHeight = static_cast<int>(a.u32PicHeight);
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = rc.fps_num;
    p->fpsDenom = rc.fps_den;
    p->logLevel = X265_LOG_NONE;
    // One frame thread and no thread pool: one slice, no wavefront rows.
    p->frameNumThreads = 1;
    p->bEnableWavefront = 0;
    p->lookaheadDepth = 0;
    p->lookaheadThreads = 0;
    // This option is set by name. It must be "none" along with the single frame thread, or the
    // library would start worker threads of its own.
    if (api->param_parse(p, "pools", "none") != 0) return fail("x265: pools refused");
    p->bframes = 0;
    p->bOpenGOP = 0;
    p->keyframeMax = static_cast<int>(rc.gop);
    p->keyframeMin = static_cast<int>(rc.gop);
    // Scene cuts are found by two separate methods in this library; both are off so that IDR
    // pictures keep to the interval.
    p->scenecutThreshold = 0;
    p->bHistBasedSceneCut = 0;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEnableAccessUnitDelimiters = 0;
    p->bEmitInfoSEI = 0;
    p->bEmitHRDSEI = 0;
    switch (rc.mode) {
      // The same scheme as for H.264: constant quality under a cap, limited to the configured
      // quantiser range.
      case E_MI_VENC_RC_MODE_H265VBR:
        p->rc.rateControlMode = X265_RC_CRF;
        p->rc.rfConstant = 28;
        p->rc.vbvMaxBitrate = Kbps(rc.bitrate_bps);
        p->rc.vbvBufferSize = Kbps(rc.bitrate_bps);
        p->rc.qpMin = static_cast<int>(rc.min_qp);
        p->rc.qpMax = static_cast<int>(rc.max_qp);
        break;
      case E_MI_VENC_RC_MODE_H265FIXQP:
        p->rc.rateControlMode = X265_RC_CQP;
        p->rc.qp = static_cast<int>(rc.p_qp);
        p->rc.ipFactor = IpFactor(rc.i_qp, rc.p_qp);
        break;
      // Average and peak rate are equal, with a buffer of one second; FillerPad makes up what is
      // missing.
      default:
        p->rc.rateControlMode = X265_RC_ABR;
        p->rc.bitrate = Kbps(rc.bitrate_bps);
        p->rc.vbvMaxBitrate = Kbps(rc.bitrate_bps);
        p->rc.vbvBufferSize = Kbps(rc.bitrate_bps);
        break;
    }
    if (api->param_apply_profile(p, "main") != 0) return fail("x265: profile main refused");
    x265_encoder* enc = api->encoder_open(p);
    if (enc == nullptr) return fail("x265: encoder_open failed");
    return std::unique_ptr<VideoEncoder>(
        new X265Encoder(api, p, enc, FillerPad(rc, Family::kH265)));
  }

  bool KeepBetweenReceptions() const override { return true; }

  ~X265Encoder() override {
    // Drain the frame encoder first: x265 loses buffers of pictures still in flight.
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    // A null picture asks for delayed output. The loop ends when none is left or on an error, and
    // what comes out is thrown away. The encoder is closed next and the parameters are freed last.
    while (api_->encoder_encode(enc_, &nals, &count, nullptr, nullptr) > 0) {
    }
    api_->encoder_close(enc_);
    api_->param_free(param_);
  }

  bool Encode(Picture& pic, int64_t picture_id, bool force_idr, EncodedFrame* out,
              std::string* error) override {
    ResetFrame(out);
    x265_picture in;
    api_->picture_init(param_, &in);
    in.planes[0] = pic.y();
    in.planes[1] = pic.u();
    in.planes[2] = pic.v();
    in.stride[0] = pic.width;
    in.stride[1] = in.stride[2] = pic.chroma_width();
    in.bitDepth = 8;
    in.colorSpace = X265_CSP_I420;
    in.pts = picture_id;
    in.sliceType = force_idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_picture done;
    // The output picture is set up by the library as well, since its layout depends on the
    // parameters.
    api_->picture_init(param_, &done);
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    int pictures = api_->encoder_encode(enc_, &nals, &count, &in, &done);
    if (pictures < 0) {
      *error = "x265: encoder_encode failed";
      return false;
    }
    // No picture has come out yet. This is success with an empty frame, so the caller has to look
    // at the data and not only at the result.
    if (pictures == 0) return true;
    for (uint32_t i = 0; i < count; ++i) {
      AppendNal(Family::kH265, nals[i].payload, nals[i].sizeBytes, out);
    }
    // The time stamp returned is that of the picture that came out, which need not be the one just
    // passed in.
    out->picture_id = done.pts;
    pad_.Pad(out);
    return true;
  }

 private:
  X265Encoder(const x265_api* api, x265_param* param, x265_encoder* enc, FillerPad pad)
      : api_(api), param_(param), enc_(enc), pad_(std::move(pad)) {}
  const x265_api* api_;
  x265_param* param_;
  x265_encoder* enc_;
  FillerPad pad_;
};

// JPEG pictures through TurboJPEG, with a fixed quality or with one that follows a target size.
// The quality carries over between calls, so a change in the scene is answered over several
// pictures.
class JpegEncoder final : public VideoEncoder {
 public:
  static std::unique_ptr<VideoEncoder> Open(const MI_VENC_ChnAttr_t& attr, std::string* error) {
    const MI_VENC_AttrJpeg_t& a = attr.stVeAttr.stAttrJpeg;
    const RateControl rc = ReadRateControl(attr.stRcAttr);
    tjhandle h = tjInitCompress();
    if (h == nullptr) {
      *error = "tjInitCompress failed";
      return nullptr;
    }
    auto enc = std::unique_ptr<JpegEncoder>(new JpegEncoder(h));
    // The largest size a 4:2:0 picture of these dimensions can take, so compression cannot run out
    // of room in a buffer that must not be reallocated.
    enc->capacity_ =
        tjBufSize(static_cast<int>(a.u32PicWidth), static_cast<int>(a.u32PicHeight), TJSAMP_420);
    if (rc.mode == E_MI_VENC_RC_MODE_MJPEGFIXQP) {
      enc->quality_ = std::clamp(static_cast<int>(rc.quality), 1, 100);
    } else {
      // The target for one picture: 8000000 bit/s at 25 frames per second gives 40000 bytes. In
      // the fixed-quality mode it stays 0, which turns the steering off.
      enc->target_bytes_ = static_cast<double>(rc.bitrate_bps) / 8 * rc.fps_den / rc.fps_num;
    }
    return enc;
  }

  ~JpegEncoder() override { tjDestroy(h_); }

  bool Encode(Picture& pic, int64_t picture_id, bool, EncodedFrame* out,
              std::string* error) override {
    ResetFrame(out);
    const unsigned char* planes[3] = {pic.y(), pic.u(), pic.v()};
    const int strides[3] = {pic.width, pic.chroma_width(), pic.chroma_width()};
    // The worst-case buffer is reused; the frame keeps only the bytes it needs.
    buffer_.resize(capacity_);
    // The library is told not to reallocate, so this pointer keeps pointing into the buffer. The
    // size goes in as the capacity and comes back as the bytes used.
    unsigned char* dst = buffer_.data();
    unsigned long size = capacity_;
    // Baseline, 4:2:0, standard Huffman tables (no optimisation), no restart interval.
    if (tjCompressFromYUVPlanes(h_, planes, pic.width, strides, pic.height, TJSAMP_420, &dst, &size,
                                quality_, TJFLAG_NOREALLOC) != 0) {
      *error = std::string("tjCompressFromYUVPlanes: ") + tjGetErrorStr2(h_);
      return false;
    }
    out->data.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    // The whole picture is one unit without a start code. As each JPEG picture decodes alone it is
    // always a key frame, and the request for an IDR picture needs no action.
    out->units.push_back({0, static_cast<uint32_t>(size), E_MI_VENC_JPEGE_PACK_PIC});
    out->key = true;
    out->picture_id = picture_id;
    // The size of this picture can only influence the quality of the next one.
    Steer(size);
    return true;
  }

 private:
  explicit JpegEncoder(tjhandle h) : h_(h) {}

  // Constant bit rate: move the quality a little toward the size that fits the bit rate.
  void Steer(unsigned long size) {
    if (target_bytes_ <= 0) return;
    // With a target of 40000 bytes, 65000 is a ratio of 1.625 and lowers the quality by 5, while
    // 45000 lowers it by 1. Between 0.9 and 1.1 nothing changes, which keeps a steady scene from
    // swinging. Quality falls faster than it rises, so an overshoot is corrected first.
    const double ratio = static_cast<double>(size) / target_bytes_;
    if (ratio > 1.5) {
      quality_ -= 5;
    } else if (ratio > 1.1) {
      quality_ -= 1;
    } else if (ratio < 0.7) {
      quality_ += 2;
    } else if (ratio < 0.9) {
      quality_ += 1;
    }
    // Keeps a long run of very large or very small pictures from driving the quality to an extreme
    // it would take long to return from.
    quality_ = std::clamp(quality_, kMinQuality, kMaxQuality);
  }

  static constexpr int kMinQuality = 5;
  static constexpr int kMaxQuality = 95;
  tjhandle h_;
  std::vector<uint8_t> buffer_;
  unsigned long capacity_ = 0;
  int quality_ = 60;
  double target_bytes_ = 0;
};

// Access units of a fixture: byte ranges of its NAL units (or of one JPEG picture).
struct AccessUnit {
  std::vector<std::pair<size_t, size_t>> units;  // offset, size, start codes excluded
  bool key = false;
};

// The end of the JPEG picture starting at `begin` (just past its EOI), or 0.
size_t JpegPictureEnd(const std::vector<uint8_t>& d, size_t begin) {
  // Walks from marker to marker, starting behind the two bytes of the SOI. Segments are skipped by
  // their length, so marker-like bytes inside them, as in an embedded thumbnail, are not mistaken
  // for the end.
  size_t i = begin + 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return 0;
    const uint8_t marker = d[i + 1];
    if (marker == 0xD9) return i + 2;
    // A marker may be preceded by extra 0xFF bytes; moving on by one keeps the last of them as the
    // marker's start.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // TEM and the restart markers have no length field, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker: FF E0 00 10 moves on by 2 + 16 = 18.
    const size_t length = (static_cast<size_t>(d[i + 2]) << 8) | d[i + 3];
    i += 2 + length;
    if (marker == 0xDA) {
      // Entropy-coded data: a 0xFF in it is followed by 0x00 or a restart marker.
      while (i + 1 < d.size()) {
        // Scan data has no length, so it is searched for the next real marker. That may be another
        // segment, since progressive pictures have several scans.
        if (d[i] == 0xFF && d[i + 1] != 0x00 && !(d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7)) break;
        ++i;
      }
    }
  }
  return 0;
}

// Plays a recorded clip in a loop as if it were being encoded. The file is read and cut into
// access units once, as offsets into its data; the encoder then only moves a position through
// them.
class ReplayEncoder final : public VideoEncoder {
 public:
  static std::unique_ptr<VideoEncoder> Open(const std::string& path, MI_VENC_ModType_e codec,
                                            std::string* error) {
    auto enc = std::unique_ptr<ReplayEncoder>(new ReplayEncoder(codec));
    if (!ReadWholeFile(path, kMaxFixtureBytes, &enc->data_) || enc->data_.empty()) {
      *error = "replay: cannot read " + path + " (missing, empty or larger than 64 MiB)";
      return nullptr;
    }
    if (codec == E_MI_VENC_MODTYPE_JPEGE) {
      enc->SplitJpeg();
    } else {
      enc->SplitVideo();
    }
    // A stream must begin with a picture that decodes alone. Encode also depends on this: its
    // search for a key picture ends only because there is at least one.
    if (enc->aus_.empty() || !enc->aus_.front().key) {
      *error = "replay: " + path + " has no pictures or does not begin with an IDR picture";
      return nullptr;
    }
    return enc;
  }

  // Pictures come from the file, so the caller need not render any and Encode ignores the one it
  // is given.
  bool NeedsPictures() const override { return false; }

  bool Encode(Picture&, int64_t picture_id, bool force_idr, EncodedFrame* out,
              std::string*) override {
    ResetFrame(out);
    // A forced IDR picture skips ahead to the next key unit, going round at the end. With keys at
    // 0 and 25, a request at 10 jumps to 25 and one at 30 to 0; a position already on a key stays.
    if (force_idr && !aus_[next_].key) {
      do {
        next_ = (next_ + 1) % aus_.size();
      } while (!aus_[next_].key);
    }
    const AccessUnit& au = aus_[next_];
    next_ = (next_ + 1) % aus_.size();
    if (codec_ == E_MI_VENC_MODTYPE_JPEGE) {
      const auto [offset, size] = au.units.front();
      out->data.assign(data_.begin() + offset, data_.begin() + offset + size);
      out->units.push_back({0, static_cast<uint32_t>(size), E_MI_VENC_JPEGE_PACK_PIC});
      out->key = true;
    } else {
      // The stored units lack start codes; AppendNal adds them, leaves out SEI and delimiters, and
      // sets the key flag again from the types.
      const Family family = codec_ == E_MI_VENC_MODTYPE_H265E ? Family::kH265 : Family::kH264;
      for (const auto& [offset, size] : au.units)
        AppendNal(family, data_.data() + offset, size, out);
    }
    out->picture_id = picture_id;
    return true;
  }

 private:
  explicit ReplayEncoder(MI_VENC_ModType_e codec) : codec_(codec) {}

  // One slice per picture: every VCL NAL unit ends an access unit that began after the last.
  void SplitVideo() {
    // Units gather until picture data arrives, which completes the access unit, so parameter sets
    // travel with the picture behind them: SPS, PPS, IDR, P, P become three access units of 3, 1
    // and 1 units. Units after the last picture that belong to none are dropped.
    const Family family = codec_ == E_MI_VENC_MODTYPE_H265E ? Family::kH265 : Family::kH264;
    AccessUnit au;
    for (const auto& [nal, size] : SplitAnnexB(data_.data(), data_.size())) {
      const int type = NalType(family, nal[0]);
      // Filler data closes the picture before it.
      if (type == FillerType(family) && au.units.empty() && !aus_.empty()) {
        // Only filler that directly follows a picture is moved back to it; once other units have
        // begun to gather, it stays with those.
        aus_.back().units.emplace_back(static_cast<size_t>(nal - data_.data()), size);
        continue;
      }
      au.units.emplace_back(static_cast<size_t>(nal - data_.data()), size);
      if (IsIdr(family, type)) au.key = true;
      if (IsVcl(family, type)) {
        aus_.push_back(std::move(au));
        // The moved-from unit is replaced by a fresh one, so neither old ranges nor the key flag
        // reach the next picture.
        au = AccessUnit{};
      }
    }
  }

  void SplitJpeg() {
    size_t i = 0;
    while (i + 4 <= data_.size()) {
      // Bytes between pictures that do not begin an SOI are skipped one at a time, so padding or a
      // container's separators do no harm.
      if (data_[i] == 0xFF && data_[i + 1] == 0xD8) {
        const size_t end = JpegPictureEnd(data_, i);
        if (end == 0) return;
        AccessUnit au;
        au.units.emplace_back(i, end - i);
        au.key = true;
        aus_.push_back(std::move(au));
        i = end;
      } else {
        ++i;
      }
    }
  }

  MI_VENC_ModType_e codec_;
  std::vector<uint8_t> data_;
  std::vector<AccessUnit> aus_;
  size_t next_ = 0;
};

}  // namespace

// Reads a regular file of limited size. The checks use the open descriptor, so they apply to the
// very file that is read, and the limit is tested before memory is reserved. An empty file
// succeeds with an empty result; after a failed read the output may hold incomplete data.
bool ReadWholeFile(const std::string& path, size_t max_bytes, std::vector<uint8_t>* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_bytes;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < out->size()) {
      const ssize_t n = read(fd, out->data() + done, out->size() - done);
      // A read interrupted by a signal is repeated. A return of 0 means that the file has become
      // shorter than its reported size and counts as failure.
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

void Picture::Allocate(int w, int h) {
  // The dimensions are stored before the chroma sizes are asked for. A 640x360 picture in 4:2:0
  // takes 230400 bytes of luma and twice 57600 of chroma, all cleared to zero.
  width = w;
  height = h;
  bytes.assign(
      static_cast<size_t>(w) * h + 2 * static_cast<size_t>(chroma_width()) * chroma_height(), 0);
}

// Returns ranges that point into `data`, so the buffer must outlive them. Bytes before the first
// start code are ignored. For 00 00 00 01 67 AA 00 00 01 68 the first code is matched at byte 1
// and the second at 6, which gives units of 2 bytes and 1 byte.
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> nals;
  size_t i = 0;
  size_t start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;  // zero_byte of a 4-byte start code
        if (end > start) nals.emplace_back(data + start, end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code behind it and runs to the end of the buffer, trailing zeros
  // included.
  if (start != SIZE_MAX && start < size) nals.emplace_back(data + start, size - start);
  return nals;
}

// Unknown types give "none" rather than a null pointer, so the result can be printed or compared
// without a check.
const char* CodecName(int mod_type) {
  switch (mod_type) {
    case E_MI_VENC_MODTYPE_H264E:
      return "h264";
    case E_MI_VENC_MODTYPE_H265E:
      return "h265";
    case E_MI_VENC_MODTYPE_JPEGE:
      return "mjpeg";
    default:
      return "none";
  }
}

// Returns null with a reason in `error` when the codec is unknown or its encoder cannot be opened.
std::unique_ptr<VideoEncoder> NewEncoder(const MI_VENC_ChnAttr_t& attr, std::string* error) {
  switch (attr.stVeAttr.eType) {
    case E_MI_VENC_MODTYPE_H264E:
      return X264Encoder::Open(attr, error);
    case E_MI_VENC_MODTYPE_H265E:
      return X265Encoder::Open(attr, error);
    case E_MI_VENC_MODTYPE_JPEGE:
      return JpegEncoder::Open(attr, error);
    default:
      *error = "no such codec";
      return nullptr;
  }
}

// The codec has to be given, because the file is not examined for it: it decides whether the data
// is cut up as JPEG pictures or as NAL units, and how their headers are read.
std::unique_ptr<VideoEncoder> NewReplayEncoder(const std::string& path, MI_VENC_ModType_e codec,
                                               std::string* error) {
  return ReplayEncoder::Open(path, codec, error);
}

}  // namespace hovar::mi_sim::internal
