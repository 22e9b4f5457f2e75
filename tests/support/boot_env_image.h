// Boot-environment flash images made with the boot loader's own mkenvimage
// tool (u-boot-tools), for tests of the code that reads them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox_root.h"

namespace hovar::testing {

inline constexpr size_t kTestEnvOffset = 0x1E0000;
inline constexpr size_t kTestEnvSize = 16 * 1024;

// Writes sandbox/dev/mtdblock0: erased flash up to the environment block,
// then mkenvimage's block for entries (one "key=value" per line). Each patch
// overwrites the block's bytes at its offset afterwards, to put leftovers
// behind the environment's end.
inline void WriteBootEnvImage(const SandboxRoot& sandbox, std::string_view entries,
                              const std::vector<std::pair<size_t, std::string>>& patches = {}) {
  std::filesystem::path text = sandbox.path() / "run/env.txt";
  std::filesystem::path block = sandbox.path() / "run/env.bin";
  WriteWholeFile(text, entries);
  std::string cmd = "mkenvimage -s " + std::to_string(kTestEnvSize) + " -o " + block.string() +
                    " " + text.string();
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  std::string env = ReadWholeFile(block);
  ASSERT_EQ(env.size(), kTestEnvSize);
  for (const auto& [at, bytes] : patches) env.replace(at, bytes.size(), bytes);
  WriteWholeFile(sandbox / "/dev/mtdblock0", std::string(kTestEnvOffset, '\xff') + env);
}

}  // namespace hovar::testing
