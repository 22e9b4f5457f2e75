// The server's host key: an Ed25519 key kept as a PKCS #8 PEM file, and its
// conversion into the OpenSSH private-key form that the SSH library accepts
// for key exchange.
//
// Thread-safety: plain functions; callers serialise writers of one file.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::ssh {

// Board path of the host key.
inline constexpr std::string_view kHostKeyPath = "/user_data/ssh_server.crt";

// A new Ed25519 key from the cryptographic random source, as a PKCS #8 PEM
// text ("-----BEGIN PRIVATE KEY-----").
Result<std::string> GenerateHostKeyPem();

// Writes a new key to path (a machine path) atomically with mode 0600.
Error WriteNewHostKey(const std::string& path);

// The same key in the "openssh-key-v1" PEM form, unencrypted. Fails when pem
// is not an Ed25519 private key.
Result<std::string> OpenSshPrivateKey(std::string_view pem);

}  // namespace hovar::ssh
