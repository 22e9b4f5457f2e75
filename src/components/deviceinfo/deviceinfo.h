// The device status record: what the device is (model, serial number, MAC
// address, build identity) and how it is doing (uptime, free memory, time).
//
// Thread-safety: the returned object is safe for concurrent use.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"
#include "interfaces/logger.h"

namespace hovar::deviceinfo {

// Build identity of this firmware and its web interface.
inline constexpr char kWebHash[] = "f306bf67";
inline constexpr char kWebDate[] = "2023-05-15T18:08:51+09:00";
inline constexpr char kFirmwareVersion[] = "1.0.18";
inline constexpr char kFirmwareDate[] = "2023-05-19-14:12:04";

// Reads the fixed fields from board (model, "ZORVA_SN", "ethaddr").
std::shared_ptr<DeviceInfo> NewDeviceInfo(std::shared_ptr<Logger> log,
                                          std::shared_ptr<BoardInfo> board);

}  // namespace hovar::deviceinfo
