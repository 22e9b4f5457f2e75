// The "ssh" service: an SSH server on the TCP port of section "ssh" that
// gives full-rights users of the user store a shell and remote commands. The
// host key "/user_data/ssh_server.crt" is made on first start and kept.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::ssh {

// Registers the checker and change handler of section "ssh". c must outlive
// the service.
std::shared_ptr<Service> NewSsh(Components* c);

}  // namespace hovar::ssh
