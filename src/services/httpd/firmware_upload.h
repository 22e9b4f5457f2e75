// Firmware upload over the control channel. After "update" has claimed the upload for a
// connection, that connection's messages are the image: the first carries a header (length,
// JSON header, CRC-32) and the start of the payload, later ones more payload, and a control
// message with a "state" in its data ends it. The payload is staged in "/tmp/<type>.bin" and
// checked against the header's MD5; a good image stops the daemon, which leaves the staged file
// to the system that applies it.
//
// Thread-safety: safe for concurrent use; one mutex is held across each message of the upload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "services/httpd/http_ws.h"

struct evp_md_ctx_st;

namespace hovar::httpd {

// The header's JSON is at most this long.
inline constexpr uint32_t kFwMaxHeaderSize = 512;
// Payloads beyond this are refused: "/tmp" is RAM on the board.
inline constexpr uint64_t kFwMaxPayload = 64 << 20;
// Where the staged image goes, as "<dir>/<type>.bin" (a board path).
inline constexpr std::string_view kFwStagingDir = "/tmp";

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

// The front end's single upload.
class FirmwareUpload {
 public:
  explicit FirmwareUpload(Components* c) : c_(c) {}
  ~FirmwareUpload();

  // Claims the upload for owner; false ("data exist") while one is in progress.
  bool setUpload(const std::shared_ptr<WsSession>& owner);
  bool isUpload();
  // Takes a message read from ws while an upload is in progress: the owner's messages are the
  // image; another connection's binary message is refused. False: not the upload's, the
  // control channel handles it.
  bool Take(const std::shared_ptr<WsSession>& ws, std::string_view msg);
  // ws has ended: an unfinished upload of its goes, with its staging file.
  void Release(const std::shared_ptr<WsSession>& ws);

 private:
  void fillFirmware(const std::shared_ptr<WsSession>& ws, std::string_view msg);
  // Whether the upload is complete; an error when it failed.
  Result<bool> processUpload(std::string_view msg);
  void answer(WsSession& ws, std::string_view type, const Error& e);
  void resetLocked();

  Components* c_;
  std::mutex uploadMutex;
  bool upload = false;     // guarded by uploadMutex
  bool finished_ = false;  // guarded by uploadMutex: staged and verified
  // Weak: the connection holds the server, which holds this; a strong reference would keep a
  // finished upload's connection for ever.
  std::weak_ptr<WsSession> owner_;  // guarded by uploadMutex
  std::unique_ptr<Firmware> fw;     // guarded by uploadMutex
};

}  // namespace hovar::httpd
