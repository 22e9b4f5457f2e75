// hovar-board: makes a sandbox board root for a host build of hovar.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "board/board.h"

namespace {

constexpr char kUsage[] =
    "usage: hovar-board [--env KEY=VALUE]... [--no-env KEY]... ROOT\n"
    "Makes a sandbox board under ROOT (missing or an empty folder).\n"
    "  --env KEY=VALUE  set a boot-environment entry (replaces the default value)\n"
    "  --no-env KEY     leave a boot-environment entry out\n"
    "The administrator's password is written to ROOT/run/admin-password.\n";

// Returns the exit status, so main can report and leave in one statement. Usage errors give the
// same 2.
int Fail(const std::string& message) {
  fprintf(stderr, "hovar-board: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Starts with the default environment. Options edit it in command-line order, so a later --env
  // or --no-env for the same key wins.
  hovar::board::BoardOptions options;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // An option that lacks its value does not match here and ends in the usage error below.
    if ((arg == "--env" || arg == "--no-env") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--no-env") {
        hovar::board::UnsetEnv(options.env, value);
        continue;
      }
      // Splits at the first '=', so "bootargs=a=b" sets bootargs to "a=b".
      size_t eq = value.find('=');
      if (eq == std::string_view::npos)
        return Fail("--env needs KEY=VALUE, got " + std::string(value));
      hovar::board::SetEnv(options.env, value.substr(0, eq), value.substr(eq + 1));
      continue;
    }
    // Catches unknown options and a second ROOT alike.
    if (arg.starts_with("-") || !root.empty()) {
      fputs(kUsage, stderr);
      return 2;
    }
    root = arg;
  }
  if (root.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Nothing is written before this call, so argument errors leave no board behind.
  if (hovar::Error err = hovar::board::MakeBoard(root, options)) return Fail(err.Text());
  return 0;
}
