/*
 * Keeps the memory card mounted and the recording store running on it, and answers status and
 * format requests. Each run reads the config, mounts a card that is already present, then starts a
 * thread that reads kernel events and hands them over to the run's own loop, which mounts or
 * unmounts and starts or stops the store. Bus requests come in beside the run, so both sides take
 * cardMu_ around card work. Removing the card switches recording off in the config, which restarts
 * the service through its own change handler.
 */
#include "services/sdcard/sdcard.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "components/run/service_run.h"
#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/card.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard_format.h"
#include "services/sdcard/sdcard_handoff.h"
#include "services/sdcard/udev/udev.h"

namespace hovar::sdcard {
namespace {

constexpr char kDisk[] = "/dev/mmcblk0";
constexpr char kPartition[] = "/dev/mmcblk0p1";
constexpr char kMountPoint[] = "/tmp/sd";
constexpr mode_t kMountPointMode = 0700;
// A failing event socket is read again after this pause, not at once.
constexpr auto kReadRetry = std::chrono::seconds(1);

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

// Thread-safety: Start, Stop, the change handler and the bus commands may
// run concurrently; the runs, one at a time, belong to run_. cardMu_ keeps
// one card operation at a time (event handling, formatting, stopping the
// store).
class Sdcard final : public Service, public std::enable_shared_from_this<Sdcard> {
 public:
  Sdcard(Components* c, std::shared_ptr<FileStorage> fs)
      : c_(c),
        fs_(std::move(fs)),
        run_(c->Ctx, "sdcard-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The handlers hold weak pointers, so a registration doesn't keep the service alive, and
  // a format call after its end answers ErrNotFound.
  void Init() {
    std::weak_ptr<Sdcard> weak = shared_from_this();
    // Captures the store rather than the service, so archive queries need neither a run nor the
    // card lock.
    Error err = c_->ZBus->Register(kSdcardArchive,
                                   [fs = fs_](const Args& a) { return fs->FileIssuance(a); });
    if (err) c_->Log->Errorf("couldn't register the method archive: %v", err);
    err = c_->ZBus->Register(kSdcardFormat, [weak](bool format) -> Result<SdStatus> {
      auto s = weak.lock();
      if (!s) return ErrNotFound;
      return s->FormatSD(format);
    });
    if (err) c_->Log->Errorf("couldn't register the method format: %v", err);
    c_->Cfg->SetHandler("sdcard", [weak]() -> Error {
      if (auto s = weak.lock()) s->run_.Restart();
      return Error();
    });
    c_->Cfg->SetChecker("sdcard", CheckSection);
  }

  void Start() override { run_.Start(); }
  void Stop() override { run_.Stop(); }

  Result<SdStatus> FormatSD(bool format) {
    Result<std::string> status = checkSdCard(format);
    if (!status) return status.error();
    return SdStatus{*status};
  }

 private:
  // Each run reads the section afresh, which is how a restart applies changed settings.
  void Run(const Context& ctx) {
    c_->Log->Info("starting SD card service");
    Result<SdConfig> cfg = ReadConfig(*c_->Cfg, *c_->Utils);
    if (!cfg) {
      c_->Log->Errorf("SD card config error: %s", cfg.error());
      return;
    }
    Serve(ctx, *cfg);
    // The store stops with the run; under the card lock, after the last card
    // event of the run, so nothing starts it again.
    MutexLock card(cardMu_);
    fs_->Stop();
  }

  void Serve(const Context& ctx, const SdConfig& cfg) {
    if (c_->Utils->FileExists(kDisk) && c_->Utils->FileExists(kPartition)) {
      MutexLock card(cardMu_);
      // The lock may have been waited for through a long format; a run cancelled meanwhile must
      // not mount or start the store.
      if (ctx.Done()) return;
      if (!mounted()) {
        if (Error e = mountSdCard()) {
          c_->Log->Errorf("failed to mount SD card (start sdcard service): %s", e);
          return;
        }
      }
      if (cfg.storeEnabled) fs_->Start(cfg);
    }

    // The fetcher holds a reference to this local, so it must be joined before Serve returns.
    Handoff events;
    Thread fetcher = StartThread("sd-uevent", [this, ctx, &events] { fetch(ctx, events); });
    while (std::optional<int> kind = events.Receive(ctx)) handle(ctx, cfg, *kind);
    fetcher.join();
  }

  // Runs on its own thread, so a slow mount in handle does not hold up the socket read itself.
  // Every way out closes the handoff, so the receiving loop is not left waiting for a sender that
  // is gone.
  void fetch(const Context& ctx, Handoff& events) {
    udev::NlSock sock;
    if (Error e = sock.Connect()) {
      c_->Log->Errorf("failed to udev: %s", e);
      events.Close();
      return;
    }
    while (!ctx.Done()) {
      Result<int> kind = sock.ReadUevent(ctx);
      if (!kind) {
        // Only a failed read pauses; other errors go straight back to the loop condition, which
        // also notices a cancelled run.
        if (kind.error().Is(udev::ErrReadFailed)) ctx.Wait(kReadRetry);
        continue;
      }
      if (!events.Send(ctx, *kind)) break;
    }
    events.Close();
  }

  // Inserting a card can bring both a disk and a partition event. Both take the same path: if the
  // mount fails at the first, the second tries again, and if it succeeded, mounted() skips it.
  void handle(const Context& ctx, const SdConfig& cfg, int kind) {
    switch (kind) {
      case udev::kCardAdded:
        c_->Log->Info("SD card inserted");
        [[fallthrough]];
      case udev::kPartitionAdded: {
        MutexLock card(cardMu_);
        if (ctx.Done()) return;
        if (!mounted()) {
          if (Error e = mountSdCard()) {
            c_->Log->Errorf("failed to mount SD card (SDPARTITION): %s", e);
            return;
          }
        }
        if (cfg.storeEnabled) fs_->Start(cfg);
        return;
      }
      case udev::kCardRemoved: {
        c_->Log->Info("SD card removed");
        {
          MutexLock card(cardMu_);
          // The store stops before the unmount, so that its open files don't keep the mount point
          // busy.
          fs_->Stop();
          if (Error e = unmountSdCard()) c_->Log->Errorf("failed to unmount SD card: %s", e);
        }
        // Without the card lock: the change restarts this service, which takes it.
        if (Error e = updateCfg()) c_->Log->Errorf("failed to update config SD card: %s", e);
        return;
      }
      default:
        return;
    }
  }

  Error updateCfg() {
    Result<nlohmann::json> section = c_->Cfg->GetConfig("sdcard");
    if (!section) return section.error();
    // Only the key that changes: settings stored before the checker refused
    // them must not keep recording from being switched off.
    nlohmann::json change = nlohmann::json::object();
    if (section->contains("store_enable")) change["store_enable"] = false;
    return c_->Cfg->SetConfig({{"sdcard", change}});
  }

  // An unreadable mount table counts as not mounted; mountSdCard then meets EBUSY if the card is
  // mounted after all, and remounts it. Callers hold cardMu_, as for the other card helpers below.
  bool mounted() {
    Result<std::string> table = platform::MountTable();
    if (!table) {
      c_->Log->Errorf("%s", table.error());
      return false;
    }
    return MountTableHasCard(*table);
  }

  Error mountSdCard() {
    const std::string dir = platform::MapPath(kMountPoint);
    if (::mkdir(dir.c_str(), kMountPointMode) != 0) {
      // errno is saved first because the directory check may overwrite it. An existing directory
      // is fine, while a plain file of that name fails with EEXIST.
      int err = errno;
      std::error_code ec;
      if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) return ErrnoError(err);
    }
    int rc = platform::Mount(kPartition, kMountPoint, "vfat", 0);
    // mount reports EINVAL for a partition without a valid FAT superblock, so the caller sees "not
    // supported" instead of a system error text.
    if (rc == EINVAL) return ErrNotSupport;
    if (rc == EBUSY) rc = platform::Mount(kPartition, kMountPoint, "vfat", MS_REMOUNT);
    if (rc != 0) return ErrnoError(rc);
    c_->Log->Info("SD card mounted");
    return Error();
  }

  Error unmountSdCard() {
    int rc = platform::Unmount(kMountPoint, 0);
    // A busy mount is detached lazily: it leaves the tree at once and the kernel finishes when the
    // last user lets go.
    if (rc == EBUSY) rc = platform::Unmount(kMountPoint, MNT_DETACH);
    return rc != 0 ? ErrnoError(rc) : Error();
  }

  Result<std::string> getFSType() {
    const bool isMounted = mounted();
    // A card without a partition holds no file system: a blank card, not a fault.
    if (!isMounted && !c_->Utils->FileExists(kPartition)) return std::string(kNotFormatted);
    Result<int64_t> type = platform::FsType(isMounted ? kMountPoint : kPartition);
    if (!type) return type.error();
    return std::string(*type == platform::kFatMagic ? kFormatted : kNotFormatted);
  }

  // Without format this only reports the state. With it the order matters: the store lets go of
  // its files, the file system is unmounted, and only then is the raw disk opened. A failed
  // unmount ends the request before anything is written. Nothing here mounts the card again or
  // restarts the store; in this class only Serve and handle do.
  Result<std::string> checkSdCard(bool format) {
    MutexLock card(cardMu_);
    if (!c_->Utils->FileExists(kDisk)) return std::string(kNoCard);
    if (!format) return getFSType();

    fs_->Stop();
    if (mounted()) {
      if (Error e = unmountSdCard()) return e;
    }
    Result<platform::CardDisk> disk = platform::OpenCard(kDisk);
    if (!disk) return disk.error();
    Error err = FormatCard(*disk);
    // Closed before err is looked at, so a failed format doesn't leave the disk open. A close
    // error is only logged and doesn't change the answer.
    if (Error e = platform::CloseCard(*disk)) c_->Log->Errorf("failed to close SD card: %s", e);
    if (err) return err;
    c_->Log->Info("SD card format complete");
    return std::string(kFormatted);
  }

  Components* const c_;
  const std::shared_ptr<FileStorage> fs_;

  Mutex cardMu_;
  // Last: its runs end before what they use goes.
  ServiceRun run_;
};

}  // namespace

bool MountTableHasCard(std::string_view table) {
  // The spaces on both sides make the match exact: "/dev/mmcblk0p1 on /tmp/sd type vfat" matches,
  // a mount on "/tmp/sd2" does not.
  return table.find(std::string(" on ") + kMountPoint + " ") != std::string_view::npos;
}

std::shared_ptr<Service> NewSdcardWithStore(Components* c, std::shared_ptr<FileStorage> store) {
  auto s = std::make_shared<Sdcard>(c, std::move(store));
  s->Init();
  return s;
}

std::shared_ptr<Service> NewSdcard(Components* c) {
  return NewSdcardWithStore(c, NewFileStorage(c));
}

}  // namespace hovar::sdcard
