/*
 * Turns stored logins and passwords into hex text and back with a keyed XOR. Encrypting XORs first
 * and then encodes; decrypting decodes first and then applies the same XOR. The order within a
 * pair matters: the password is scrambled first and unscrambled last, because its stored text is
 * the login's key.
 */
#include "components/sysutils/scramble.h"

namespace hovar::sysutils {
namespace {

// The empty key is handled first, as i % 0 is undefined.
uint8_t KeyByte(std::string_view key, size_t i) {
  return key.empty() ? 0 : static_cast<uint8_t>(key[i % key.size()]);
}

// Its own inverse under the same key. Data "a" (0x61) with key "b" (0x62) gives 0x61 ^ 0x62 ^ 0xA5
// = 0xA6.
std::string XorBytes(std::string_view data, std::string_view key) {
  std::string out(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ KeyByte(key, i) ^ kScrambleMask);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: where char is signed, a byte from 0x80 up would give a negative
  // index into kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return Error::New("encoding/hex: invalid byte: U+00" + HexEncode(hex.substr(bad, 1)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) {
    // A bad last character is reported ahead of the odd length: "abz" fails with U+007a, "abc"
    // with the length error.
    if (HexDigit(hex.back()) < 0) {
      return Error::New("encoding/hex: invalid byte: U+00" + HexEncode(hex.substr(hex.size() - 1)));
    }
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string XorCrypt(std::string_view data, std::string_view key) {
  return HexEncode(XorBytes(data, key));
}

Result<std::string> XorDecrypt(std::string_view hex, std::string_view key) {
  auto raw = HexDecode(hex);
  if (!raw) return raw.error();
  return XorBytes(*raw, key);
}

Result<std::string> PasswordEncrypt(std::string_view login, std::string_view password) {
  return XorCrypt(password, login);
}

Result<std::string> UserEncrypt(std::string_view login, std::string_view password) {
  return XorCrypt(login, XorCrypt(password, login));
}

// The key is the stored password's characters, not its decoded bytes, so changing the case of its
// hex letters would change the login that comes out.
Result<std::string> UserDecrypt(std::string_view storedLogin, std::string_view storedPassword) {
  return XorDecrypt(storedLogin, storedPassword);
}

Result<std::string> PasswordDecrypt(std::string_view storedLogin, std::string_view storedPassword) {
  auto login = UserDecrypt(storedLogin, storedPassword);
  if (!login) return login.error();
  return XorDecrypt(storedPassword, *login);
}

}  // namespace hovar::sysutils
