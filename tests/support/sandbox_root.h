// A throw-away sandbox board root for unit tests: a fresh folder with run/
// and dev/, HOVAR_ROOT pointing at it and the platform layer initialised.
//
// Thread-safety: construct and destroy on the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace hovar::testing {

class SandboxRoot {
 public:
  SandboxRoot() {
    char tmpl[] = "/tmp/hovar-sandbox-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::create_directories(root_ / "dev");
    setenv("HOVAR_ROOT", root_.c_str(), 1);
    if (Error err = platform::Init()) ADD_FAILURE() << err.Text();
  }
  ~SandboxRoot() {
    unsetenv("HOVAR_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Where a board path lives inside the sandbox.
  std::filesystem::path operator/(std::string_view boardPath) const {
    return root_ / std::filesystem::path(boardPath).relative_path();
  }

 private:
  std::filesystem::path root_;
};

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteWholeFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace hovar::testing
