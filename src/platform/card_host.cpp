// Host variant of the card seam: an image file stands for the card (see card.h).
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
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
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// Whether the board path is on the mount.
bool Holds(const MountLine& m, std::string_view path) {
  return path == m.target || (path.size() > m.target.size() && path.starts_with(m.target) &&
                              path[m.target.size()] == '/');
}

// The stand-in mount that holds the board path, if any.
std::optional<MountLine> MountOf(std::string_view path) {
  MutexLock lock(g_mountMu);
  for (const auto& m : ReadMounts()) {
    if (Holds(m, path)) return m;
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

// Walks a mounted stand-in card's folder and adds up the clusters its files and folders take, as
// FAT allocates them (a folder one, a file its size rounded up to whole clusters). `seen` hears
// of every entry (its host path, whether it is a folder, its clusters) before a folder's own
// entries are read.
using SeenEntry = std::function<void(const std::string&, bool, uint64_t)>;
uint64_t CountClusters(const std::string& root, const FatArea& fat, const SeenEntry& seen) {
  uint64_t used = fat.rootInCluster ? 1 : 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    uint64_t clusters = 0;
    const bool folder = it->is_directory(sizeEc);
    if (folder) {
      clusters = 1;
    } else if (uint64_t size = it->file_size(sizeEc); !sizeEc) {
      clusters = (size + fat.clusterBytes - 1) / fat.clusterBytes;
    }
    if (seen) seen(it->path().string(), folder && !it->is_symlink(sizeEc), clusters);
    used += clusters;
  }
  return used;
}

CardSpace SpaceFromClusters(const FatArea& fat, uint64_t used) {
  const uint64_t total = fat.clusters * fat.clusterBytes;
  const uint64_t usedBytes = std::min(used, fat.clusters) * fat.clusterBytes;
  return CardSpace{total, total - usedBytes};
}

// The slow-card switch's wait per write as its file says; 0 without the file.
long ReadSlowSwitch() {
  std::ifstream slow{RunFile("card.slow")};
  if (!slow) return 0;
  long ms = kSlowWriteDefault.count();
  slow >> ms;  // leaves the default when the file holds no number
  return std::clamp(ms, 0L, kSlowWriteLimit);
}

// Keeps the mounted stand-in card's used clusters and the slow-card switch from the kernel's
// change events (inotify), so that a recording's write costs no walk of the card and no read of
// the mount table, the image or the switch: the run folder (mount table, switch), the card's
// image and every folder on the card are watched. A file's change re-reads that file's size
// only; a folder made, moved or removed, a new image or a lost event counts the card again.
// Without inotify every question is answered by reading and walking, as a fallback.
class CardWatch {
 public:
  // The space of the mounted stand-in card that holds boardPath; none when no readable stand-in
  // card holds it.
  std::optional<CardSpace> SpaceFor(std::string_view boardPath) {
    MutexLock lock(mu_);
    if (!Fresh()) {
      std::optional<MountLine> m = MountOf(boardPath);
      std::optional<FatArea> fat = m ? FatAreaOf(*m) : std::nullopt;
      if (!fat) return std::nullopt;
      return SpaceFromClusters(*fat, CountClusters(MapPath(m->target), *fat, nullptr));
    }
    const MountLine* m = MountHolding(boardPath);
    if (!m) return std::nullopt;
    if (st_.countStale || m->target != st_.counted) Count(*m);
    if (!st_.fat) {
      st_.countStale = true;  // a card that cannot be read now is read again next time
      return std::nullopt;
    }
    return SpaceFromClusters(*st_.fat, st_.used);
  }

  // The slow-card switch's wait per write; 0: the card is fast.
  long SlowMs() {
    MutexLock lock(mu_);
    if (!Fresh()) return ReadSlowSwitch();
    if (st_.slowStale) {
      st_.slowMs = ReadSlowSwitch();
      st_.slowStale = false;
    }
    return st_.slowMs;
  }

 private:
  // Takes the events that came since the last question; false when nothing can be watched.
  bool Fresh() REQUIRES(mu_) {
    const std::string runDir = RunFile("");
    if (st_.fd >= 0 && (runDir != st_.runDir || st_.sector != g_logicalSector.load())) Reset();
    if (st_.fd < 0 && !Open(runDir)) return false;
    alignas(inotify_event) std::array<char, 16384> buf;
    for (;;) {
      ssize_t n = read(st_.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        Take(*ev, ev->len > 0 ? std::string_view(ev->name) : std::string_view());
      }
    }
    if (st_.reset) {
      Reset();
      if (!Open(runDir)) return false;
    }
    if (st_.mountsStale) {
      MutexLock mounts(g_mountMu);
      st_.mounts = ReadMounts();
      st_.mountsStale = false;
    }
    return true;
  }

  void Take(const inotify_event& ev, std::string_view name) REQUIRES(mu_) {
    if (ev.mask & IN_Q_OVERFLOW) {
      st_.reset = true;
    } else if (ev.wd == st_.runWd) {
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) st_.reset = true;
      if (name == "card.mount") st_.mountsStale = st_.countStale = true;
      if (name == "card.slow") st_.slowStale = true;
    } else if (ev.wd == st_.imageWd) {
      st_.countStale = true;
    } else if (auto dir = st_.dirs.find(ev.wd); dir != st_.dirs.end()) {
      if ((ev.mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) ||
          name.empty()) {
        st_.countStale = true;
      } else if (!st_.countStale && st_.fat) {
        Restat(dir->second + "/" + std::string(name));
      }
    }
  }

  bool Open(const std::string& runDir) REQUIRES(mu_) {
    st_.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st_.fd < 0) return false;
    st_.runWd = inotify_add_watch(st_.fd, runDir.c_str(), kChanges | IN_DELETE_SELF | IN_MOVE_SELF);
    if (st_.runWd < 0) {
      Reset();
      return false;
    }
    st_.runDir = runDir;
    st_.sector = g_logicalSector.load();
    return true;
  }

  void Reset() REQUIRES(mu_) {
    if (st_.fd >= 0) close(st_.fd);
    st_ = State{};
  }

  const MountLine* MountHolding(std::string_view path) const REQUIRES(mu_) {
    for (const MountLine& m : st_.mounts) {
      if (Holds(m, path)) return &m;
    }
    return nullptr;
  }

  // Counts the card of m afresh, watching its image and folders before reading them.
  void Count(const MountLine& m) REQUIRES(mu_) {
    for (const auto& [wd, dir] : st_.dirs) inotify_rm_watch(st_.fd, wd);
    if (st_.imageWd >= 0) inotify_rm_watch(st_.fd, st_.imageWd);
    st_.dirs.clear();
    st_.files.clear();
    st_.countStale = false;
    st_.counted = m.target;
    st_.imageWd =
        inotify_add_watch(st_.fd, MapPath(SplitPartition(m.source).first).c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
    st_.fat = st_.imageWd >= 0 ? FatAreaOf(m) : std::nullopt;
    if (!st_.fat) return;
    bool watched = Watch(MapPath(m.target));
    st_.used = CountClusters(MapPath(m.target), *st_.fat,
                             [&](const std::string& path, bool folder, uint64_t clusters) {
                               mu_.AssertHeld();  // CountClusters calls it before returning
                               if (folder) {
                                 watched = Watch(path) && watched;
                               } else {
                                 st_.files[path] = clusters;
                               }
                             });
    if (!watched) st_.fat.reset();  // too many folders to watch: not kept
  }

  bool Watch(const std::string& dir) REQUIRES(mu_) {
    int wd = inotify_add_watch(st_.fd, dir.c_str(),
                               kChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return false;
    st_.dirs[wd] = dir;
    return true;
  }

  // A file on the card changed, came or went: its clusters now.
  void Restat(const std::string& path) REQUIRES(mu_) {
    struct stat st {};
    uint64_t clusters = 0;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        st_.countStale = true;
        return;
      }
      clusters =
          (static_cast<uint64_t>(st.st_size) + st_.fat->clusterBytes - 1) / st_.fat->clusterBytes;
    }
    uint64_t& was = st_.files[path];
    st_.used = st_.used - was + clusters;
    was = clusters;
    if (clusters == 0) st_.files.erase(path);
  }

  static constexpr uint32_t kChanges =
      IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;

  struct State {
    int fd = -1;  // inotify
    std::string runDir;
    uint32_t sector = 0;
    int runWd = -1;
    bool reset = false;
    bool mountsStale = true;
    bool slowStale = true;
    bool countStale = true;
    std::vector<MountLine> mounts;
    long slowMs = 0;
    std::string counted;  // the mount point of the counted card
    std::optional<FatArea> fat;
    int imageWd = -1;
    std::unordered_map<int, std::string> dirs;        // watch -> a folder on the card
    std::unordered_map<std::string, uint64_t> files;  // a file on the card -> its clusters
    uint64_t used = 0;                                // clusters
  };
  Mutex mu_;
  State st_ GUARDED_BY(mu_);
};

CardWatch& Watched() {
  // Never destroyed: writer threads may ask while the process exits.
  static CardWatch* watch = new CardWatch;
  return *watch;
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
  if (std::optional<CardSpace> space = Watched().SpaceFor(path)) return *space;
  struct statvfs st {};
  if (statvfs(MapPath(path).c_str(), &st) != 0) {
    return Error::New("statvfs " + std::string(path) + ": " + ErrnoText(errno));
  }
  return CardSpace{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

Error BeforeCardWrite(std::string_view boardPath, uint64_t bytes) {
  if (const long ms = Watched().SlowMs(); ms > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until && fs::exists(RunFile("card.slow"), ec)) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kSlowWritePoll, until - std::chrono::steady_clock::now()));
    }
  }
  std::optional<CardSpace> space = Watched().SpaceFor(boardPath);
  if (space && space->free < bytes) return Error::New(ErrnoText(ENOSPC));
  return Error();
}

void ForTestSetCardSectorSizes(uint32_t logical, uint32_t physical) {
  g_logicalSector.store(logical);
  g_physicalSector.store(physical);
}

}  // namespace hovar::platform
