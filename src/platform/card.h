// The memory card seam: its whole-disk block device, the kernel's re-read of
// its partition table, mounting, the mount table and file-system types.
//
// Board (HOVAR_PLATFORM_BOARD): the real calls (block ioctls, mount(2),
// umount2(2), statfs(2), /proc/self/mounts).
// Host (HOVAR_PLATFORM_HOST): a stand-in that never mounts or re-reads a host
// device. The card is an image file at the mapped disk path (512-byte logical
// and physical sectors unless ForTestSetCardSectorSizes says otherwise). A
// re-read of the partition table reads the image's MBR and creates or removes
// the stand-in partition node ("<disk>p1") to match. Mount accepts a partition
// that holds a FAT boot sector (any FAT type, as vfat does) and fails with
// EINVAL otherwise; the mount table lives in $HOVAR_ROOT/run/card.mount, so it
// outlives the process as a kernel mount would. A card's files live in the
// folder "<disk image>.files" while it is not mounted; mounting moves that
// folder onto the (empty) mount point, unmounting moves it back and leaves an
// empty mount point, or drops the files when the image is gone (the card was
// pulled; tools/sd-card keeps them in the image). A re-read of the partition
// table drops the card's files (a format) and, inside a network namespace,
// announces the partition on the kernel's event socket as the kernel does. FsType answers the FAT
// magic for a mounted mount point and the real statfs type otherwise. Space of a mounted card is
// that of the image's FAT data area, less the clusters its folder's files and folders take, and a
// write to a recording file that no longer fits fails with ENOSPC, so the stand-in fills as a card
// does. That count is kept from the file system's change events (a write, a delete, a format, by
// anyone), so a question costs no walk of the card; the slow-card switch is read when it changes. Every call appends a line to run/card.trace; while run/card.hold exists, a re-read waits
// before it returns (a fault hook that holds a format in the middle). While run/card.slow exists,
// every write of a recording file first waits the milliseconds written in it (2000 when it holds no
// number), or until the file is removed: a slow or stalled card.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::platform {

// statfs's type of a FAT file system (MSDOS_SUPER_MAGIC).
inline constexpr int64_t kFatMagic = 0x4D44;

// An open whole-disk device and what it reports about itself.
struct CardDisk {
  std::string path;  // board path
  int fd = -1;
  uint64_t sizeBytes = 0;
  uint32_t logicalSector = 0;
  uint32_t physicalSector = 0;
};

// Opens the disk for reading and writing, close-on-exec.
[[nodiscard]] Result<CardDisk> OpenCard(std::string_view boardPath);
// Closes the descriptor; the error of close(2), if any.
[[nodiscard]] Error CloseCard(CardDisk& disk);
// Has the kernel re-read the partition table (BLKRRPART).
[[nodiscard]] Error RereadPartitions(const CardDisk& disk);

// mount(2) and umount2(2) with board paths; 0 on success, else the errno.
[[nodiscard]] int Mount(std::string_view source, std::string_view target, std::string_view fsType,
                        unsigned long flags);
[[nodiscard]] int Unmount(std::string_view target, int flags);

// What "mount" prints: one "<source> on <target> type <type> (<options>)" line
// per mount.
[[nodiscard]] Result<std::string> MountTable();
// The same lines from the kernel's table ("/proc/self/mounts": "<source>
// <target> <type> <options> <dump> <pass>", blanks in fields as octal escapes).
[[nodiscard]] std::string MountTableFromProc(std::string_view mounts);

// The file-system type that statfs(2) reports for path.
[[nodiscard]] Result<int64_t> FsType(std::string_view path);

// The size of the file system that holds path and the bytes still free on it,
// as statvfs(2) reports them.
struct CardSpace {
  uint64_t total = 0;
  uint64_t free = 0;
};
[[nodiscard]] Result<CardSpace> SpaceOf(std::string_view path);

// Called by a recording file's writer before it writes bytes to boardPath.
// Board: nothing. Host: the slow-card fault hook, then ENOSPC when a mounted
// stand-in card has no room for them (see above).
[[nodiscard]] Error BeforeCardWrite(std::string_view boardPath, uint64_t bytes);

// Host only: the sector sizes the stand-in reports from now on.
void ForTestSetCardSectorSizes(uint32_t logical, uint32_t physical);

}  // namespace hovar::platform
