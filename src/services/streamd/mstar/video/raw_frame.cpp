/*
 * Copies one frame from a scaler's output into a planar picture that owns its pixels, and serves
 * it to bus callers. DecodeRaw checks the arguments, turns the name into a stream type and calls
 * getRaw, which looks up the scaler channel, borrows the SDK's buffer, copies it out and hands it
 * back.
 */
#include "services/streamd/mstar/video/raw_frame.h"

#include <cstring>
#include <string>

#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sdk_helpers.h"

namespace hovar::streamd::video {

StreamType StreamTypeFromName(std::string_view name) {
  if (name == "sub") return StreamType::Sub;
  if (name == "mob") return StreamType::Mob;
  if (name == "snd") return StreamType::Snd;
  return StreamType::Main;
}

Result<YCbCrPicture> getRaw(StreamType t) {
  const Scheme scheme = GetScheme(t);
  MI_SYS_ChnPort_t port = ChnPort(E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(scheme.DivpChan), 0);
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  // On failure no buffer was obtained, so there is nothing to hand back; after this succeeds, each
  // return path must release the handle.
  if (Error e = SdkResult(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle),
                          "MI_SYS_ChnOutputPortGetBuf"))
    return e;

  const MI_SYS_FrameData_t& f = info.stFrameData;
  if (f.ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420) {
    // The release result is dropped so that the caller sees the format error.
    MI_SYS_ChnOutputPortPutBuf(handle);
    return ErrNotSupport;
  }
  YCbCrPicture pic;
  pic.Width = f.u16Width;
  pic.Height = f.u16Height;
  pic.YStride = pic.Width;
  // Chroma is halved rounding up, so an odd size keeps its last column and row: 5 x 5 luma gives 3
  // x 3 chroma.
  pic.CStride = (pic.Width + 1) / 2;
  const size_t w = static_cast<size_t>(pic.Width);
  const size_t h = static_cast<size_t>(pic.Height);
  const size_t cw = static_cast<size_t>(pic.CStride);
  const size_t ch = (h + 1) / 2;
  pic.Y.resize(w * h);
  pic.Cb.resize(cw * ch);
  pic.Cr.resize(cw * ch);

  // Rows of the frame buffer may be padded beyond the width: each row is
  // taken at its own stride.
  const auto* y = static_cast<const uint8_t*>(f.pVirAddr[0]);
  for (size_t r = 0; r < h; ++r) std::memcpy(&pic.Y[r * w], y + r * f.u32Stride[0], w);
  const auto* uv = static_cast<const uint8_t*>(f.pVirAddr[1]);
  for (size_t r = 0; r < ch; ++r) {
    const uint8_t* row = uv + r * f.u32Stride[1];
    // Chroma bytes arrive interleaved, so c = 1 reads bytes 2 and 3 of the row.
    for (size_t c = 0; c < cw; ++c) {
      pic.Cb[r * cw + c] = row[2 * c];
      pic.Cr[r * cw + c] = row[2 * c + 1];
    }
  }
  if (Error e = SdkResult(MI_SYS_ChnOutputPortPutBuf(handle), "MI_SYS_ChnOutputPortPutBuf"))
    return e;
  return pic;
}

Result<Value> DecodeRaw(const Args& args) {
  if (args.size() != 1) return ErrNotAllArguments;
  const std::string* name = args[0].As<std::string>();
  if (name == nullptr) return ErrIncorrectDataType;
  Result<YCbCrPicture> pic = getRaw(StreamTypeFromName(*name));
  if (!pic) return pic.error();
  return Value(std::move(*pic));
}

}  // namespace hovar::streamd::video
