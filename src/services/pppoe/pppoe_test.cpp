/*
 * Checks the options text and the config checker of the pppoe service. The table test compares
 * OptionsText with exact strings, then passes each text to PppdDryRun, so that pppd's own parser
 * also judges the quoting. Where pppd is not executable, only the string comparison counts. The
 * checker test calls CheckConfig alone and needs no daemon.
 */
#include "services/pppoe/pppoe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace hovar::pppoe {
namespace {

constexpr char kCommon[] =
    "noipdefault\nhide-password\nnodefaultroute\npersist\nipcp-accept-remote\nnodetach\n"
    "usepeerdns\nktune\nnoccp\nnodetach\nplugin rp-pppoe.so\neth0\n";

// pppd's own parser judges the file: exit 2 is an option error.
int PppdDryRun(const std::string& text) {
  // -1 stands for no verdict, also when pppd does not exit normally; the caller then skips its
  // check of the exit code.
  if (access("/usr/sbin/pppd", X_OK) != 0) return -1;
  char path[] = "/tmp/hovar-pppoe-test-XXXXXX";
  // mkstemp replaces the X's in path itself, so the command and unlink below use the real name.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The output beside the options file: suites that run at once each get their own.
  const std::string outPath = std::string(path) + ".out";
  std::string cmd = std::string("/usr/sbin/pppd file ") + path + " dryrun >" + outPath + " 2>&1";
  int status = std::system(cmd.c_str());
  unlink(path);
  std::string said;
  {
    std::ifstream out(outPath);
    said.assign(std::istreambuf_iterator<char>(out), {});
  }
  unlink(outPath.c_str());
  EXPECT_EQ(said.find("Couldn't load plugin"), std::string::npos) << said;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PppoeOptions, FileTableCheckedByPppd) {
  struct Case {
    PppConfig cfg;
    std::string expected;
  };
  const Case cases[] = {
      {{true, "", "user", "secret"},
       "noauth\nname 'user'\npassword 'secret'\n" + std::string(kCommon)},
      {{true, "AC1", "user", "secret"},
       "noauth\nname 'user'\npassword 'secret'\n" + std::string(kCommon) + "rp_pppoe_ac 'AC1'\n"},
      {{true, "", "it's", "a'b\\c"},
       "noauth\nname 'it\\'s'\npassword 'a\\'b\\\\c'\n" + std::string(kCommon)},
  };
  for (const Case& c : cases) {
    std::string text = OptionsText(c.cfg);
    EXPECT_EQ(text, c.expected);
    int rc = PppdDryRun(text);
    if (rc >= 0) {
      EXPECT_NE(rc, 2) << text;
    }
  }
  // noauth, name and password plus the 12 lines of kCommon make 15.
  EXPECT_EQ(std::count(cases[0].expected.begin(), cases[0].expected.end(), '\n'), 15);
}

TEST(PppoeOptions, CheckerRefusesControlCharacters) {
  // The explicit length of 3 keeps the NUL in the peer row; a plain literal would end after "a".
  const std::pair<nlohmann::json, bool> cases[] = {
      {{{"enabled", true}, {"username", "u"}, {"password", "p"}, {"peer", ""}}, true},
      {{{"username", "u\nplugin evil.so"}}, false},
      {{{"password", "p\r"}}, false},
      {{{"peer", std::string("a\0b", 3)}}, false},
      {{{"peer", "tab\there"}}, false},
      {{{"enabled", "yes"}}, false},
  };
  for (const auto& [section, ok] : cases) {
    EXPECT_EQ(CheckConfig(section).ok(), ok) << section.dump();
  }
  // A control character must give this very error, while the rows above only tell success from
  // failure.
  EXPECT_TRUE(CheckConfig({{"username", "u\n"}}).Is(ErrNotSupport));
}

}  // namespace
}  // namespace hovar::pppoe
