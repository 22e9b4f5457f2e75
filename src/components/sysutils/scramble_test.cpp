/*
 * Round-trips login and password pairs through the four scrambling functions and pins the error
 * texts for damaged stored fields. The encoders take the plain pair and the decoders the stored
 * pair, so reading back either value needs both stored fields.
 */
#include "components/sysutils/scramble.h"

#include <gtest/gtest.h>

#include <string>

namespace hovar::sysutils {
namespace {

TEST(ScrambleTest, StoredPairGivesLoginAndPasswordBack) {
  struct Case {
    std::string login, password;
  } cases[] = {
      {"admin", "p4ssw0rd"},    // 5 / 8
      {"operator1234", "abc"},  // 12 / 3
      {"viewer", ""},           // empty password: only the mask applies
      {"", "secret"},           // empty login
      {"", ""},
      {"\xc3\xa9l\xc3\xa8ve", "m\xc3\xb6t\x01\xff"},  // UTF-8 and arbitrary bytes
  };
  for (const auto& c : cases) {
    auto storedPassword = PasswordEncrypt(c.login, c.password);
    auto storedLogin = UserEncrypt(c.login, c.password);
    ASSERT_TRUE(storedPassword.ok() && storedLogin.ok());
    // Each byte becomes two hex digits, so "p4ssw0rd" is stored as 16 characters, and the length
    // of the other field has no influence.
    EXPECT_EQ(storedPassword->size(), 2 * c.password.size());
    EXPECT_EQ(storedLogin->size(), 2 * c.login.size());
    EXPECT_EQ(storedPassword->find_first_not_of("0123456789abcdef"), std::string::npos);
    if (!c.password.empty()) {
      EXPECT_NE(*storedPassword, HexEncode(c.password)) << "never the plain text";
    }

    auto login = UserDecrypt(*storedLogin, *storedPassword);
    auto password = PasswordDecrypt(*storedLogin, *storedPassword);
    ASSERT_TRUE(login.ok()) << login.error().Text();
    ASSERT_TRUE(password.ok()) << password.error().Text();
    EXPECT_EQ(*login, c.login);
    EXPECT_EQ(*password, c.password);
  }
}

TEST(ScrambleTest, MalformedStoredFieldsFailWithTheDecodersError) {
  const std::string login = *UserEncrypt("admin", "p4ssw0rd");
  const std::string password = *PasswordEncrypt("admin", "p4ssw0rd");
  // Each row damages one field and leaves the other intact. Dropping the first digit leaves 15, an
  // odd count, while putting "g" in its place keeps 16, so only the invalid byte (0x67) can be
  // reported.
  struct Case {
    std::string storedLogin, storedPassword, wantErr;
  } cases[] = {
      {"zz" + login.substr(2), password, "encoding/hex: invalid byte: U+007a"},
      {login + "a", password, "encoding/hex: odd length hex string"},
      {login, password.substr(1), "encoding/hex: odd length hex string"},
      {login, "g" + password.substr(1), "encoding/hex: invalid byte: U+0067"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordDecrypt(c.storedLogin, c.storedPassword).error().Text(), c.wantErr)
        << c.storedLogin << " / " << c.storedPassword;
  }
  // The login decoder must also reject a damaged login, with the same text as the password
  // decoder.
  EXPECT_EQ(UserDecrypt(login + "a", password).error().Text(),
            "encoding/hex: odd length hex string");
}

}  // namespace
}  // namespace hovar::sysutils
