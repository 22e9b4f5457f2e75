#include "board/board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "components/sysutils/scramble.h"
#include "interfaces/records.h"

namespace hovar::board {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr size_t kPasswordLength = 16;
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Random bytes at or above this are drawn again, so every character is equally likely.
constexpr unsigned kPasswordByteLimit = 256 - 256 % kPasswordAlphabet.size();

// GPIO lines the daemon uses: reset button, light sensor, IR-cut motor (two).
struct GpioLine {
  int number;
  const char* direction;
  const char* value;
};
// The button reads "0" while pressed and the light sensor "1" in daylight, so
// a fresh board shows a released button in daylight.
constexpr GpioLine kGpioLines[] = {
    {66, "in", "1"}, {61, "in", "1"}, {78, "out", "0"}, {79, "out", "0"}};

Error ErrnoError(std::string_view context, int err) {
  return Error::New(std::string(context) + ": " + std::system_category().message(err));
}

Error WriteFile(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("create " + path.string(), errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return ErrnoError("write " + path.string(), err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return ErrnoError("close " + path.string(), errno);
  // The umask must not loosen or tighten what the board expects.
  if (chmod(path.c_str(), mode) != 0) return ErrnoError("chmod " + path.string(), errno);
  return Error();
}

Error CopyFile(const std::string& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec) return Error::New("copy " + from + " to " + to.string() + ": " + ec.message());
  return Error();
}

// Links stay links; a link that leaves the folder (localtime) and the leap-second
// variants ("right") stay behind.
Error CopyZoneDir(const std::string& from, const fs::path& to) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
    const std::string name = e.path().filename().string();
    if (name == "right" || fs::exists(fs::symlink_status(to / name, ec))) continue;
    if (e.is_symlink(ec) && fs::read_symlink(e.path(), ec).is_absolute()) continue;
    fs::copy(e.path(), to / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::skip_existing,
             ec);
    if (ec)
      return Error::New("copy " + e.path().string() + " to " + to.string() + ": " + ec.message());
  }
  if (ec) return Error::New("read " + from + ": " + ec.message());
  return Error();
}

Json RecordJson(const auto& record) { return Json::parse(ToJsonText(record)); }

StreamObj Stream(bool enabled, int32_t width, int32_t height, int32_t kbps, int32_t fps) {
  StreamObj s;
  s.Enabled = enabled;
  s.Audio = true;
  s.Codec = "h264";
  s.Bitrate = kbps;
  s.Rcmode = "cbr";
  s.Profile = "main";
  s.IFrame = 2 * fps;  // a key frame every two seconds
  s.Fps = fps;
  s.Width = width;
  s.Height = height;
  s.CropWidth = width;
  s.CropHeight = height;
  return s;
}

RawVideoAttr FactoryVideo() {
  RawVideoAttr v;
  CommonObj& c = v.Common;
  c.ShutterMin = 100;  // µs
  c.ShutterMax = 40000;
  c.Brightness = 50;
  c.Hue = 50;
  c.Sharpness = 50;
  c.Saturation = 50;
  c.Contrast = 50;
  c.Rgain = c.Ggain = c.Bgain = 128;
  c.Mirror = "disabled";
  c.ColorMode = "autoSensor";
  c.DayNightDelaySec = 5;
  c.WdrCoefficient = c.HlcStrength = c.BlcLevel = 128;
  c.BlcArea = "center";
  c.WhiteBalance = "auto";
  c.WbRed = c.WbGreen = c.WbBlue = 128;
  c.Defog = "off";
  c.DefogLevel = 128;
  c.Noise2d = c.Noise3d = "auto";
  c.Noise2dLevel = c.Noise3dLevel = 128;
  c.FlickControl = 50;  // Hz: the sensor runs at 25 frames per second
  c.SupportROI = true;
  c.AgcLevel = 50;
  c.MD.Enabled = true;
  c.MD.AntiDither = 5;
  c.MD.Rect = {Rectangle{0, 0, 100, 100}};
  c.MD.Sensitivity = 50;
  c.MD.Threshold = 10;
  c.OSD.Enabled = true;
  c.OSD.TextTransparency = c.OSD.ImageTransparency = 100;
  c.OSD.TextPosX = c.OSD.TextPosY = 16;
  c.IrLed = 0;  // automatic
  v.Streams.Main = Stream(true, 1920, 1080, 2048, 25);
  v.Streams.Sub = Stream(true, 640, 360, 512, 25);
  v.Streams.Mob = Stream(false, 320, 240, 256, 15);
  return v;
}

AudioAttr FactoryAudio() {
  AudioAttr a;
  a.Enabled = true;
  a.Codec = "g711a";
  a.Bitrate = 64;
  a.ClockRate = 8000;
  a.Channels = 1;
  a.Volume = 7;
  a.VQE.Enabled = true;
  return a;
}

OnvifConfigObj FactoryOnvif() {
  OnvifConfigObj o;
  o.Enabled = true;
  o.DiscoveryEnabled = true;
  o.Port = 80;  // shares the web port
  o.Path = "/onvif/device_service";
  o.NetIntf = "eth0";
  return o;
}

// Commands of the web control channel per role. "config" and "set" stay with
// the administrator: the whole configuration holds every user's scrambled,
// and so recoverable, credentials, and "set" could rewrite them.
Json FactoryRoles() {
  Json roles = Json::object();
  roles["admin"]["permissions"] = {"*"};
  roles["operator"]["permissions"] = {"get_log",   "get_res_list", "get_network_info",
                                      "sd_status", "sd_archive",   "check_ftp",
                                      "osd",       "set_time"};
  roles["user"]["permissions"] = {"get_res_list", "get_network_info", "sd_status", "sd_archive"};
  return roles;
}

}  // namespace

BootEnv DefaultBootEnv() {
  return {
      {"ZORVA_MODEL", "HV-IPC307"},
      {"ZORVA_SUPPORTED_MODEL", "HV-IPC307"},
      // The media pipeline matches the sensor name exactly, in capitals.
      {"SENSOR_MODEL", "IMX307"},
      {"ZORVA_SN", "HVSIM00000001"},
      {"ethaddr", "02:48:56:00:00:01"},  // locally administered
  };
}

void SetEnv(BootEnv& env, std::string_view key, std::string_view value) {
  for (auto& [k, v] : env) {
    if (k == key) {
      v = value;
      return;
    }
  }
  env.emplace_back(key, value);
}

void UnsetEnv(BootEnv& env, std::string_view key) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == key; });
}

Result<std::string> MakeEnvBlock(const BootEnv& env) {
  std::string data;
  for (const auto& [key, value] : env) {
    if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return Error::New("boot environment: invalid key \"" + key + "\"");
    }
    if (value.find('\0') != std::string::npos) {
      return Error::New("boot environment: value of " + key + " holds a NUL byte");
    }
    data += key + "=" + value;
    data.push_back('\0');
  }
  // The entries end with an empty one (a second NUL).
  if (data.size() + 1 > kEnvSize - kEnvCrcSize) {
    return Error::New("boot environment: entries do not fit into " + std::to_string(kEnvSize) +
                      " bytes");
  }
  data.resize(kEnvSize - kEnvCrcSize, '\0');
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  std::string block(kEnvCrcSize, '\0');
  for (size_t i = 0; i < kEnvCrcSize; ++i) block[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return block + data;
}

Result<std::string> MakeFlashImage(const BootEnv& env) {
  Result<std::string> block = MakeEnvBlock(env);
  if (!block) return block.error();
  std::string image(kFlashSize, '\xFF');
  image.replace(kEnvOffset, kEnvSize, *block);
  return image;
}

Result<Json> FactoryConfig(std::string_view adminPassword) {
  constexpr std::string_view kAdmin = "admin";
  Result<std::string> login = sysutils::UserEncrypt(kAdmin, adminPassword);
  if (!login) return login.error();
  Result<std::string> password = sysutils::PasswordEncrypt(kAdmin, adminPassword);
  if (!password) return password.error();

  Json config = Json::object();
  config["log"] = RecordJson(LogLevel{4});  // info
  config["users"] = Json::array({RecordJson(UserConfigType{*login, *password, "admin"})});
  config["roles"] = FactoryRoles();
  config["videod"] = RecordJson(FactoryVideo());
  config["audiod"] = RecordJson(FactoryAudio());
  config["streamd"] = {{"enable_rtsp", true}, {"port_rtsp", 554}};
  config["httpd"] = RecordJson(HttpdConfigObj{80, 443});
  config["onvif"] = RecordJson(FactoryOnvif());
  config["p2p"] = {{"enabled", false}, {"cloud.id", ""}, {"status.cloud", ""}};
  config["pwm"] = {{"enabled", false}, {"duty", 0}, {"period", 0}};
  config["ssh"] = {{"enabled", true}, {"port", 22}};
  // make run's addressing: the camera end of its veth pair, the host end as gateway.
  config["network"] = {{"mode", "static"},
                       {"ip_addr", "10.203.0.2"},
                       {"netmask", "255.255.255.0"},
                       {"gateway", "10.203.0.1"},
                       {"dns1", ""},
                       {"dns2", ""},
                       {"dns_suffix", ""},
                       {"QoS", false}};
  config["sdcard"] = {{"store_enable", false}, {"capture_type", 2},     {"jobs", "0 * * * *"},
                      {"capture_stream", 1},   {"full_action", 0},      {"pre_rec", 5},
                      {"post_rec", 10},        {"file_duration_min", 5}};
  config["ftp"] = {{"enabled", false}, {"server", ""},   {"port", 21},  {"path", ""},
                   {"username", ""},   {"password", ""}, {"period", 1}, {"stream", "sub"},
                   {"format", "jpg"},  {"behaviour", 0}};
  config["pppoe"] = {{"enabled", false}, {"peer", ""}, {"username", ""}, {"password", ""}};
  config["ntp"] = {{"enabled", false}, {"period", 3600}, {"tz", "GMT"}, {"host", "pool.ntp.org"}};
  config["ddns"] = {{"enabled", false}, {"domain", ""},     {"username", ""},
                    {"password", ""},   {"type", "dyndns"}, {"period", 10}};
  config["upnp"] = {{"enabled", false}, {"mapping", Json::array()}};
  config["snmp"] = {{"enabled", false},
                    {"username", "admin"},
                    {"authpass", ""},
                    {"privpass", ""},
                    {"std_community", "brevalkor"}};
  return config;
}

Result<std::string> RandomPassword() {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open /dev/urandom", errno);
  std::string password;
  unsigned char buf[64];
  while (password.size() < kPasswordLength) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      return ErrnoError("read /dev/urandom", err);
    }
    for (ssize_t i = 0; i < n && password.size() < kPasswordLength; ++i) {
      if (buf[i] < kPasswordByteLimit) {
        password.push_back(kPasswordAlphabet[buf[i] % kPasswordAlphabet.size()]);
      }
    }
  }
  close(fd);
  return password;
}

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<title>hovar</title>\n<p>The camera's web server is running. The web "
    "interface is not part of this sandbox board.</p>\n";

Error Populate(const fs::path& root, const BoardOptions& options) {
  std::error_code ec;
  for (const char* dir :
       {"zorva", "zorva/web", "user_data", "tmp/sd", "run", "dev", "etc/fonts", "config/iqfile",
        "usr/share/zoneinfo", "etc/ssl/certs", "sys/class/pwm/pwmchip0/pwm0"}) {
    fs::create_directories(root / dir, ec);
    if (ec) return Error::New("create " + (root / dir).string() + ": " + ec.message());
  }

  Result<std::string> password = RandomPassword();
  if (!password) return password.error();
  if (Error e = WriteFile(root / "run/admin-password", *password + "\n", 0600)) return e;

  Result<Json> config = FactoryConfig(*password);
  if (!config) return config.error();
  // Factory defaults are read-only on the device, and hold the administrator's
  // scrambled (not encrypted) password: only the daemon's user may read them.
  if (Error e = WriteFile(root / "zorva/config.json", config->dump(1) + "\n", 0400)) return e;

  Result<std::string> flash = MakeFlashImage(options.env);
  if (!flash) return flash.error();
  if (Error e = WriteFile(root / "dev/mtdblock0", *flash, 0644)) return e;
  if (Error e = WriteFile(root / "dev/rtc0", "", 0644)) return e;

  // The daemon's sysfs writer opens existing files only, as the kernel's do.
  const fs::path gpio = root / "sys/class/gpio";
  for (const GpioLine& line : kGpioLines) {
    const fs::path dir = gpio / ("gpio" + std::to_string(line.number));
    fs::create_directories(dir, ec);
    if (ec) return Error::New("create " + dir.string() + ": " + ec.message());
    if (Error e = WriteFile(dir / "direction", std::string(line.direction) + "\n", 0644)) return e;
    if (Error e = WriteFile(dir / "value", std::string(line.value) + "\n", 0644)) return e;
  }
  for (const char* file : {"export", "unexport"}) {
    if (Error e = WriteFile(gpio / file, "", 0200)) return e;
  }
  const fs::path pwm = root / "sys/class/pwm/pwmchip0";
  if (Error e = WriteFile(pwm / "export", "", 0200)) return e;
  // Empty: the sysfs writer neither creates nor truncates, so a value written over an older,
  // longer one in a plain file would keep the old tail (sysfs has no such effect).
  for (const char* file : {"enable", "period", "duty_cycle"}) {
    if (Error e = WriteFile(pwm / "pwm0" / file, "", 0644)) return e;
  }

  // Debian has no Ubuntu Mono; DejaVu Sans Mono is a monospaced stand-in.
  if (Error e = CopyFile(options.fontSource, root / "etc/fonts/UbuntuMono-Regular.ttf")) return e;
  if (Error e = CopyFile(options.caSource, root / "etc/ssl/certs/ca-certificates.crt")) return e;
  if (Error e = CopyFile(options.zoneSource, root / "usr/share/zoneinfo/GMT")) return e;
  if (Error e = CopyZoneDir(options.zoneDirSource, root / "usr/share/zoneinfo")) return e;
  for (const char* mode : {"day", "night"}) {
    const fs::path file = root / "config/iqfile" / ("imx307_" + std::string(mode) + ".bin");
    if (Error e = WriteFile(file, "image tuning placeholder (" + std::string(mode) + ")\n", 0644)) {
      return e;
    }
  }
  // The board's web interface is a data folder outside this project; a placeholder page shows
  // that the web server answers.
  if (Error e = WriteFile(root / "zorva/web/index.html", kPlaceholderPage, 0644)) return e;
  return WriteFile(root / "etc/resolv.conf", "# rewritten by the network service\n", 0644);
}

}  // namespace

Error MakeBoard(const std::string& rootText, const BoardOptions& options) {
  const fs::path root(rootText);
  std::error_code ec;
  const bool existed = fs::exists(root, ec);
  if (existed && (!fs::is_directory(root, ec) || !fs::is_empty(root, ec))) {
    return Error::New("refusing to make a board in " + rootText + ": not an empty folder");
  }
  fs::create_directories(root, ec);
  if (ec) return Error::New("create " + rootText + ": " + ec.message());
  Error err = Populate(root, options);
  if (err) {
    // Leave nothing half-made behind, and no password file either.
    if (existed) {
      for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
    } else {
      fs::remove_all(root, ec);
    }
  }
  return err;
}

}  // namespace hovar::board
