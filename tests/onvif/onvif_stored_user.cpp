// Prints a "users" entry as the store keeps it (login and password scrambled),
// so end-to-end tests can add users: onvif-stored-user LOGIN PASSWORD ROLE
#include <cstdio>

#include "fakes.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LOGIN PASSWORD ROLE\n", argv[0]);
    return 2;
  }
  std::printf("%s\n", hovar::testing::StoredUser(argv[1], argv[2], argv[3]).dump().c_str());
  return 0;
}
