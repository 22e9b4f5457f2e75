// Firmware upload over the control channel. After "update" has claimed the upload for a
// connection, that connection's messages are the image: the first carries a header (length,
// JSON header, CRC-32) and the start of the payload, later ones more payload, and a control
// message with a "state" in its data ends it. The payload is staged in "/tmp/<type>.bin" and
// checked against the header's MD5; a good image stops the daemon, which leaves the staged file
// to the system that applies it.
//
// Thread-safety: see each class.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "components/http/http_ws.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"

struct evp_md_ctx_st;

namespace hovar::httpd {

// The header's JSON is at most this long.
inline constexpr uint32_t kFwMaxHeaderSize = 512;
// Payloads beyond this are refused: "/tmp" is RAM on the board.
inline constexpr uint64_t kFwMaxPayload = 64 << 20;
// Where the staged image goes, as "<dir>/<type>.bin" (a board path).
inline constexpr std::string_view kFwStagingDir = "/tmp";
// An uploader that sends nothing for this long loses its connection, and with it the upload,
// so that a browser gone silent does not keep every other one out.
inline constexpr std::chrono::seconds kFwIdleLimit{30};

// One image being received: its staging file and running MD5.
class Firmware {
 public:
  // Checks the first message's header and stages its payload part.
  static Result<std::unique_ptr<Firmware>> NewFw(Components* c, std::string_view first);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Appends to the file and the MD5.
  Result<size_t> Write(std::span<const uint8_t> bytes);
  // Closes the file and compares the MD5 of everything written with the header's.
  Error Close();
  // Closes and removes the file.
  void Delete();

 private:
  Firmware(Components* c, std::string fname, int fd, std::string hdrHash);
  void closeFile();

  Components* c_;
  std::string fname_;  // host path
  int fd_;
  evp_md_ctx_st* h_;
  std::string hdrHash_;
  uint64_t written_ = 0;
};

// Which connection holds the front end's upload; shared by the front end and that
// connection's upload, which may outlive the front end.
struct UploadClaim;

// One connection's upload, from its "update" on: that connection's messages are the image. Held
// by its connection alone; its end (the image's or the connection's) removes an unfinished
// staging file and frees the front end's upload for another connection.
//
// Thread-safety: Take from the connection's chain of reads only; the destructor on any thread.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Handles the next message of the image and answers it on ws. False once the upload has
  // ended (refused, failed or staged): the connection's later messages are requests again.
  bool Take(http::WsSession& ws, std::string_view msg);

 private:
  friend class FirmwareUpload;
  Upload(Components* c, std::shared_ptr<UploadClaim> claim, std::shared_ptr<http::WsSession> ws);
  // Whether the image is complete; an error when it failed.
  Result<bool> processUpload(std::string_view msg);
  // Frees the front end's upload; the staging file stays only when staged.
  void End(bool staged);

  Components* c_;
  std::shared_ptr<UploadClaim> claim_;
  std::weak_ptr<http::WsSession> ws_;  // bound by kFwIdleLimit until the upload ends
  std::unique_ptr<Firmware> fw;        // the image after its header was accepted
};

// The front end's single upload.
//
// Thread-safety: safe for concurrent use.
class FirmwareUpload {
 public:
  explicit FirmwareUpload(Components* c);

  // Claims the upload for the connection ws; null ("data exist") while another connection holds
  // it or a staged image waits for the daemon to stop. Until the upload ends, ws is closed
  // once it has sent nothing for kFwIdleLimit.
  std::unique_ptr<Upload> setUpload(const std::shared_ptr<http::WsSession>& ws);
  bool isUpload();
  // A message of a connection that holds no upload: while another one does, image data (a
  // binary message) is refused with "data exist" and true returned. False: the message is
  // the control channel's.
  bool Refuse(http::WsSession& ws);

 private:
  Components* c_;
  std::shared_ptr<UploadClaim> claim_;
};

}  // namespace hovar::httpd
