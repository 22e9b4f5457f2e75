/*
 * Builds the path and argument vector and calls execve, which does not return on success, so the
 * line after it runs only on failure and reports errno.
 */
#include "services/streamd/mstar/video/setup_script.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace hovar::streamd::video {

Error ExecSetupScript(std::string_view boardPath, const std::string& model) {
  const std::string path = platform::MapPath(boardPath);
  std::string arg0 = "setSensor";
  std::string arg1 = model;
  // execve takes pointers to non-const characters, hence the local strings; the null marks the
  // end.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ::execve(path.c_str(), argv, environ);
  return Error::New(path + ": " + std::strerror(errno));
}

}  // namespace hovar::streamd::video
