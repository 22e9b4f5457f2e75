/*
 * Feeds ParseUevent hand-built messages in the kernel's layout and checks the event kind or the
 * exact error text of each. No socket is opened, so NlSock is not covered here.
 */
#include "services/sdcard/udev/udev.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hovar::sdcard::udev {
namespace {

using std::string_literals::operator""s;

// The parser takes action and path from head alone, so the ACTION and DEVPATH entries may differ
// from it. The s suffix keeps the NUL bytes that would end a plain C string, and the closing NUL
// gives the empty last part that the parser skips.
std::string Event(const std::string& head, const std::string& subsystem = "block") {
  return head + "\0ACTION=x\0DEVPATH=/devices/soc0/mmc0/block\0SUBSYSTEM="s + subsystem +
         "\0MAJOR=179\0"s;
}

TEST(ParseUevent, Table) {
  // Kinds are chosen by the end of the path, so appending /mmcblk0p1 turns the card into its
  // partition.
  const std::string card = "/devices/soc0/soc/1f282000.sdmmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
  struct Case {
    std::string name;
    std::string msg;
    // 0 is also kCardRemoved, so it marks nothing in the error rows and is not compared there.
    int kind;           // when error is empty
    std::string error;  // expected text
  } cases[] = {
      {"card added", Event("add@" + card), kCardAdded, ""},
      {"partition added", Event("add@" + card + "/mmcblk0p1"), kPartitionAdded, ""},
      {"card removed", Event("remove@" + card), kCardRemoved, ""},
      {"partition removed", Event("remove@" + card + "/mmcblk0p1"), 0, "not support"},
      {"another disk", Event("add@/devices/virtual/block/loop0"), 0, "not support"},
      {"network device", Event("add@" + card, "net"), 0, "not support"},
      {"change", Event("change@" + card), 0, "not support"},
      {"udev relay", "libudev\0"s + std::string(40, '\x01') + Event("add@" + card), 0,
       "unexpected libudev message"},
      {"entry without =", "add@" + card + "\0SUBSYSTEM=block\0BROKEN\0"s, 0, "wrong uevent env"},
      {"entry with two =", "add@" + card + "\0A=b=c\0"s, 0, "wrong uevent env"},
      {"no @", "add " + card + "\0SUBSYSTEM=block\0"s, 0, "wrong uevent format"},
      {"empty", "", 0, "wrong uevent format"},
  };
  for (const Case& c : cases) {
    Result<int> got =
        ParseUevent(std::span(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.kind) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace hovar::sdcard::udev
