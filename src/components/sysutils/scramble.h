// Scrambling of stored user names and passwords.
//
// Entries of section "users" never hold a plain login or password. Each byte
// is XORed with a cycled key and with kScrambleMask, and the result is stored
// as lower-case hex. The login and the password serve as each other's key:
//   stored password = xor(password, key = login)
//   stored login    = xor(login, key = stored password text, its hex characters)
// so both come back from the stored pair alone. This is obfuscation for a
// format that clients (the web interface) produce themselves, not encryption.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::sysutils {

// The mask mixed into every byte. The web interface and the sandbox-board
// maker use the same value; changing it makes every stored user unreadable.
inline constexpr uint8_t kScrambleMask = 0xA5;

// data[i] ^ key[i % key.size()] ^ mask, as lower-case hex. An empty key acts
// as a key of zero bytes, so only the mask applies.
std::string XorCrypt(std::string_view data, std::string_view key);

// Decodes hex, then applies the same XOR. Invalid hex fails with the decoder's error.
Result<std::string> XorDecrypt(std::string_view hex, std::string_view key);

Result<std::string> PasswordEncrypt(std::string_view login, std::string_view password);
Result<std::string> UserEncrypt(std::string_view login, std::string_view password);
Result<std::string> UserDecrypt(std::string_view storedLogin, std::string_view storedPassword);
Result<std::string> PasswordDecrypt(std::string_view storedLogin, std::string_view storedPassword);

// Lower-case hex of bytes, and its inverse.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

}  // namespace hovar::sysutils
