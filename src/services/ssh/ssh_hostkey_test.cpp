#include "services/ssh/ssh_hostkey.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sandbox_root.h"

namespace hovar::ssh {
namespace {

// A fixed test key, and its public half as `openssl pkey -pubout` prints it.
constexpr char kTestKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBXsMaolKd83KFuokHUO0/kc3TH6wm3UTfgUQn4crKMN\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kTestKeyPubout[] = "MCowBQYDK2VwAyEAOEqjTH+1BuqBS2J6NiNwI5v5UpQFW+evGdk6HJlvLzE=";
// An elliptic-curve key: a private key, but not one the server may use.
constexpr char kEcKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb9s4V4ttLFWLaRQv\n"
    "8+JK85Ivo0tgJJWTNLGBpx3ebx+hRANCAATsfq6mUZG2t3DKRHzCciP5vc0vuBSV\n"
    "fYpI0HC24oFoaDreSIv6LZMRLtHKqw1/X5jFMhHo54vT49N2LVeigmt8\n"
    "-----END PRIVATE KEY-----\n";

std::string Base64Decode(std::string_view b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return "";
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The public key libssh derives from the converted key, as its wire blob.
std::string LibsshPublicBlob(const std::string& opensshPem) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(opensshPem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    return "";
  char* b64 = nullptr;
  std::string blob;
  if (ssh_key_type(key) == SSH_KEYTYPE_ED25519 &&
      ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
    blob = Base64Decode(b64);
  }
  ssh_string_free_char(b64);
  ssh_key_free(key);
  return blob;
}

std::string RawPublicKey(const std::string& blob) {
  // string "ssh-ed25519", then string of the 32 key bytes
  const std::string prefix = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  if (blob.size() != prefix.size() + 32 || !blob.starts_with(prefix)) return "";
  return blob.substr(prefix.size());
}

TEST(HostKey, ConvertedKeyHasThePublicHalfOpenSslShows) {
  Result<std::string> converted = OpenSshPrivateKey(kTestKey);
  ASSERT_TRUE(converted.ok()) << converted.error().Text();
  EXPECT_TRUE(converted->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  // The SubjectPublicKeyInfo of an Ed25519 key ends with the 32 key bytes.
  std::string spki = Base64Decode(kTestKeyPubout);
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(RawPublicKey(LibsshPublicBlob(*converted)), spki.substr(12));
}

TEST(HostKey, GeneratedKeysAreNewPkcs8Ed25519Keys) {
  Result<std::string> a = GenerateHostKeyPem();
  Result<std::string> b = GenerateHostKeyPem();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *a;
  EXPECT_NE(*a, *b);
  Result<std::string> converted = OpenSshPrivateKey(*a);
  ASSERT_TRUE(converted.ok()) << converted.error().Text();
  EXPECT_FALSE(RawPublicKey(LibsshPublicBlob(*converted)).empty());
}

TEST(HostKey, RefusesWhatIsNotAnEd25519PrivateKey) {
  for (const char* pem :
       {kEcKey, "", "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n",
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAOEqjTH+1BuqBS2J6NiNwI5v5UpQFW+evGdk6HJlvLzE=\n"
        "-----END PUBLIC KEY-----\n"}) {
    EXPECT_FALSE(OpenSshPrivateKey(pem).ok()) << pem;
  }
}

TEST(HostKey, WrittenWithOwnerOnlyAccess) {
  testing::SandboxRoot root;
  const std::string path = (root.path() / "ssh_server.crt").string();
  ASSERT_FALSE(WriteNewHostKey(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(OpenSshPrivateKey(text).ok());
}

}  // namespace
}  // namespace hovar::ssh
