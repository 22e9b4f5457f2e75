// Formatting the memory card: one MBR partition of type FAT32 (LBA) from
// logical sector 2048 to the end of the card, holding a FAT32 file system.
//
// Thread-safety: pure planning; the writers use the disk they are given and
// must not run twice at once on one card.
#pragma once

#include <cstdint>
#include <string_view>

#include "interfaces/error.h"
#include "platform/card.h"

namespace hovar::sdcard {

// The volume label: FAT gives it 11 bytes.
inline constexpr std::string_view kVolumeLabel = "videoArchiv";
static_assert(kVolumeLabel.size() == 11);

// First sector of the partition, in logical sectors: 1 MiB on 512-byte
// sectors, which keeps the file system aligned to the card's erase blocks.
inline constexpr uint32_t kPartitionStart = 2048;
// FAT32 needs at least this many clusters, or readers take it for FAT16.
inline constexpr uint32_t kMinFat32Clusters = 65525;

// Where everything goes; sectors are logical sectors of bytesPerSector.
struct FatLayout {
  uint32_t bytesPerSector = 0;
  uint32_t partitionStart = 0;
  uint32_t partitionSectors = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatSectors = 0;  // per FAT; there are two
  uint32_t clusters = 0;
};

// The layout for a card of sizeBytes with logicalSector-byte sectors. A card
// too small for FAT32 or with more than 2^32-1 sectors is refused.
Result<FatLayout> PlanCard(uint64_t sizeBytes, uint32_t logicalSector);

// Writes a new MBR with the one partition and clears the gap before it.
[[nodiscard]] Error WritePartitionTable(const platform::CardDisk& disk, const FatLayout& layout);

// Writes the FAT32 file system into the partition: boot sector, FS
// information sector and their backups, both FATs, and the root directory
// with the volume label. The rest of the card is left as it was.
[[nodiscard]] Error MakeFat32(const platform::CardDisk& disk, const FatLayout& layout,
                              uint32_t volumeId);

// The whole format: plan, MBR, the kernel's re-read of the partition table,
// then the file system with a random volume id.
[[nodiscard]] Error FormatCard(const platform::CardDisk& disk);

}  // namespace hovar::sdcard
