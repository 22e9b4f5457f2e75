/*
 * Seals and opens text with AES-256-GCM through OpenSSL's EVP interface. The constructor turns the
 * pass phrase into the key once; Seal and Open only read that key, each with a cipher context of
 * its own. Seal fills one buffer in the order nonce, ciphertext, tag and returns its hex. Open
 * decodes the hex, cuts the nonce and the tag off the two ends and returns the plaintext only
 * after the tag has matched.
 */
#include "components/sysutils/gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "components/sysutils/scramble.h"

namespace hovar::sysutils {
namespace {

// EVP updates take int lengths; larger inputs go through in pieces.
constexpr size_t kMaxUpdate = 1 << 30;

// Used both for a text too short to hold a tag and for a tag that does not match, so callers see
// one message for either.
const Error ErrAuthFailed = Error::New("cipher: message authentication failed");

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error CipherError(std::string_view step) {
  return Error::New("aes-256-gcm: " + std::string(step) + " failed");
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs the cipher over in, appending to out; false on a library failure.
bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
  while (!in.empty()) {
    size_t n = std::min(in.size(), kMaxUpdate);
    size_t at = out.size();
    out.resize(at + n);
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
    int ok = encrypt ? EVP_EncryptUpdate(ctx, dst, &len, Bytes(in), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, dst, &len, Bytes(in), static_cast<int>(n));
    if (ok != 1) return false;
    // The library reports how many bytes it wrote; cutting out to that length lets the next piece
    // follow without a gap.
    out.resize(at + static_cast<size_t>(len));
    in.remove_prefix(n);
  }
  return true;
}

}  // namespace

GcmCipher::GcmCipher(std::string_view passPhrase) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 is always available in the default provider; a failure here means a
  // broken library, and an all-zero key would silently weaken every text.
  if (EVP_Digest(passPhrase.data(), passPhrase.size(), digest, &len, EVP_md5(), nullptr) != 1)
    abort();
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  static_assert(kGcmKeySize == 2 * 16, "the key is the hex text of a 16-byte MD5");
  std::copy_n(hex.begin(), kGcmKeySize, key_.begin());
}

GcmCipher::~GcmCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> GcmCipher::Seal(std::string_view plain) const {
  // The buffer starts as the nonce alone. Set-up reads the nonce from it before Update appends to
  // it and may move its storage.
  std::string sealed(kGcmNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(sealed.data()), kGcmNonceSize) != 1) {
    return Error::New("aes-256-gcm: no random nonce");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // No nonce length is set, because 12 bytes is OpenSSL's default for GCM; another kGcmNonceSize
  // would need an extra set-up call here and in Open.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), Bytes(sealed)) != 1) {
    return CipherError("set-up");
  }
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];  // GCM writes nothing at the end
  int len = 0;
  if (!Update(ctx.get(), true, plain, sealed) || EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1) {
    return CipherError("encryption");
  }
  size_t at = sealed.size();
  sealed.resize(at + kGcmTagSize);
  // The tag exists only once EVP_EncryptFinal_ex has succeeded, so this call has to stay after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, sealed.data() + at) != 1) {
    return CipherError("tag");
  }
  return HexEncode(sealed);
}

Result<std::string> GcmCipher::Open(std::string_view sealedHex) const {
  auto raw = HexDecode(sealedHex);
  if (!raw) return raw.error();
  std::string_view data = *raw;
  if (data.size() < kGcmNonceSize) return Error::New("aes-256-gcm: text shorter than its nonce");
  std::string_view nonce = data.substr(0, kGcmNonceSize);
  data.remove_prefix(kGcmNonceSize);
  // A text of 24 hex digits decodes to 12 bytes, passes the nonce check and leaves 0 bytes here,
  // fewer than the 16 of a tag.
  if (data.size() < kGcmTagSize) return ErrAuthFailed;
  std::string tag(data.substr(data.size() - kGcmTagSize));
  data.remove_suffix(kGcmTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), Bytes(nonce)) != 1) {
    return CipherError("set-up");
  }
  std::string plain;
  plain.reserve(data.size());
  if (!Update(ctx.get(), false, data, plain)) return CipherError("decryption");
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return CipherError("tag");
  }
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    // Update has already written plaintext that nothing vouches for, so it is wiped when the tag
    // does not match.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrAuthFailed;
  }
  return plain;
}

}  // namespace hovar::sysutils
