/*
 * Receives a firmware image over a WebSocket, writes it to a staging file and stops the daemon
 * once its MD5 matches the header. FirmwareUpload hands out a single Upload at a time, and
 * Upload::Take passes the first message to Firmware::NewFw and later ones to processUpload, until
 * a control message leads to Firmware::Close. Every ending goes through Upload::End, which settles
 * the staging file before it frees the claim. FirmwareUpload and Upload share that claim, whose
 * mutex guards its two flags.
 */
#include "services/httpd/firmware_upload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include "interfaces/byte_io.h"
#include "interfaces/json_text.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/httpd/ws_message.h"

namespace hovar::httpd {

using http::WsSession;

namespace {

// The header's "type" names the staging file.
const std::regex kFwType("[A-Za-z0-9_-]{1,32}");

// The caller hands in errno as a value, so later library calls cannot change the code being
// reported.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Needs a JSON object and returns a pointer into it, valid only while obj lives. Keys are visited
// in sorted order, so if both "Type" and "type" are present, "Type" is found first.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (record_detail::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

struct BinHeader {
  std::string Type, Hash, Model;
};

// Missing and null fields stay empty, and so does the whole header for a JSON null. NewFw then
// refuses an empty model or type.
Result<BinHeader> DecodeHeader(std::string_view text) {
  Result<nlohmann::json> j = ParseJson(text);
  if (!j) return j.error();
  BinHeader h;
  if (j->is_null()) return h;
  if (!j->is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type httpd.binHeader",
                  j->type_name());
  }
  for (auto [key, field] :
       {std::pair{"type", &h.Type}, std::pair{"hash", &h.Hash}, std::pair{"model", &h.Model}}) {
    const nlohmann::json* v = FindKey(*j, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return Errorf("json: cannot unmarshal %s into Go struct field binHeader.%s of type string",
                    v->type_name(), key);
    }
    *field = v->get<std::string>();
  }
  return h;
}

// A view without a copy: the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Takes over fd. The digest context may be null after a failed allocation, which NewFw checks
// before writing.
Firmware::Firmware(Components* c, std::string fname, int fd, std::string hdrHash)
    : c_(c), fname_(std::move(fname)), fd_(fd), h_(EVP_MD_CTX_new()), hdrHash_(std::move(hdrHash)) {
  if (h_ != nullptr) EVP_DigestInit_ex(h_, EVP_md5(), nullptr);
}

// Closes the file but leaves it on disk, as a verified image must survive this object. Whoever
// gives up an image has to call Delete first.
Firmware::~Firmware() {
  closeFile();
  EVP_MD_CTX_free(h_);
}

void Firmware::closeFile() {
  if (fd_ < 0) return;
  if (::close(fd_) != 0) c_->Log->Error(SysError("close", fname_, errno).Text());
  // Set even when close failed, so the descriptor is not closed twice; Write takes -1 as closed.
  fd_ = -1;
}

// The message is a 4-byte length n, n header bytes, a 4-byte CRC-32 and then payload. With n = 100
// the header is bytes 4 to 103, the CRC 104 to 107, and the payload starts at 108.
Result<std::unique_ptr<Firmware>> Firmware::NewFw(Components* c, std::string_view first) {
  ByteReader r(Bytes(first));
  uint32_t n = r.U32();
  if (!r.ok()) return Error::New("firmware header too short");
  if (n == 0 || n > kFwMaxHeaderSize) {
    return Errorf("headerSize %d,  maxHeaderSize %d", n, kFwMaxHeaderSize);
  }
  std::span<const uint8_t> header = r.Bytes(n);
  uint32_t sum = r.U32();
  // One test covers both reads above, so a message that ends within the header or the CRC stops
  // here, before either is used.
  if (!r.ok()) return Error::New("firmware header too short");
  if (crc32(0L, header.data(), static_cast<uInt>(header.size())) != sum) {
    return Error::New("crc32 hash incorrect");
  }
  Result<BinHeader> h = DecodeHeader({reinterpret_cast<const char*>(header.data()), header.size()});
  if (!h) return h.error();
  std::vector<std::string> models = c->Utils->GetSupportedModels();
  // An empty entry (a trailing comma in the list) names no model.
  if (h->Model.empty() || std::find(models.begin(), models.end(), h->Model) == models.end()) {
    c->Log->Infof("SUPPORTED_MODEL: %s", models);
    c->Log->Infof("FW MODEL: %s", h->Model);
    return Error::New("device model incorrect");
  }
  // The type becomes a file name: nothing that could leave the staging folder.
  if (!std::regex_match(h->Type, kFwType)) return ErrIncorrectDataType;

  std::string boardPath = std::string(kFwStagingDir) + "/" + h->Type + ".bin";
  std::string path = platform::MapPath(boardPath);
  // Always a fresh file of our own: a leftover (or a link planted there) is not reused.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", boardPath, errno);
  // O_EXCL makes the open fail if something has appeared at the path since the unlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", boardPath, errno);
  std::unique_ptr<Firmware> fw(new Firmware(c, path, fd, h->Hash));
  // From here on the file exists, so each failure has to remove it; the destructor would leave it
  // behind.
  if (fw->h_ == nullptr) {
    fw->Delete();
    return Error::New("md5 not available");
  }
  // The rest of the first message is payload and may be empty, which writes nothing.
  if (Result<size_t> w = fw->Write(Bytes(first).subspan(r.Pos())); !w) {
    fw->Delete();
    return w.error();
  }
  return fw;
}

Result<size_t> Firmware::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Error::New("firmware file closed");
  // Checked before the write, so a refused chunk leaves the file and the count as they were. A
  // total of exactly 64 << 20 = 67108864 bytes still passes.
  if (written_ + bytes.size() > kFwMaxPayload) {
    return Errorf("firmware larger than %d bytes", kFwMaxPayload);
  }
  size_t done = 0;
  // write may take fewer bytes than offered, so it is repeated from where it stopped; an
  // interrupting signal just means another try.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before closeFile, because close may change errno.
      Error e = SysError("write", fname_, errno);
      closeFile();
      return e;
    }
    if (n == 0) {
      return Errorf("failed to write %d bytes, only %d written", bytes.size(), done);
    }
    done += static_cast<size_t>(n);
  }
  written_ += done;
  if (EVP_DigestUpdate(h_, bytes.data(), bytes.size()) != 1) {
    return Errorf("failed to hash %d bytes, only %d hashed", bytes.size(), 0);
  }
  return done;
}

// The digest is compared as lower-case hex text, so byte 0xA5 becomes "a5" and a header hash in
// capitals does not match.
Error Firmware::Close() {
  closeFile();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (EVP_DigestFinal_ex(h_, md, &len) == 1) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(kDigits[md[i] >> 4]);
      hex.push_back(kDigits[md[i] & 15]);
    }
  }
  // A finished digest context accepts no more data until it is initialised again.
  EVP_DigestInit_ex(h_, EVP_md5(), nullptr);
  // An empty hex means the digest failed; without this test it would equal the hash of a header
  // that names none.
  if (hex.empty() || hex != hdrHash_) return Error::New("firmware hash does not match header ");
  return {};
}

void Firmware::Delete() {
  closeFile();
  if (::unlink(fname_.c_str()) != 0 && errno != ENOENT) {
    c_->Log->Error(SysError("remove", fname_, errno).Text());
  }
  if (h_ != nullptr) EVP_DigestInit_ex(h_, EVP_md5(), nullptr);
}

struct UploadClaim {
  Mutex mu;
  bool held GUARDED_BY(mu) = false;    // a connection's upload is in progress
  bool staged GUARDED_BY(mu) = false;  // a verified image waits for the daemon to stop
};

namespace {

// A failed send is logged and nothing more; the callers carry on as if it had been delivered.
void AnswerOn(Components* c, WsSession& ws, std::string_view type, const Error& e) {
  if (!ws.Send(MessageText(Answer(0, type, e ? "error" : "ok", e.Text(), ""), *c->Log))) {
    c->Log->Errorf("failed to write msg to connections: %s", "websocket closed");
  }
}

}  // namespace

FirmwareUpload::FirmwareUpload(Components* c) : c_(c), claim_(std::make_shared<UploadClaim>()) {}

std::unique_ptr<Upload> FirmwareUpload::setUpload(const std::shared_ptr<WsSession>& ws) {
  {
    MutexLock lock(claim_->mu);
    // Testing and setting under one lock keeps two connections from both getting the upload.
    if (claim_->held || claim_->staged) return nullptr;
    claim_->held = true;
  }
  ws->SetIdleLimit(kFwIdleLimit);
  // The constructor is private to this friend, which std::make_unique could not call.
  return std::unique_ptr<Upload>(new Upload(c_, claim_, ws));
}

bool FirmwareUpload::isUpload() {
  MutexLock lock(claim_->mu);
  return claim_->held || claim_->staged;
}

bool FirmwareUpload::Refuse(WsSession& ws) {
  // Another browser's requests are served as usual; only image data is refused.
  if (!ws.LastReadBinary() || !isUpload()) return false;
  AnswerOn(c_, ws, "file", ErrDataExist);
  return true;
}

Upload::Upload(Components* c, std::shared_ptr<UploadClaim> claim, std::shared_ptr<WsSession> ws)
    : c_(c), claim_(std::move(claim)), ws_(ws) {}

// Also runs after a staged end. That does no harm: fw is already empty, and End does not clear the
// staged flag.
Upload::~Upload() { End(false); }

void Upload::End(bool staged) {
  // The file goes before the claim is freed. In the other order a new upload of the same type
  // could create its file and have it removed here.
  if (fw && !staged) fw->Delete();
  fw.reset();
  // The connection carries requests again, which may come as seldom as the user likes.
  if (auto ws = ws_.lock()) ws->SetIdleLimit({});
  ws_.reset();
  MutexLock lock(claim_->mu);
  claim_->held = false;
  // The staged image stays for the system that applies it; no other upload may replace it
  // while the daemon stops.
  claim_->staged = claim_->staged || staged;
}

// Every end comes before its answer: a client that reads it finds nothing staged and the upload
// free.
bool Upload::Take(WsSession& ws, std::string_view msg) {
  // Without a Firmware this is the first message, which must carry the header.
  if (!fw) {
    Result<std::unique_ptr<Firmware>> f = Firmware::NewFw(c_, msg);
    if (!f) {
      c_->Log->Errorf("failed update, bad firmware: %s", f.error());
      End(false);
      AnswerOn(c_, ws, "file", f.error());
      return false;
    }
    fw = std::move(*f);
    AnswerOn(c_, ws, "file", {});
    return true;
  }
  Result<bool> done = processUpload(msg);
  if (!done) {
    End(false);
    AnswerOn(c_, ws, "file", done.error());
    return false;
  }
  if (!*done) {
    AnswerOn(c_, ws, "file", {});
    return true;
  }
  c_->Log->Info("upload finished");
  Error e = fw->Close();
  // An error converts to true, so only a matching hash stages the image; otherwise End deletes the
  // file.
  End(!e);
  AnswerOn(c_, ws, "update", e);
  // Comes last, after the image is staged and the answer has been handed to the connection.
  if (!e) c_->Utils->StopHovar();
  return false;
}

Result<bool> Upload::processUpload(std::string_view msg) {
  Result<nlohmann::json> j = ParseJson(msg);
  // Only a JSON object or null counts as a control message. A chunk such as "123" also parses as
  // JSON but is neither, so it is stored as payload.
  if (j && (j->is_object() || j->is_null())) {
    const nlohmann::json* data = j->is_object() ? FindKey(*j, "data") : nullptr;
    if (data == nullptr || !data->is_object()) {
      c_->Log->Warn("got request with bad `data` object");
      return ErrIncorrectDataType;
    }
    // The presence of "state" ends the image; its value is not looked at. Unlike "data", this key
    // has to match in case.
    if (data->contains("state")) return true;
    c_->Log->Warn("missing 'state' in request");
    return ErrIncorrectDataType;
  }
  c_->Log->Debugf("got %d bytes", msg.size());
  Result<size_t> n = fw->Write(Bytes(msg));
  if (!n) return n.error();
  return false;
}

}  // namespace hovar::httpd
