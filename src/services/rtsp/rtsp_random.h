// Numbers from the system's cryptographic random source (getrandom), for
// session ids that a client cannot guess.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>

namespace hovar::rtsp {

uint32_t CryptoRandom32();

}  // namespace hovar::rtsp
