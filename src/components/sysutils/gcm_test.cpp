// Data encryption through SysUtils, judged by an independent AES-GCM
// implementation (python3-cryptography).
#include <gtest/gtest.h>

#include <string>

#include "components/sysutils/scramble.h"
#include "components/sysutils/sysutils.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"

namespace hovar::sysutils {
namespace {

// Derives the key from the phrase itself, so the derivation is checked too.
// argv: phrase, "seal" or "open", hex input; prints hex output, nothing on failure.
constexpr char kPeer[] = R"(
import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
phrase, mode, data = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
gcm = AESGCM(hashlib.md5(phrase.encode()).hexdigest().encode())
if mode == "seal":
    nonce = os.urandom(12)
    print((nonce + gcm.encrypt(nonce, data, None)).hex())
else:
    print(gcm.decrypt(data[:12], data[12:], None).hex())
)";

// Python's print ends its output with a newline; it is stripped so that the result compares
// directly with HexEncode's text.
std::string Peer(const std::string& phrase, const std::string& mode, const std::string& hex) {
  std::string out =
      hovar::testing::RunProgram({"/usr/bin/python3", "-c", kPeer, phrase, mode, hex}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class GcmTest : public ::testing::Test {
 protected:
  std::shared_ptr<SysUtils> Make(std::string phrase) {
    return New(
        log_, [] {}, std::move(phrase));
  }

  hovar::testing::SandboxRoot sandbox_;
  std::shared_ptr<hovar::testing::RecordingLogger> log_ =
      std::make_shared<hovar::testing::RecordingLogger>();
};

// The length is given because the text begins with a NUL, where a constructor without it would
// stop: 3 bytes, 6 letters, the newline and 0x80 make 11. The literal is split after \xff because
// the c and a of "camera" are hex digits and would be read as part of that escape.
const std::string kBinary(
    "\x00\x01\xff"
    "camera\n\x80",
    11);

TEST_F(GcmTest, RoundTripAndLayout) {
  auto utils = Make("TestPhraseOne");
  for (const std::string& plain :
       {std::string(), std::string("hello"), kBinary, std::string(100000, 'z')}) {
    auto sealed = utils->EncryptGCM(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    // The empty text still gives 2 * (12 + 0 + 16) = 56 digits, and the 100000-byte one gives
    // 200056.
    EXPECT_EQ(sealed->size(), 2 * (12 + plain.size() + 16)) << "hex of nonce, ciphertext and tag";
    EXPECT_EQ(sealed->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto opened = utils->DecryptGCM(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_NE(*utils->EncryptGCM("same"), *utils->EncryptGCM("same")) << "a fresh nonce every time";
}

TEST_F(GcmTest, AnyChangedHexDigitFails) {
  auto utils = Make("TestPhraseOne");
  const std::string sealed = *utils->EncryptGCM("the secret");
  // Both are in hex digits, two per byte. "the secret" has 10 bytes, so sealed has 24 + 20 + 32 =
  // 76 digits and the loop changes those at 0, 24, 43, 44 and 75.
  const size_t kNonceHex = 24;
  const size_t kTagHex = 32;
  // A digit in the nonce, the ciphertext's first and last, and the tag.
  for (size_t at : {size_t{0}, kNonceHex, sealed.size() - kTagHex - 1, sealed.size() - kTagHex,
                    sealed.size() - 1}) {
    std::string bad = sealed;
    // The new digit always differs from the old one and is still valid hex, so the failure comes
    // from the tag check and not from the decoder.
    bad[at] = bad[at] == '0' ? '1' : '0';
    auto opened = utils->DecryptGCM(bad);
    EXPECT_EQ(opened.error().Text(), "cipher: message authentication failed") << "digit " << at;
  }
  EXPECT_FALSE(Make("AnotherPhrase")->DecryptGCM(sealed).ok()) << "another key";
}

TEST_F(GcmTest, MalformedTextsFail) {
  auto utils = Make("TestPhraseOne");
  // The lengths sit at the edges of Open's checks: 22 digits are 11 bytes, one short of a nonce;
  // 24 are a nonce with nothing after it; 54 are 27 bytes, which leaves 15, one short of a tag.
  // The last two cases fail in the hex decoder, before any length is looked at.
  struct Case {
    std::string text;
    std::string wantErr;
  } cases[] = {
      {"", "aes-256-gcm: text shorter than its nonce"},
      {std::string(22, 'a'), "aes-256-gcm: text shorter than its nonce"},
      {std::string(24, 'a'), "cipher: message authentication failed"},  // nonce, no tag
      {std::string(54, 'a'), "cipher: message authentication failed"},  // nonce, tag too short
      {std::string(25, 'a'), "encoding/hex: odd length hex string"},
      {"zz" + std::string(60, 'a'), "encoding/hex: invalid byte: U+007a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils->DecryptGCM(c.text).error().Text(), c.wantErr) << c.text;
}

TEST_F(GcmTest, InteroperatesWithAnIndependentImplementation) {
  struct Case {
    std::shared_ptr<SysUtils> utils;
    std::string phrase;
  } cases[] = {
      {Make("TestPhraseOne"), "TestPhraseOne"},
      {New(log_, [] {}), kDefaultGcmPassPhrase},  // the default when no phrase is set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    for (const std::string& plain : {std::string("hello"), kBinary}) {
      // Both directions are tested, since a mistake shared by EncryptGCM and DecryptGCM would pass
      // a plain round trip. The data travels as hex because kBinary holds a NUL, which a program
      // argument cannot carry.
      EXPECT_EQ(Peer(c.phrase, "open", *c.utils->EncryptGCM(plain)), HexEncode(plain));
      std::string fromPeer = Peer(c.phrase, "seal", HexEncode(plain));
      auto opened = c.utils->DecryptGCM(fromPeer);
      // If the peer fails, fromPeer is empty and DecryptGCM rejects it as shorter than a nonce, so
      // the test stops here.
      ASSERT_TRUE(opened.ok()) << fromPeer << ": " << opened.error().Text();
      EXPECT_EQ(*opened, plain);
    }
  }
}

}  // namespace
}  // namespace hovar::sysutils
