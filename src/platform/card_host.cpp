// Host variant of the card seam: an image file stands for the card (see card.h).
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "interfaces/byte_io.h"
#include "interfaces/thread_annotations.h"
#include "platform/card.h"
#include "platform/platform.h"

namespace hovar::platform {
namespace {

namespace fs = std::filesystem;

// The MBR's layout, as far as the stand-in reads it.
constexpr size_t kMbrSize = 512;
constexpr size_t kMbrEntries = 446;
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kMbrEntryType = 4;
constexpr size_t kMbrEntryStart = 8;
constexpr size_t kBootSignatureAt = 510;
constexpr uint16_t kBootSignature = 0xAA55;  // bytes 55 AA, read little-endian
constexpr int kMbrPartitions = 4;

// The BIOS parameter block fields that the kernel's FAT driver checks first.
constexpr size_t kBpbBytesPerSector = 11;
constexpr size_t kBpbSectorsPerCluster = 13;
constexpr size_t kBpbReservedSectors = 14;
constexpr size_t kBpbFatCount = 16;
constexpr size_t kBpbRootEntries = 17;
constexpr size_t kBpbTotalSectors16 = 19;
constexpr size_t kBpbFatSize16 = 22;
constexpr size_t kBpbTotalSectors32 = 32;
constexpr size_t kBpbFatSize32 = 36;
constexpr uint64_t kDirEntrySize = 32;

// How long a held re-read waits at most, and how often it looks again.
constexpr auto kHoldLimit = std::chrono::seconds(60);
constexpr auto kHoldPoll = std::chrono::milliseconds(50);

// The slow-card hook's wait per write without a number in its file, its limit,
// and how often a wait looks whether the card is fast again.
constexpr std::chrono::milliseconds kSlowWriteDefault{2000};
constexpr long kSlowWriteLimit = 600'000;
constexpr auto kSlowWritePoll = std::chrono::milliseconds(50);

std::atomic<uint32_t> g_logicalSector{512};
std::atomic<uint32_t> g_physicalSector{512};

// Serialises the stand-in's mount table.
Mutex g_mountMu;

std::string RunFile(std::string_view name) { return MapPath("/run/" + std::string(name)); }

void Trace(const std::string& line) {
  std::ofstream(RunFile("card.trace"), std::ios::app) << line << "\n";
}

std::string ErrnoText(int err) { return std::system_category().message(err); }

// "/dev/mmcblk0p1" -> ("/dev/mmcblk0", 1); 0 when the name has no "p<N>" suffix.
std::pair<std::string, int> SplitPartition(std::string_view source) {
  size_t digits = source.size();
  while (digits > 0 && source[digits - 1] >= '0' && source[digits - 1] <= '9') --digits;
  if (digits == source.size() || digits == 0 || source[digits - 1] != 'p') return {"", 0};
  int n = 0;
  for (char ch : source.substr(digits)) n = n * 10 + (ch - '0');
  return {std::string(source.substr(0, digits - 1)), n};
}

uint32_t U16At(std::span<const uint8_t> b, size_t at) {
  ByteReader r(b.subspan(at));
  return r.U16LE();
}
uint32_t U32At(std::span<const uint8_t> b, size_t at) {
  ByteReader r(b.subspan(at));
  return r.U32LE();
}

bool ReadAt(const std::string& path, uint64_t offset, std::span<uint8_t> out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
  close(fd);
  return n == static_cast<ssize_t>(out.size());
}

// The first sector of partition n (1-based) in the MBR of the image, if that
// entry is in use.
std::optional<uint32_t> PartitionStart(const std::string& diskPath, int n) {
  if (n < 1 || n > kMbrPartitions) return std::nullopt;
  std::array<uint8_t, kMbrSize> mbr{};
  if (!ReadAt(diskPath, 0, mbr)) return std::nullopt;
  if (U16At(mbr, kBootSignatureAt) != kBootSignature) return std::nullopt;
  size_t entry = kMbrEntries + static_cast<size_t>(n - 1) * kMbrEntrySize;
  if (mbr[entry + kMbrEntryType] == 0) return std::nullopt;
  uint32_t lba = U32At(mbr, entry + kMbrEntryStart);
  if (lba == 0) return std::nullopt;
  return lba;
}

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Whether the partition starts with a boot sector the FAT driver would take.
bool HoldsFat(const std::string& diskPath, int n) {
  std::optional<uint32_t> start = PartitionStart(diskPath, n);
  if (!start) return false;
  std::array<uint8_t, kMbrSize> boot{};
  if (!ReadAt(diskPath, uint64_t{*start} * g_logicalSector.load(), boot)) return false;
  uint32_t bytesPerSector = U16At(boot, kBpbBytesPerSector);
  return U16At(boot, kBootSignatureAt) == kBootSignature && bytesPerSector >= 512 &&
         bytesPerSector <= 4096 && PowerOfTwo(bytesPerSector) &&
         PowerOfTwo(boot[kBpbSectorsPerCluster]) && U16At(boot, kBpbReservedSectors) != 0 &&
         boot[kBpbFatCount] != 0;
}

struct MountLine {
  std::string source, target, type;
};

// Where a card's files are while it is not mounted: beside its image.
std::string ContentsOf(std::string_view disk) { return MapPath(disk) + ".files"; }

// The mount point of an unmounted card is an empty folder, as the daemon made it.
constexpr fs::perms kMountPointPerms = fs::perms::owner_all;

// Announces partition 1 of disk on the kernel's event socket, as the kernel
// does after a re-read; only inside a network namespace of the daemon's own.
void AnnouncePartition(std::string_view disk) {
  if (InInitialNetNamespace()) return;
  const std::string name = fs::path(disk).filename().string();
  const std::string devpath =
      "/devices/platform/soc/1f282000.sdmmc/mmc_host/mmc0/mmc0:0001/block/" + name + "/" + name +
      "p1";
  std::string msg = "add@" + devpath;
  msg.push_back('\0');
  const std::string env[] = {"ACTION=add", "DEVPATH=" + devpath, "SUBSYSTEM=block",
                             "DEVNAME=" + name + "p1", "DEVTYPE=partition"};
  for (const std::string& e : env) {
    msg += e;
    msg.push_back('\0');
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;  // the kernel's event group
  [[maybe_unused]] ssize_t n =
      sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

std::vector<MountLine> ReadMounts() {
  std::vector<MountLine> out;
  std::ifstream in(RunFile("card.mount"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    MountLine m;
    std::string on, typeWord;
    if (words >> m.source >> on >> m.target >> typeWord >> m.type) out.push_back(m);
  }
  return out;
}

void WriteMounts(const std::vector<MountLine>& mounts) {
  std::string text;
  for (const auto& m : mounts) text += m.source + " on " + m.target + " type " + m.type + " (rw)\n";
  std::string tmp = RunFile("card.mount.new");
  std::ofstream(tmp, std::ios::trunc) << text;
  std::error_code ec;
  fs::rename(tmp, RunFile("card.mount"), ec);
}

int MountLocked(std::string_view source, std::string_view target, std::string_view type,
                unsigned long flags) {
  std::vector<MountLine> mounts = ReadMounts();
  bool mounted = false;
  for (const auto& m : mounts) mounted = mounted || m.target == target;
  if (flags & MS_REMOUNT) return mounted ? 0 : EINVAL;
  if (mounted) return EBUSY;
  std::error_code ec;
  if (!fs::is_directory(MapPath(target), ec)) return ENOENT;
  if (!fs::exists(MapPath(source), ec)) return ENOENT;
  auto [disk, n] = SplitPartition(source);
  if (type != "vfat" || n == 0 || !HoldsFat(MapPath(disk), n)) return EINVAL;
  // The card's files come into view on the mount point.
  const std::string files = ContentsOf(disk);
  fs::create_directories(files, ec);
  if (::rename(files.c_str(), MapPath(target).c_str()) != 0) return errno;
  mounts.push_back({std::string(source), std::string(target), std::string(type)});
  WriteMounts(mounts);
  return 0;
}

// The stand-in mount that holds the board path, if any.
std::optional<MountLine> MountOf(std::string_view path) {
  MutexLock lock(g_mountMu);
  for (const auto& m : ReadMounts()) {
    if (path == m.target || (path.size() > m.target.size() && path.starts_with(m.target) &&
                             path[m.target.size()] == '/')) {
      return m;
    }
  }
  return std::nullopt;
}

// The FAT data area of a mounted stand-in card: its cluster size and count.
struct FatArea {
  uint64_t clusterBytes = 0;
  uint64_t clusters = 0;
  bool rootInCluster = false;  // FAT32 keeps its root folder in a cluster
};

std::optional<FatArea> FatAreaOf(const MountLine& m) {
  auto [disk, n] = SplitPartition(m.source);
  std::optional<uint32_t> start = PartitionStart(MapPath(disk), n);
  if (!start) return std::nullopt;
  std::array<uint8_t, kMbrSize> boot{};
  if (!ReadAt(MapPath(disk), uint64_t{*start} * g_logicalSector.load(), boot)) return std::nullopt;
  const uint64_t bps = U16At(boot, kBpbBytesPerSector);
  const uint64_t spc = boot[kBpbSectorsPerCluster];
  const uint64_t rootEntries = U16At(boot, kBpbRootEntries);
  const uint64_t total = U16At(boot, kBpbTotalSectors16) != 0 ? U16At(boot, kBpbTotalSectors16)
                                                              : U32At(boot, kBpbTotalSectors32);
  const uint64_t fatSize =
      U16At(boot, kBpbFatSize16) != 0 ? U16At(boot, kBpbFatSize16) : U32At(boot, kBpbFatSize32);
  const uint64_t meta = U16At(boot, kBpbReservedSectors) + boot[kBpbFatCount] * fatSize +
                        (rootEntries * kDirEntrySize + bps - 1) / std::max<uint64_t>(bps, 1);
  if (bps == 0 || spc == 0 || total <= meta) return std::nullopt;
  return FatArea{bps * spc, (total - meta) / spc, rootEntries == 0};
}

// The space of a mounted stand-in card: clusters its folder's files and
// folders take, as FAT allocates them.
CardSpace SpaceOfMount(const MountLine& m, const FatArea& fat) {
  uint64_t used = fat.rootInCluster ? 1 : 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(MapPath(m.target), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sizeEc;
    if (it->is_directory(sizeEc)) {
      ++used;
    } else if (uint64_t size = it->file_size(sizeEc); !sizeEc) {
      used += (size + fat.clusterBytes - 1) / fat.clusterBytes;
    }
  }
  const uint64_t total = fat.clusters * fat.clusterBytes;
  const uint64_t usedBytes = std::min(used, fat.clusters) * fat.clusterBytes;
  return CardSpace{total, total - usedBytes};
}

}  // namespace

Result<CardDisk> OpenCard(std::string_view boardPath) {
  CardDisk disk;
  disk.path = boardPath;
  disk.fd = open(MapPath(boardPath).c_str(), O_RDWR | O_CLOEXEC);
  if (disk.fd < 0) return Error::New("open " + disk.path + ": " + ErrnoText(errno));
  struct stat st {};
  if (fstat(disk.fd, &st) != 0) {
    int err = errno;
    close(disk.fd);
    return Error::New("stat " + disk.path + ": " + ErrnoText(err));
  }
  disk.sizeBytes = static_cast<uint64_t>(st.st_size);
  disk.logicalSector = g_logicalSector.load();
  disk.physicalSector = g_physicalSector.load();
  Trace("open " + disk.path);
  return disk;
}

Error CloseCard(CardDisk& disk) {
  if (disk.fd < 0) return Error();
  int rc = close(disk.fd);
  disk.fd = -1;
  Trace("close " + disk.path);
  if (rc != 0) return Error::New("close " + disk.path + ": " + ErrnoText(errno));
  return Error();
}

Error RereadPartitions(const CardDisk& disk) {
  if (fsync(disk.fd) != 0) return Error::New(ErrnoText(errno));
  const std::string node = MapPath(disk.path + "p1");
  // The old file system and its files are gone with the old table.
  std::error_code ec;
  fs::remove_all(ContentsOf(disk.path), ec);
  const bool partition = PartitionStart(MapPath(disk.path), 1).has_value();
  if (partition) {
    std::ofstream(node, std::ios::app).flush();
  } else {
    fs::remove(node, ec);
  }
  Trace("rereadpt " + disk.path);
  const auto until = std::chrono::steady_clock::now() + kHoldLimit;
  while (fs::exists(RunFile("card.hold"), ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kHoldPoll);
  }
  if (partition) AnnouncePartition(disk.path);
  return Error();
}

int Mount(std::string_view source, std::string_view target, std::string_view fsType,
          unsigned long flags) {
  MutexLock lock(g_mountMu);
  int rc = MountLocked(source, target, fsType, flags);
  Trace("mount " + std::string(source) + " " + std::string(target) + " " + std::string(fsType) +
        " " + std::to_string(flags) + " -> " + std::to_string(rc));
  return rc;
}

int Unmount(std::string_view target, int flags) {
  MutexLock lock(g_mountMu);
  std::vector<MountLine> mounts = ReadMounts();
  auto it = std::find_if(mounts.begin(), mounts.end(),
                         [&](const MountLine& m) { return m.target == target; });
  int rc = it == mounts.end() ? EINVAL : 0;
  if (rc == 0) {
    // The files go with the card: back beside its image, or away with a card
    // that was pulled.
    const std::string disk = SplitPartition(it->source).first;
    const std::string dir = MapPath(target);
    std::error_code ec;
    if (fs::exists(MapPath(disk), ec)) {
      fs::remove_all(ContentsOf(disk), ec);
      if (::rename(dir.c_str(), ContentsOf(disk).c_str()) != 0) rc = errno;
    } else {
      fs::remove_all(dir, ec);
    }
    if (rc == 0) {
      fs::create_directory(dir, ec);
      fs::permissions(dir, kMountPointPerms, ec);
      mounts.erase(it);
      WriteMounts(mounts);
    }
  }
  Trace("umount " + std::string(target) + " " + std::to_string(flags) + " -> " +
        std::to_string(rc));
  return rc;
}

Result<std::string> MountTable() {
  MutexLock lock(g_mountMu);
  std::ifstream in(RunFile("card.mount"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<int64_t> FsType(std::string_view path) {
  {
    MutexLock lock(g_mountMu);
    for (const auto& m : ReadMounts()) {
      if (m.target == path) return kFatMagic;
    }
  }
  struct statfs st {};
  if (statfs(MapPath(path).c_str(), &st) != 0) {
    return Error::New("statfs " + std::string(path) + ": " + ErrnoText(errno));
  }
  return static_cast<int64_t>(st.f_type);
}

Result<CardSpace> SpaceOf(std::string_view path) {
  if (std::optional<MountLine> m = MountOf(path)) {
    if (std::optional<FatArea> fat = FatAreaOf(*m)) return SpaceOfMount(*m, *fat);
  }
  struct statvfs st {};
  if (statvfs(MapPath(path).c_str(), &st) != 0) {
    return Error::New("statvfs " + std::string(path) + ": " + ErrnoText(errno));
  }
  return CardSpace{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

Error BeforeCardWrite(std::string_view boardPath, uint64_t bytes) {
  if (std::ifstream slow{RunFile("card.slow")}) {
    long ms = kSlowWriteDefault.count();
    slow >> ms;  // leaves the default when the file holds no number
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::clamp(ms, 0L, kSlowWriteLimit));
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until && fs::exists(RunFile("card.slow"), ec)) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kSlowWritePoll, until - std::chrono::steady_clock::now()));
    }
  }
  std::optional<MountLine> m = MountOf(boardPath);
  if (!m) return Error();
  std::optional<FatArea> fat = FatAreaOf(*m);
  if (fat && SpaceOfMount(*m, *fat).free < bytes) return Error::New(ErrnoText(ENOSPC));
  return Error();
}

void ForTestSetCardSectorSizes(uint32_t logical, uint32_t physical) {
  g_logicalSector.store(logical);
  g_physicalSector.store(physical);
}

}  // namespace hovar::platform
