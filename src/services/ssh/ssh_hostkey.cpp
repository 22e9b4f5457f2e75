#include "services/ssh/ssh_hostkey.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <vector>

#include "components/config/config_file.h"
#include "interfaces/byte_io.h"

namespace hovar::ssh {
namespace {

constexpr size_t kEd25519KeySize = 32;  // seed and public key alike
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};
// The private section is padded to the block size of its cipher ("none": 8).
constexpr size_t kPrivateBlockSize = 8;
constexpr size_t kPemLineLength = 70;
constexpr mode_t kHostKeyMode = 0600;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The first queued OpenSSL error, and an empty queue afterwards.
std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Wipes a buffer that held key material when it goes.
template <class T>
struct Wiped {
  T data{};
  ~Wiped() { OPENSSL_cleanse(data.data(), data.size()); }
};

void PutString(ByteWriter& w, std::span<const uint8_t> bytes) {
  w.U32(static_cast<uint32_t>(bytes.size()));
  w.Bytes(bytes);
}

void PutString(ByteWriter& w, std::string_view text) {
  PutString(w, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Base64Lines(std::span<const uint8_t> bytes) {
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i < b64.size(); i += kPemLineLength) {
    out += b64.substr(i, kPemLineLength);
    out += '\n';
  }
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

}  // namespace

Result<std::string> GenerateHostKeyPem() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error::New(OpenSslError("Ed25519 key generation failed"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error::New(OpenSslError("PEM encoding failed"));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return pem;
}

Error WriteNewHostKey(const std::string& path) {
  Result<std::string> pem = GenerateHostKeyPem();
  if (!pem) return pem.error();
  Error err = config::WriteFileAtomic(path, *pem, kHostKeyMode);
  OPENSSL_cleanse(pem->data(), pem->size());
  return err;
}

Result<std::string> OpenSshPrivateKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::New(OpenSslError("out of memory"));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::New(OpenSslError("no private key in PEM data"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error::New("not an Ed25519 key");

  Wiped<std::array<uint8_t, kEd25519KeySize>> seed;
  std::array<uint8_t, kEd25519KeySize> pub{};
  size_t seedLen = seed.data.size();
  size_t pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data.data(), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 ||
      seedLen != kEd25519KeySize || pubLen != kEd25519KeySize) {
    return Error::New(OpenSslError("cannot read the raw Ed25519 key"));
  }

  ByteWriter pubBlob;
  PutString(pubBlob, kKeyType);
  PutString(pubBlob, pub);

  // The private section: two equal check words, the key (OpenSSH keeps the
  // 64-byte form, seed then public key), an empty comment, then padding.
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return Error::New(OpenSslError("no random check word"));
  }
  ByteWriter priv;
  priv.U32(check);
  priv.U32(check);
  PutString(priv, kKeyType);
  PutString(priv, pub);
  priv.U32(2 * kEd25519KeySize);
  priv.Bytes(seed.data);
  priv.Bytes(pub);
  PutString(priv, std::string_view());
  for (uint8_t pad = 1; priv.Size() % kPrivateBlockSize != 0; ++pad) priv.U8(pad);

  ByteWriter out;
  out.Bytes(
      std::span(reinterpret_cast<const uint8_t*>(kOpenSshMagic.data()), kOpenSshMagic.size()));
  PutString(out, "none");  // cipher
  PutString(out, "none");  // key derivation
  PutString(out, "");      // its options
  out.U32(1);              // one key
  std::vector<uint8_t> pubBytes = std::move(pubBlob).Take();
  PutString(out, pubBytes);
  Wiped<std::vector<uint8_t>> privBytes{std::move(priv).Take()};
  PutString(out, privBytes.data);
  if (!out.ok()) return Error::New("openssh key encoding failed");

  Wiped<std::vector<uint8_t>> blob{std::move(out).Take()};
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + Base64Lines(blob.data) +
         "-----END OPENSSH PRIVATE KEY-----\n";
}

}  // namespace hovar::ssh
