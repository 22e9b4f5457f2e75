// Who may log in over SSH, and how offered names are shown in the log.
//
// Thread-safety: plain functions over thread-safe stores.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"

namespace hovar::ssh {

// A login gives a shell, and every command runs through /bin/sh, so only a
// user whose role allows every command (its permissions are exactly ["*"])
// may log in, with its stored password, never an empty one. Any refusal is
// the one error "auth failed", whatever the reason, so a client learns
// nothing about which names exist.
Error CheckLogin(ConfigAuth& users, Config& cfg, std::string_view user, std::string_view password);

// The text as one line that sends no terminal escape codes (\n, \x1b; see
// EscapeStyle::kLine), so that a name from the network cannot forge log lines.
std::string EscapeForLog(std::string_view text);

}  // namespace hovar::ssh
