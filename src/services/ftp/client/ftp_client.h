// A small FTP client (RFC 959) for storing files: one control connection, passive data
// connections (EPSV, falling back to PASV), binary transfers.
//
// Every operation has a deadline and also ends as soon as the caller's context ends, so a
// silent server never holds up a caller. A command carrying CR, LF or NUL is refused before
// anything is sent. Data connections always go to the control connection's peer: the address
// a PASV reply names is ignored, only its port is used. Errors name a failed command by its
// verb only, so a password never appears in one.
//
// Thread-safety: one caller at a time; the owner serialises commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/error.h"

namespace hovar::ftp {

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kCommandTimeout{30};
// Longest reply line accepted, and most lines in one reply.
inline constexpr size_t kMaxReplyLine = 4096;
inline constexpr size_t kMaxReplyLines = 256;
// Longest name listing accepted: a folder of many thousand names.
inline constexpr size_t kMaxListing = 1 << 20;

struct Reply {
  int code = 0;
  std::string text;  // the lines' text after the code, joined with "\n"
};

// Reads replies out of received bytes. Feed appends bytes; Next returns a whole reply once
// one is complete, nothing while more bytes are needed, or an error for a malformed or
// overlong reply.
class ReplyParser {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // true with *out filled: a reply; false with no error: need more bytes.
  Result<bool> Next(Reply* out);

 private:
  std::string buf_;
  std::vector<std::string> lines_;  // lines of a multi-line reply read so far
  int code_ = 0;                    // its code
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to host:port (a name or an address) within kConnectTimeout and reads the
  // server's greeting.
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& host,
                                              const std::string& port);

  // USER, then PASS when asked for (331); 230 ends the login.
  Error Login(const Context& ctx, std::string_view user, std::string_view password);
  // Sends one command and reads its reply; a code other than expect is an error.
  Result<Reply> Cmd(const Context& ctx, int expect, std::string_view command);
  // NLST of path. A 450 or 550 reply reads as an empty list; a listing beyond
  // kMaxListing is refused.
  Result<std::vector<std::string>> NameList(const Context& ctx, std::string_view path);
  // TYPE I, then STOR of name with exactly these bytes.
  Error Store(const Context& ctx, std::string_view name, std::span<const uint8_t> data);
  // QUIT; the connection is closed in any case.
  Error Quit(const Context& ctx);

 private:
  explicit Client(int fd);
  Error Send(const Context& ctx, std::string_view command);
  Result<Reply> Read(const Context& ctx);
  // Opens a passive data connection to the control peer.
  Result<int> OpenData(const Context& ctx);
  // Sends command and expects a preliminary 125 or 150 before the transfer.
  Error StartTransfer(const Context& ctx, std::string_view command, int* refusedCode);

  int fd_ = -1;
  ReplyParser parser_;
  bool noEpsv_ = false;  // the server refused EPSV once: use PASV from then on
};

// The verb of a command line ("PASS secret" -> "PASS"), for error texts.
std::string_view Verb(std::string_view command);

}  // namespace hovar::ftp
