/*
 * Lays out a card as one FAT32 partition and writes it through the descriptor of the whole card.
 * PlanCard does all the arithmetic and the refusals without touching the card; the writing
 * functions then trust its FatLayout and add the partition's start to their offsets themselves.
 * FormatCard fixes the order: plan, partition table, kernel re-read, file system. The sector
 * builders fill zeroed buffers from front to back, so a field's place follows from the widths of
 * those before it.
 */
#include "services/sdcard/sdcard_format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "interfaces/byte_io.h"
#include "interfaces/fmt.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard_random.h"

namespace hovar::sdcard {
namespace {

// MBR layout.
constexpr size_t kMbrSize = 512;
constexpr size_t kMbrDiskSignature = 440;
constexpr size_t kMbrFirstEntry = 446;
constexpr size_t kBootSignatureAt = 510;
constexpr uint8_t kTypeFat32Lba = 0x0B;
// CHS addressing as PC firmware translates it; beyond its reach the fields say so.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSectorsPerTrack = 63;
constexpr uint32_t kMaxCylinder = 1023;

// FAT32 volume layout.
constexpr uint32_t kReservedSectors = 32;
constexpr uint32_t kFatCount = 2;
constexpr uint32_t kFsInfoSector = 1;
constexpr uint32_t kBackupBootSector = 6;
constexpr uint32_t kRootCluster = 2;
constexpr uint8_t kMediaFixed = 0xF8;
constexpr uint32_t kFatEntrySize = 4;
// A FAT32 entry uses only its low 28 bits, which is why the top digit is zero.
constexpr uint32_t kEndOfChain = 0x0FFFFFFF;
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
constexpr uint8_t kExtendedBootSignature = 0x29;
constexpr uint8_t kFixedDiskDrive = 0x80;
constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStruct = 0x61417272;
constexpr uint32_t kFsInfoTrail = 0xAA550000;
constexpr size_t kFsInfoStructAt = 484;
constexpr size_t kFsInfoTrailAt = 508;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr size_t kDirEntrySize = 32;
// The boot code: jump over the parameter block to a halt loop (the partition
// is not bootable).
constexpr uint8_t kJump[] = {0xEB, 0x58, 0x90};
constexpr uint8_t kHaltLoop[] = {0xF4, 0xEB, 0xFD};
constexpr size_t kBootCodeAt = 0x5A;
constexpr std::string_view kOemName = "MSWIN4.1";
constexpr std::string_view kFsTypeName = "FAT32   ";

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
// Zeros are written in pieces of this size.
constexpr size_t kChunk = 1 << 20;

// Cluster size by volume size, as the common FAT32 tools choose it: small
// clusters on small cards so that they still reach kMinFat32Clusters.
uint32_t ClusterBytes(uint64_t volumeBytes) {
  // The limits are inclusive: a volume of exactly 8 GiB still gets 4096 bytes, one byte more gets
  // 8192.
  if (volumeBytes <= 260 * kMiB) return 512;
  if (volumeBytes <= 8 * kGiB) return 4096;
  if (volumeBytes <= 16 * kGiB) return 8192;
  if (volumeBytes <= 32 * kGiB) return 16384;
  return 32768;
}

// Sectors count from 1, heads and cylinders from 0. LBA 2048 is cylinder 0, head 32, sector 33,
// written as 32, 33, 0.
void PutChs(SpanWriter& w, uint32_t lba) {
  uint32_t c = lba / (kHeads * kSectorsPerTrack);
  uint32_t h = (lba / kSectorsPerTrack) % kHeads;
  uint32_t s = lba % kSectorsPerTrack + 1;
  if (c > kMaxCylinder) {
    c = kMaxCylinder;
    h = kHeads - 1;
    s = kSectorsPerTrack;
  }
  w.U8(static_cast<uint8_t>(h));
  // The cylinder has ten bits; its upper two share the sector's byte. At the limit of 1023/254/63
  // the three bytes are FE FF FF.
  w.U8(static_cast<uint8_t>(s | ((c >> 2) & 0xC0)));
  w.U8(static_cast<uint8_t>(c & 0xFF));
}

void PutText(SpanWriter& w, std::string_view text) {
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Error WriteAt(const platform::CardDisk& disk, uint64_t offset, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = pwrite(disk.fd, data.data(), data.size(), static_cast<off_t>(offset));
    // An interrupted call has written nothing and is simply repeated; a partial one goes on below
    // with the rest at a later offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New(n < 0 ? std::strerror(errno) : "short write");
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Error();
}

Error ZeroAt(const platform::CardDisk& disk, uint64_t offset, uint64_t size) {
  // The buffer is no larger than the job, and a size of zero writes nothing. 2.5 MiB goes out as
  // 1, 1 and 0.5 MiB.
  std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, zeros.size()));
    if (Error e = WriteAt(disk, offset, std::span(zeros.data(), n))) return e;
    offset += n;
    size -= n;
  }
  return Error();
}

// Date and time in the directory entries' packed form, in local time.
void DosTime(uint16_t& date, uint16_t& time) {
  time_t now = std::chrono::system_clock::to_time_t(platform::Now());
  struct tm t {};
  localtime_r(&now, &t);
  // The year has seven bits counted from 1980, so 2107 is the last it can hold; a clock outside
  // that range is pinned to the nearest end.
  int year = std::clamp(t.tm_year + 1900, 1980, 2107);
  date = static_cast<uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are stored halved to fit five bits: 23:59:30 becomes 23, 59 and 15.
  time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

// Every write moves the position on, so changing the width or order of one field shifts all that
// follow.
std::vector<uint8_t> BootSector(const FatLayout& l, uint32_t volumeId) {
  std::vector<uint8_t> b(l.bytesPerSector);
  SpanWriter w(b);
  w.Bytes(kJump);
  PutText(w, kOemName);
  w.U16LE(static_cast<uint16_t>(l.bytesPerSector));
  w.U8(static_cast<uint8_t>(l.sectorsPerCluster));
  w.U16LE(static_cast<uint16_t>(l.reservedSectors));
  w.U8(kFatCount);
  w.U16LE(0);  // root entries: FAT32 keeps its root in a cluster
  w.U16LE(0);  // 16-bit sector count: FAT32 uses the 32-bit one
  w.U8(kMediaFixed);
  w.U16LE(0);  // 16-bit FAT size
  w.U16LE(kSectorsPerTrack);
  w.U16LE(kHeads);
  w.U32LE(l.partitionStart);  // hidden sectors before the volume
  w.U32LE(l.partitionSectors);
  w.U32LE(l.fatSectors);
  w.U16LE(0);  // both FATs mirrored
  w.U16LE(0);  // version 0.0
  w.U32LE(kRootCluster);
  w.U16LE(kFsInfoSector);
  w.U16LE(kBackupBootSector);
  w.Zeros(12);
  w.U8(kFixedDiskDrive);
  w.U8(0);
  w.U8(kExtendedBootSignature);
  w.U32LE(volumeId);
  PutText(w, kVolumeLabel);
  PutText(w, kFsTypeName);
  static_assert(kBootCodeAt == 90);
  // With a label of 11 bytes the fields above add up to 90, so the halt loop lands at kBootCodeAt.
  // The assertion checks the constant alone, not the writer's position.
  w.Bytes(kHaltLoop);
  // The signature belongs at byte 510 even when sectors are larger than 512 bytes, so it isn't
  // placed from the sector's end.
  SpanWriter sig{std::span(b).subspan(kBootSignatureAt, 2)};
  sig.U16LE(0xAA55);
  return b;
}

std::vector<uint8_t> FsInfoSector(const FatLayout& l) {
  std::vector<uint8_t> b(l.bytesPerSector);
  SpanWriter w(b);
  w.U32LE(kFsInfoLead);
  // The 4 bytes of the lead signature are already written, so this arrives at byte 484.
  w.Skip(kFsInfoStructAt - 4);
  w.U32LE(kFsInfoStruct);
  w.U32LE(l.clusters - 1);    // free clusters: all but the root's
  w.U32LE(kRootCluster + 1);  // where the next search for a free one starts
  w.Skip(kFsInfoTrailAt - w.Size());
  w.U32LE(kFsInfoTrail);
  return b;
}

}  // namespace

Result<FatLayout> PlanCard(uint64_t sizeBytes, uint32_t logicalSector) {
  // A power of two has a single bit set, so ANDing it with itself minus one gives zero; 1000 would
  // fail here.
  if (logicalSector < 512 || logicalSector > 4096 || (logicalSector & (logicalSector - 1)) != 0) {
    return Errorf("unsupported sector size %d", logicalSector);
  }
  const uint64_t sectors = sizeBytes / logicalSector;
  // The partition entry holds start and length as 32-bit sector numbers.
  if (sectors > std::numeric_limits<uint32_t>::max()) {
    return Errorf("the card has %d sectors, more than an MBR can address", sectors);
  }
  FatLayout l;
  l.bytesPerSector = logicalSector;
  l.partitionStart = kPartitionStart;
  l.reservedSectors = kReservedSectors;
  // A card smaller than the start offset gives zero instead of wrapping, and is then refused for
  // having too few clusters.
  const uint64_t partition = sectors > kPartitionStart ? sectors - kPartitionStart : 0;
  l.partitionSectors = static_cast<uint32_t>(partition);
  // A small volume on 4096-byte sectors would get 512 / 4096 = 0 sectors per cluster, so one is
  // the least.
  l.sectorsPerCluster =
      std::max<uint32_t>(1, ClusterBytes(partition * logicalSector) / logicalSector);
  const uint64_t beyondReserved = partition > kReservedSectors ? partition - kReservedSectors : 0;
  // Enough FAT for every cluster the space could hold; a little of it stays unused.
  const uint64_t entries = beyondReserved / l.sectorsPerCluster + 2;
  const uint64_t fatSectors = (entries * kFatEntrySize + logicalSector - 1) / logicalSector;
  const uint64_t meta = kReservedSectors + kFatCount * fatSectors;
  const uint64_t clusters = partition > meta ? (partition - meta) / l.sectorsPerCluster : 0;
  // Readers tell FAT16 from FAT32 by the number of clusters, so a volume with too few would be
  // misread whatever its boot sector says.
  if (clusters < kMinFat32Clusters) {
    return Errorf("the card is too small for FAT32: %d clusters, at least %d needed", clusters,
                  kMinFat32Clusters);
  }
  if (clusters > kMaxFat32Clusters) return Errorf("too many clusters for FAT32: %d", clusters);
  l.fatSectors = static_cast<uint32_t>(fatSectors);
  l.clusters = static_cast<uint32_t>(clusters);
  return l;
}

Error WritePartitionTable(const platform::CardDisk& disk, const FatLayout& l) {
  // The buffer spans a whole sector, since a card with larger sectors can't take 512 bytes alone.
  // The three unused partition entries stay zero.
  std::vector<uint8_t> mbr(std::max<size_t>(kMbrSize, l.bytesPerSector));
  const uint32_t signature = RandomU32();
  SpanWriter w(mbr);
  w.Skip(kMbrDiskSignature);
  w.U32LE(signature);
  w.Skip(kMbrFirstEntry - w.Size());
  w.U8(0);  // not bootable
  PutChs(w, l.partitionStart);
  w.U8(kTypeFat32Lba);
  // The entry names the last sector inclusively, hence the minus one.
  PutChs(w, l.partitionStart + l.partitionSectors - 1);
  w.U32LE(l.partitionStart);
  w.U32LE(l.partitionSectors);
  w.Skip(kBootSignatureAt - w.Size());
  w.U16LE(0xAA55);
  // One check at the end covers all the writes above.
  if (!w.ok()) return Error::New("MBR layout");
  // Sector 0, then zeros up to the partition: no stale GPT header or boot
  // loader survives to confuse a reader.
  if (Error e = WriteAt(disk, 0, mbr)) return e;
  // The subtraction needs a partition that starts at or after the end of this buffer, as one
  // planned by PlanCard is meant to.
  return ZeroAt(disk, mbr.size(), uint64_t{l.partitionStart} * l.bytesPerSector - mbr.size());
}

Error MakeFat32(const platform::CardDisk& disk, const FatLayout& l, uint32_t volumeId) {
  const uint64_t bps = l.bytesPerSector;
  const uint64_t base = uint64_t{l.partitionStart} * bps;

  std::vector<uint8_t> reserved(l.reservedSectors * bps);
  std::vector<uint8_t> boot = BootSector(l, volumeId);
  std::vector<uint8_t> info = FsInfoSector(l);
  // The boot sector and the FSInfo sector behind it are written as pairs, at sectors 0 and 1 and
  // again at 6 and 7, so the backup is complete by itself.
  for (uint32_t first : {0u, kBackupBootSector}) {
    std::copy(boot.begin(), boot.end(), reserved.begin() + first * bps);
    std::copy(info.begin(), info.end(), reserved.begin() + (first + kFsInfoSector) * bps);
  }
  if (Error e = WriteAt(disk, base, reserved)) return e;

  std::vector<uint8_t> fatHead(bps);
  SpanWriter head(fatHead);
  // Entry 0 repeats the media byte of the boot sector in its low bits, giving 0x0FFFFFF8.
  head.U32LE(0x0FFFFF00 | kMediaFixed);
  head.U32LE(kEndOfChain);  // clean shut-down, no errors
  head.U32LE(kEndOfChain);  // the root directory's one cluster
  for (uint32_t i = 0; i < kFatCount; ++i) {
    uint64_t fat = base + (l.reservedSectors + uint64_t{i} * l.fatSectors) * bps;
    if (Error e = WriteAt(disk, fat, fatHead)) return e;
    // A zero entry means a free cluster. Old entries left here would show as space in use or as
    // broken chains.
    if (Error e = ZeroAt(disk, fat + bps, (uint64_t{l.fatSectors} - 1) * bps)) return e;
  }

  // The rest of the cluster has to be zero: a directory ends at the first entry whose first byte
  // is zero.
  std::vector<uint8_t> root(l.sectorsPerCluster * bps);
  uint16_t date = 0;
  uint16_t time = 0;
  DosTime(date, time);
  SpanWriter label{std::span(root).first(kDirEntrySize)};
  PutText(label, kVolumeLabel);
  label.U8(kAttrVolumeLabel);
  // After 11 bytes of label and one of attributes this leads to byte 22, where the write time
  // sits.
  label.Skip(10);
  label.U16LE(time);  // last write
  label.U16LE(date);
  // Cluster numbers start at 2, so the root's cluster is the first one right behind both FATs.
  uint64_t data = base + (l.reservedSectors + uint64_t{kFatCount} * l.fatSectors) * bps;
  if (Error e = WriteAt(disk, data, root)) return e;
  // Writes may still sit in the kernel's cache; waiting here lets a card that fails late fail the
  // format.
  if (fsync(disk.fd) != 0) return Error::New(std::strerror(errno));
  return Error();
}

Error FormatCard(const platform::CardDisk& disk) {
  // Planning comes before any write, so a card that is refused keeps its contents.
  Result<FatLayout> layout = PlanCard(disk.sizeBytes, disk.logicalSector);
  if (!layout) return layout.error();
  if (Error e = WritePartitionTable(disk, *layout)) {
    return Errorf("Failed to write partition table: %v", e);
  }
  // The kernel must know the new partition before anyone uses it. A failure stops here, with the
  // new table written but no file system yet.
  if (Error e = platform::RereadPartitions(disk)) {
    return Errorf(
        "Unable to re-read the partition table. Kernel still uses old partition table: %v", e);
  }
  return MakeFat32(disk, *layout, RandomU32());
}

}  // namespace hovar::sdcard
