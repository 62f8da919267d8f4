// The tools/ room: vl40-token, the diagnostic command. It builds on token/
// (the token library), sites/ (the lists, the site settings and the
// judgement of a page) and system/ (processes and accounts), never on
// vl40d's own host/.
//
// vl40-token: looks at the VL40 tokens on this machine through the token
// library, without the service, and says plainly what stands in the way.
//
//   vl40-token [--json] [--force] list
//   vl40-token [--json] [--force] [--pin PIN|-] selftest PID [POSITION]
//   vl40-token [--json] sites | allow ORIGIN | deny ORIGIN | forget ORIGIN
//
// Looking for tokens hands each one a new session key, which silently breaks
// the channel of a vl40d that has it open: so the command refuses to run next
// to a vl40d of the caller's own account (started through the dynamic loader
// too) unless forced, and says in one line that another account's vl40d may
// lose its session (that account's user can stop it; the caller cannot).
// Exit status 0: all checks passed; 1: a check
// failed (or a vl40d of this account is running); 2: the command line is wrong. The site
// commands touch no token: they run beside a vl40d, which reads the lists
// they write within a second.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "accounts.h"
#include "loopback_origin.h"
#include "processes.h"
#include "rapidjson/encodings.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "site_list.h"
#include "site_settings.h"
#include "vl340api.h"
#include "vl340hid.h"
#include "vl_result.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char *kServiceName = "vl40d";
constexpr const char *kRuleName = "70-vl40.rules";
// Where udev reads rules from, in its own order of precedence.
constexpr const char *kUdevRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                         "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                         "/lib/udev/rules.d"};
// libusb 0.1 looks for its device tree in this order; the first that is a
// directory names the nodes it opens.
constexpr const char *kDevfsVariable = "USB_DEVFS_PATH";
constexpr const char *kDevfsRoots[] = {"/dev/bus/usb", "/proc/bus/usb"};

constexpr int kPidDigits = 8;
constexpr int kPinDigits = 16;
constexpr int kSerialBytes = 8;
constexpr int kRandomBytes = 16;
constexpr int kReadBytes = 16;
constexpr int kUserPin = 0;
// 0xF2 answers a wrong PIN as 240 + the tries left (0..15).
constexpr int kWrongPinBase = 0xF0;
constexpr int kWrongPinLast = 0xFF;

const char kUsage[] =
    "usage: vl40-token [--json] [--force] list\n"
    "       vl40-token [--json] [--force] [--pin PIN|-] selftest PID [POSITION]\n"
    "       vl40-token [--json] sites\n"
    "       vl40-token [--json] allow|deny|forget ORIGIN\n"
    "\n"
    "Checks the VL40 tokens plugged into this machine, without the vl40d service,\n"
    "and manages which web sites may use them through vl40d.\n"
    "\n"
    "  list       every token: its PID, its position among the tokens with that PID,\n"
    "             its serial number, whether its enciphered channel is on, its device\n"
    "             node; and every token device this user cannot use, with the reason\n"
    "  selftest   opens the token at POSITION (1 to 32, default 1) of those with PID\n"
    "             (8 hex digits), reads its serial number, draws two random numbers\n"
    "             that must differ and closes it; with --pin also verifies the user\n"
    "             PIN (16 hex digits; - reads it from standard input) and reads 16\n"
    "             bytes of storage\n"
    "  sites      every site decision: the user's list, the administrator's list and\n"
    "             VL40D_ALLOWED_ORIGINS as this command's environment has it\n"
    "  allow      lets pages from ORIGIN (scheme://host[:port]) use the token,\n"
    "  deny       refuses them and closes their open connections,\n"
    "  forget     removes the decision: each changes the user's list\n"
    "             ($XDG_CONFIG_HOME/vl40d/sites) and works while vl40d runs\n"
    "\n"
    "  --json     one JSON object on standard output instead of text, a usage error\n"
    "             included; a byte that is not UTF-8 is written as \\udcXX\n"
    "  --force    run even while this user's vl40d runs (this breaks its session)\n"
    "  --help     this text;  --version  the version\n"
    "\n"
    "Exit status: 0 all checks passed, 1 a check failed, 2 usage error.\n";

// ---- what the token library's codes mean ------------------------------------

enum class CodeContext { kGeneral, kVerify };

std::string CodeText(int code, CodeContext context) {
  if (code < 0) {
    return std::string("USB transfer failed: ") + std::strerror(-code) + " (" +
           std::to_string(code) + ")";
  }
  if (context == CodeContext::kVerify && code >= kWrongPinBase && code <= kWrongPinLast) {
    const int left = code - kWrongPinBase;
    return "wrong PIN, " + std::to_string(left) + (left == 1 ? " try" : " tries") + " left (" +
           std::to_string(code) + ")";
  }
  const char *text = nullptr;
  switch (code) {
    case VL_OK:
      text = "ok";
      break;
    case VL_ERR_ACCESS:
      text = "the token refused: access denied";
      break;
    case VL_ERR_HANDLE:
      text = "the token is not open";
      break;
    case VL_ERR_PARAM:
      text = "refused parameter, or no token with that PID";
      break;
    case VL_ERR_PIN_LOCKED:
      text = "the PIN is locked";
      break;
    case VL_ERR_DEVICE:
      text = "no token at that position, or its device could not be opened";
      break;
    case VL_ERR_NO_KEY:
      text = "no key in that slot";
      break;
    case VL_ERR_UNKNOWN_STATUS:
      text = "the token gave an unknown status";
      break;
    default:
      text = "the token answered an error";
      break;
  }
  return std::string(text) + " (" + std::to_string(code) + ")";
}

std::string Hex(const unsigned char *bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool IsHexText(const std::string &text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// ---- a running service ------------------------------------------------------

std::string ReadSmallFile(const std::string &path, size_t limit = 512) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string buffer(limit, '\0');
  const ssize_t got = ::read(fd, &buffer[0], buffer.size());
  ::close(fd);
  buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buffer;
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A command line's options and program path can be long; the rest is not needed.
constexpr size_t kCmdlineBytes = 4096;

// The dynamic loader's own options, as it reads them before the program's
// path: the first argument that is none of these is the program it runs.
constexpr const char *kLoaderFlags[] = {"--list",          "--verify",           "--inhibit-cache",
                                        "--list-tunables", "--list-diagnostics", "--help",
                                        "--version"};
constexpr const char *kLoaderOptionsWithValue[] = {
    "--library-path",         "--inhibit-rpath",    "--audit", "--preload", "--argv0",
    "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};

bool OneOf(const std::string &word, const char *const *begin, const char *const *end) {
  return std::any_of(begin, end, [&word](const char *option) { return word == option; });
}

// The name of the program a command line runs: its executable name by the
// service's own rule (the last path component of the first word), unless the
// first word is the dynamic loader (ld-linux-x86-64.so.2, ld-linux-aarch64.so.1,
// ld.so ...), which runs the program named by its first argument past its own
// options. /proc/<pid>/exe names the loader for such a process, and cannot be
// read for another account's processes anyway.
std::string ProgramName(const std::string &cmdline) {
  const std::string first = host::ExecutableName(cmdline.data(), cmdline.size());
  if (fnmatch("ld*.so*", first.c_str(), 0) != 0) return first;
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (OneOf(args[i], std::begin(kLoaderFlags), std::end(kLoaderFlags))) continue;
    if (OneOf(args[i], std::begin(kLoaderOptionsWithValue), std::end(kLoaderOptionsWithValue))) {
      ++i;
      continue;
    }
    return BaseName(args[i]);
  }
  return first;
}

struct Service {
  long pid;
  std::optional<uid_t> uid;
};

// Processes that run vl40d, whichever account started them: looking for
// tokens breaks the channel of any vl40d that has the token open, and the
// token's node is open to whoever sits at the seat, not to one account. A
// process that has ended but not been reaped has no command line, and no
// session to break.
std::vector<Service> RunningServices() {
  std::vector<Service> found;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const long self = static_cast<long>(::getpid());
  while (const dirent *entry = ::readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string cmdline =
        ReadSmallFile(std::string("/proc/") + entry->d_name + "/cmdline", kCmdlineBytes);
    if (ProgramName(cmdline) == kServiceName) {
      found.push_back({pid, host::ProcessRealUid(entry->d_name)});
    }
  }
  ::closedir(proc);
  return found;
}

// ---- token devices and their nodes ------------------------------------------

bool IsDirectory(const char *path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DevfsRoot() {
  const char *configured = std::getenv(kDevfsVariable);
  if (IsDirectory(configured)) return configured;
  for (const char *root : kDevfsRoots) {
    if (IsDirectory(root)) return root;
  }
  return kDevfsRoots[0];
}

struct TokenDevice {
  struct usb_device *dev;
  std::string node;  // the file libusb opens for it
};

std::vector<TokenDevice> TokenDevices() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  const std::string root = DevfsRoot();
  std::vector<TokenDevice> found;
  for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor != VL_VendorID || dev->descriptor.idProduct != VL_ProductID) {
        continue;
      }
      found.push_back({dev, root + "/" + bus->dirname + "/" + dev->filename});
    }
  }
  return found;
}

std::string NodeOf(const struct usb_device *dev) {
  if (dev == nullptr || dev->bus == nullptr) return std::string();
  return DevfsRoot() + "/" + dev->bus->dirname + "/" + dev->filename;
}

enum class NodeAccess { kWritable, kDenied, kUnknown };

// libusb 0.1 opens a node read-write and, when that is refused, quietly falls
// back to read-only: its open then succeeds and every transfer fails. So the
// node itself is asked first, the way libusb asks it.
NodeAccess CheckNode(const std::string &node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return NodeAccess::kWritable;
  }
  if (errno == EACCES || errno == EPERM || errno == EROFS) return NodeAccess::kDenied;
  return NodeAccess::kUnknown;
}

// A transfer refused on a descriptor libusb could only open read-only.
bool IsAccessError(int code) { return code == -EPERM || code == -EACCES; }

// Asks one device for its PID the way discovery does (session key first, so
// the PID comes over the channel when the token has one). Uses the first
// device table entry as scratch: every find rebuilds the table from nothing.
int ProbePid(struct usb_device *dev, unsigned char pid[4]) {
  constexpr int kScratch = 0;
  constexpr int kInterface = 0;
  VL_DEVICE &e = m_vllist[kScratch];
  e = VL_DEVICE{};
  e.hDevice = usb_open(dev);
  if (e.hDevice == nullptr) return VL_ERR_DEVICE;
  usb_detach_kernel_driver_np(e.hDevice, kInterface);  // as discovery: usbhid may hold it
  unsigned char key[16];
  int r = VL_GetSessionKey3(kScratch, key);
  if (r == VL_OK) {
    e.bIs340OrNot = 1;
    std::memcpy(e.ChannelKey, key, 16);
    std::memcpy(e.ChannelKey + 16, key, 8);
  }
  // A token without a session key refuses the request and speaks in clear; a
  // failed transfer means nothing else will get through either.
  if (r >= 0) r = VL_GetPID(kScratch, pid);
  usb_close(e.hDevice);
  explicit_bzero(key, sizeof key);
  explicit_bzero(&e, sizeof e);
  return r;
}

struct Problem {
  std::string node;
  std::string what;    // short: "permission denied", "no answer"
  std::string detail;  // what was seen, for a person
  std::string fix;     // what to do about it
};

bool RuleInstalled() {
  for (const char *dir : kUdevRuleDirs) {
    if (::access((std::string(dir) + "/" + kRuleName).c_str(), F_OK) == 0) return true;
  }
  return false;
}

Problem PermissionProblem(const std::string &node) {
  const std::string detail =
      "a VL40 token is plugged in here, but this user may not open its device node for writing";
  std::string fix;
  if (RuleInstalled()) {
    fix = std::string(kRuleName) +
          " is installed: unplug the token and plug it in again (or: sudo udevadm control "
          "--reload && sudo udevadm trigger --subsystem-match=usb); without a local seat (ssh), "
          "join the plugdev group (sudo adduser $USER plugdev) and log in again";
  } else {
    fix = std::string("install the udev rule ") + kRuleName +
          " (the vl40d package does; or copy packaging/" + kRuleName +
          " to /etc/udev/rules.d/), then unplug the token and plug it in again";
  }
  return {node, "permission denied", detail, fix};
}

// Token devices as the kernel lists them. libusb 0.1 leaves out a device whose
// node it cannot open even read-only (mode 0660 and not in the group), so a
// token can be there without libusb ever showing it.
std::vector<std::string> KernelTokenNodes() {
  std::vector<std::string> nodes;
  const std::string sysfs = "/sys/bus/usb/devices";
  DIR *dir = ::opendir(sysfs.c_str());
  if (dir == nullptr) return nodes;
  char wanted_vendor[8];
  char wanted_product[8];
  std::snprintf(wanted_vendor, sizeof wanted_vendor, "%04x", VL_VendorID);
  std::snprintf(wanted_product, sizeof wanted_product, "%04x", VL_ProductID);
  const std::string root = DevfsRoot();
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = sysfs + "/" + entry->d_name + "/";
    auto field = [&base](const char *name) {
      std::string text = ReadSmallFile(base + name);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return text;
    };
    if (field("idVendor") != wanted_vendor || field("idProduct") != wanted_product) continue;
    const int bus = std::atoi(field("busnum").c_str());
    const int device = std::atoi(field("devnum").c_str());
    if (bus <= 0 || device <= 0) continue;
    char name[32];
    std::snprintf(name, sizeof name, "/%03d/%03d", bus, device);
    nodes.push_back(root + name);
  }
  ::closedir(dir);
  return nodes;
}

// Every token device: those this user cannot use, and the PIDs of the others
// in bus order, each PID once.
void Survey(std::vector<Problem> *problems, std::vector<std::string> *pids) {
  const std::vector<TokenDevice> devices = TokenDevices();
  for (const std::string &node : KernelTokenNodes()) {
    bool listed = false;
    for (const TokenDevice &d : devices) listed = listed || d.node == node;
    if (!listed && CheckNode(node) == NodeAccess::kDenied) {
      problems->push_back(PermissionProblem(node));
    }
  }
  for (const TokenDevice &d : devices) {
    if (CheckNode(d.node) == NodeAccess::kDenied) {
      problems->push_back(PermissionProblem(d.node));
      continue;
    }
    unsigned char pid[4];
    const int r = ProbePid(d.dev, pid);
    if (IsAccessError(r)) {
      problems->push_back(PermissionProblem(d.node));
    } else if (r != VL_OK) {
      problems->push_back({d.node, "no answer",
                           "a VL40 token device is here but did not give its PID: " +
                               CodeText(r, CodeContext::kGeneral),
                           "unplug the token and plug it in again; if it stays silent, try "
                           "another USB port"});
    } else {
      const std::string text = Hex(pid, sizeof pid);
      bool seen = false;
      for (const std::string &p : *pids) seen = seen || p == text;
      if (!seen) pids->push_back(text);
    }
  }
}

// ---- output -----------------------------------------------------------------

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Writes text as a JSON string that stays valid UTF-8 whatever the text
// holds. Device paths are file names, and command-line arguments are bytes:
// either may hold bytes that are not UTF-8. Each such byte XX is written as
// the escape \udcXX (U+DC80..U+DCFF, a lone surrogate that no UTF-8 text can
// produce), the convention that keeps a file name's every byte: a reader
// recovers the exact bytes (Python's os.fsencode, for one), and every other
// character is written as usual.
void WriteText(JsonWriter *w, const std::string &text) {
  std::string escaped;
  size_t run = 0;  // start of the bytes that are valid UTF-8 and not yet written
  auto flush_run = [&](size_t end) {
    if (end == run) return;
    // The library escapes the valid part; its quotes are dropped here.
    rapidjson::StringBuffer part;
    rapidjson::Writer<rapidjson::StringBuffer> part_writer(part);
    part_writer.String(text.data() + run, static_cast<rapidjson::SizeType>(end - run));
    escaped.append(part.GetString() + 1, part.GetSize() - 2);
  };
  for (size_t at = 0; at < text.size();) {
    rapidjson::MemoryStream stream(text.data() + at, text.size() - at);
    unsigned code_point = 0;
    if (rapidjson::UTF8<>::Decode(stream, &code_point)) {
      at += stream.Tell();
      continue;
    }
    // Only the first byte is given up: the decoder may have read into the
    // next character, which is still to be looked at on its own.
    flush_run(at);
    char escape[sizeof "\\udcXX"];
    std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned char>(text[at]));
    escaped += escape;
    run = ++at;
  }
  if (run == 0) {
    w->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  flush_run(text.size());
  escaped = '"' + escaped + '"';
  w->RawValue(escaped.data(), escaped.size(), rapidjson::kStringType);
}

void WriteProblems(JsonWriter *w, const std::vector<Problem> &problems) {
  w->Key("problems");
  w->StartArray();
  for (const Problem &p : problems) {
    w->StartObject();
    w->Key("device");
    WriteText(w, p.node);
    w->Key("problem");
    WriteText(w, p.what);
    w->Key("detail");
    WriteText(w, p.detail);
    w->Key("fix");
    WriteText(w, p.fix);
    w->EndObject();
  }
  w->EndArray();
}

void PrintJson(const rapidjson::StringBuffer &buffer) {
  std::cout << buffer.GetString() << std::endl;
}

void PrintProblems(const std::vector<Problem> &problems) {
  for (const Problem &p : problems) {
    std::cout << "\n"
              << p.node << ": " << p.what << "\n  " << p.detail << "\n  fix: " << p.fix << "\n";
  }
}

// ---- list -------------------------------------------------------------------

struct Listed {
  std::string pid;
  int position;
  std::string serial;
  bool channel;
  std::string node;
  int result;  // of opening it and reading its serial number
};

std::string SerialText(const std::string &hex) {
  // Many serial numbers are ASCII: show that too, it is what is printed on tokens.
  std::string ascii;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (c < 0x21 || c > 0x7E) return hex;
    ascii.push_back(c);
  }
  return hex + " (" + ascii + ")";
}

int List(bool json) {
  std::vector<Problem> problems;
  std::vector<std::string> pids;
  Survey(&problems, &pids);

  std::vector<Listed> tokens;
  for (const std::string &pid : pids) {
    unsigned count = 0;
    vl_FindToken(pid.c_str(), &count);
    for (unsigned position = 1; position <= count; ++position) {
      Listed t{pid, static_cast<int>(position), "", false, "", VL_OK};
      int handle = -1;
      t.result = vl_OpenToken(&handle, pid.c_str(), static_cast<int>(position));
      if (t.result == VL_OK) {
        t.channel = m_vllist[handle].bIs340OrNot != 0;
        t.node = NodeOf(m_vllist[handle].pDevice);
        unsigned char sn[kSerialBytes];
        t.result = vl_GetSN(handle, sn);
        if (t.result == VL_OK) t.serial = Hex(sn, sizeof sn);
        vl_CloseToken(handle);
      }
      tokens.push_back(t);
    }
  }

  bool all_ok = !tokens.empty() && problems.empty();
  for (const Listed &t : tokens) all_ok = all_ok && t.result == VL_OK;

  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("ok");
    w.Bool(all_ok);
    w.Key("tokens");
    w.StartArray();
    for (const Listed &t : tokens) {
      w.StartObject();
      w.Key("pid");
      WriteText(&w, t.pid);
      w.Key("position");
      w.Int(t.position);
      w.Key("serial");
      if (t.result == VL_OK) {
        WriteText(&w, t.serial);
      } else {
        w.Null();
      }
      w.Key("channel");
      w.Bool(t.channel);
      w.Key("device");
      WriteText(&w, t.node);
      w.Key("result");
      w.Int(t.result);
      w.EndObject();
    }
    w.EndArray();
    WriteProblems(&w, problems);
    w.EndObject();
    PrintJson(buffer);
    return all_ok ? kExitOk : kExitFailed;
  }

  if (tokens.empty() && problems.empty()) {
    std::cout << "No VL40 token found: no USB device with vendor 1209 and product 4c40 is "
                 "plugged in.\n";
    return kExitFailed;
  }
  std::cout << tokens.size() << (tokens.size() == 1 ? " token" : " tokens") << " found\n";
  if (!tokens.empty()) {
    std::printf("\n  %-8s  %-8s  %-27s  %-7s  %s\n", "PID", "POSITION", "SERIAL NUMBER", "CHANNEL",
                "DEVICE");
    for (const Listed &t : tokens) {
      const std::string serial =
          t.result == VL_OK ? SerialText(t.serial) : CodeText(t.result, CodeContext::kGeneral);
      std::printf("  %-8s  %-8d  %-27s  %-7s  %s\n", t.pid.c_str(), t.position, serial.c_str(),
                  t.channel ? "on" : "off", t.node.c_str());
    }
  }
  std::fflush(stdout);
  PrintProblems(problems);
  return all_ok ? kExitOk : kExitFailed;
}

// ---- selftest ---------------------------------------------------------------

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

int Selftest(const std::string &pid, int position, const std::string *pin, bool json) {
  std::vector<Check> checks;
  std::vector<Problem> problems;
  auto add = [&checks](const std::string &name, bool ok, const std::string &detail) {
    checks.push_back({name, ok, detail});
    return ok;
  };

  unsigned count = 0;
  const int found = vl_FindToken(pid.c_str(), &count);
  const bool enough = count >= static_cast<unsigned>(position);
  std::string found_text =
      std::to_string(count) + (count == 1 ? " token" : " tokens") + " with PID " + pid;
  if (!enough && count > 0) found_text += ", none at position " + std::to_string(position);
  // A failed transfer is worth naming; "PID not found" (3) is what the count says.
  if (!enough && found < 0) found_text += ": " + CodeText(found, CodeContext::kGeneral);
  if (add("find", enough, found_text)) {
    int handle = -1;
    const int opened = vl_OpenToken(&handle, pid.c_str(), position);
    if (add("open", opened == VL_OK,
            opened == VL_OK
                ? "position " + std::to_string(position) + ", " + NodeOf(m_vllist[handle].pDevice) +
                      ", channel " + (m_vllist[handle].bIs340OrNot ? "on" : "off")
                : CodeText(opened, CodeContext::kGeneral))) {
      unsigned char sn[kSerialBytes];
      const int r = vl_GetSN(handle, sn);
      add("serial number", r == VL_OK,
          r == VL_OK ? SerialText(Hex(sn, sizeof sn)) : CodeText(r, CodeContext::kGeneral));

      unsigned char first[kRandomBytes];
      unsigned char second[kRandomBytes];
      const int r1 = vl_GenRandom(handle, first);
      const int r2 = r1 == VL_OK ? vl_GenRandom(handle, second) : r1;
      if (r1 != VL_OK || r2 != VL_OK) {
        add("random", false, CodeText(r1 != VL_OK ? r1 : r2, CodeContext::kGeneral));
      } else {
        const bool differ = std::memcmp(first, second, sizeof first) != 0;
        add("random", differ,
            Hex(first, sizeof first) + (differ ? " then " : " twice: ") +
                (differ ? Hex(second, sizeof second) : std::string("the token repeats itself")));
      }

      if (pin != nullptr) {
        const int v = vl_Verify(handle, kUserPin, pin->c_str());
        add("verify user PIN", v == VL_OK,
            v == VL_OK ? "accepted" : CodeText(v, CodeContext::kVerify));
        char storage[kReadBytes];
        const int rd = vl_Read(handle, 0, kReadBytes, storage);
        add("read storage", rd == VL_OK,
            rd == VL_OK
                ? "bytes 0-15: " + Hex(reinterpret_cast<unsigned char *>(storage), sizeof storage)
                : CodeText(rd, CodeContext::kGeneral));
      }
      const int closed = vl_CloseToken(handle);
      add("close", closed == VL_OK, CodeText(closed, CodeContext::kGeneral));
    }
  } else {
    // "No token" is the usual face of a node this user cannot open: look.
    std::vector<std::string> pids;
    Survey(&problems, &pids);
  }

  bool all_ok = problems.empty();
  for (const Check &c : checks) all_ok = all_ok && c.ok;

  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("ok");
    w.Bool(all_ok);
    w.Key("pid");
    WriteText(&w, pid);
    w.Key("position");
    w.Int(position);
    w.Key("checks");
    w.StartArray();
    for (const Check &c : checks) {
      w.StartObject();
      w.Key("check");
      WriteText(&w, c.name);
      w.Key("ok");
      w.Bool(c.ok);
      w.Key("detail");
      WriteText(&w, c.detail);
      w.EndObject();
    }
    w.EndArray();
    WriteProblems(&w, problems);
    w.EndObject();
    PrintJson(buffer);
  } else {
    for (const Check &c : checks) {
      std::printf("%-4s  %-15s  %s\n", c.ok ? "ok" : "FAIL", c.name.c_str(), c.detail.c_str());
    }
    std::fflush(stdout);
    PrintProblems(problems);
    std::cout << "\nselftest " << (all_ok ? "passed" : "FAILED") << "\n";
  }
  return all_ok ? kExitOk : kExitFailed;
}

// ---- sites ------------------------------------------------------------------

int Usage(const std::string &problem, bool json);

const char *SourceKey(host::SiteSource source) {
  switch (source) {
    case host::SiteSource::kAdministrator:
      return "administrator";
    case host::SiteSource::kUser:
      return "user";
    case host::SiteSource::kSetting:
      break;
  }
  return "setting";
}

const char *SourceText(host::SiteSource source) {
  switch (source) {
    case host::SiteSource::kAdministrator:
      return "administrator's list";
    case host::SiteSource::kUser:
      return "user list";
    case host::SiteSource::kSetting:
      break;
  }
  return "setting";
}

// The site settings as this command's environment has them: the service's
// own may differ, and only it is what the service uses.
host::SiteSettings CommandSettings(std::vector<std::string> *notes) {
  host::SiteSettings settings;
  std::string error;
  if (!host::LoadSiteSettings(&settings, &error)) {
    notes->push_back(error);
    return host::SiteSettings();
  }
  return settings;
}

// What a page of `origin` meets at vl40d, by the service's own judgement:
// "admitted", "refused", or "asked" (undecided; an https page is asked about
// on the desktop when it can be, any other is refused).
const char *PagesText(host::OriginVerdict verdict, const std::string &origin) {
  if (verdict == host::OriginVerdict::kAdmitted) return "admitted";
  if (verdict == host::OriginVerdict::kUndecided && origin.rfind("https://", 0) == 0) {
    return "asked";
  }
  return "refused";
}

int Sites(bool json) {
  host::SiteList lists(host::AdministratorSiteListPath(), host::UserSiteListPath());
  std::vector<std::string> notes;
  lists.Refresh([&notes](const std::string &line) { notes.push_back(line); });
  const host::SiteSettings settings = CommandSettings(&notes);
  std::vector<host::SiteDecision> decisions = lists.decisions();
  for (const std::string &origin : settings.allowed_origins) {
    host::SiteDecision decision;
    decision.origin = origin;
    decision.allow = true;
    decision.source = host::SiteSource::kSetting;
    decisions.push_back(decision);
  }
  // Loopback pages are judged by who serves them, as the service judges
  // them: this command runs as the same account and asks the same kernel.
  host::LoopbackServers loopback(settings);
  const auto pages = [&](const host::SiteDecision &d) {
    const host::OriginVerdict verdict = lists.Judge(
        settings, d.origin,
        [&](const std::string &o, std::string *why) { return loopback.Admitted(o, why); });
    return PagesText(verdict, d.origin);
  };
  const bool any = settings.allow_any_origin;

  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("ok");
    w.Bool(true);
    w.Key("user_list");
    WriteText(&w, lists.user_path());
    w.Key("administrator_list");
    WriteText(&w, lists.administrator_path());
    w.Key("any_origin");
    w.Bool(any);
    w.Key("decisions");
    w.StartArray();
    for (const auto &d : decisions) {
      const char *seen = pages(d);
      w.StartObject();
      w.Key("origin");
      w.String(d.origin.c_str());
      w.Key("decision");
      w.String(d.allow ? "allow" : "deny");
      w.Key("source");
      w.String(SourceKey(d.source));
      if (d.source != host::SiteSource::kSetting) {
        w.Key("line");
        w.Int(d.line);
      }
      w.Key("ignored");
      w.Bool(d.ignored);
      w.Key("pages");
      w.String(seen);
      w.Key("admitted");
      w.Bool(std::strcmp(seen, "admitted") == 0);
      w.EndObject();
    }
    w.EndArray();
    w.Key("notes");
    w.StartArray();
    for (const auto &note : notes) WriteText(&w, note);
    w.EndArray();
    w.EndObject();
    PrintJson(buffer);
    return kExitOk;
  }
  for (const auto &note : notes) std::cerr << "vl40-token: " << note << "\n";
  std::cout << "user list:            " << lists.user_path() << "\n"
            << "administrator's list: " << lists.administrator_path() << "\n";
  if (any) std::cout << "VL40D_ALLOWED_ORIGINS=*: every site not denied is admitted\n";
  if (decisions.empty()) {
    std::cout << "\nno site decisions: only pages from this machine (localhost) that this "
                 "account serves are admitted\n";
    return kExitOk;
  }
  std::size_t width = 6;
  for (const auto &d : decisions) width = std::max(width, d.origin.size());
  std::cout << "\n"
            << std::string("ORIGIN") + std::string(width - 6 + 2, ' ')
            << "DECISION  PAGES     FROM\n";
  for (const auto &d : decisions) {
    std::string from = SourceText(d.source);
    if (d.source != host::SiteSource::kSetting) from += ", line " + std::to_string(d.line);
    if (d.ignored) from += " (ignored: another account could have written it)";
    std::string seen = pages(d);
    seen.resize(10, ' ');
    std::cout << d.origin << std::string(width - d.origin.size() + 2, ' ')
              << (d.allow ? "allow     " : "deny      ") << seen << from << "\n";
  }
  return kExitOk;
}

// allow, deny (an explicit decision) or forget (nullopt) for one origin in
// the user's list.
int Decide(const std::string &command, const std::string &text, bool json) {
  std::string origin;
  std::string why;
  if (!host::NormalizeOrigin(text, &origin, &why)) {
    return Usage("'" + text + "' is not an origin a site list can hold: " + why, json);
  }
  std::optional<bool> allow;
  if (command != "forget") allow = command == "allow";

  std::vector<std::string> warnings;
  host::SiteList lists(host::AdministratorSiteListPath(), "");
  lists.Refresh(nullptr);
  if (allow && *allow && host::IsLoopbackOrigin(origin)) {
    // Loopback is every account's: without an allow only a server of this
    // account (or root's alone) is admitted there; with one, whoever serves it.
    warnings.push_back("pages at " + origin +
                       " are admitted whichever account on this computer serves them");
  } else if (allow && *allow && origin.rfind("http://", 0) == 0) {
    warnings.push_back(origin +
                       " is delivered in the clear: anyone on its network path can rewrite "
                       "the page and use your token through it");
  }
  if (allow && *allow &&
      lists.Judge(host::SiteSettings(), origin) == host::OriginVerdict::kDeniedByAdministrator) {
    warnings.push_back("the administrator's list (" + lists.administrator_path() + ") denies " +
                       origin + ": its pages stay refused");
  }

  const std::string path = host::UserSiteListPath();
  bool changed = false;
  std::string error;
  const bool ok = host::SetUserDecision(path, origin, allow, &changed, &error);
  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("ok");
    w.Bool(ok);
    w.Key("origin");
    w.String(origin.c_str());
    w.Key("decision");
    if (allow) {
      w.String(*allow ? "allow" : "deny");
    } else {
      w.Null();
    }
    w.Key("user_list");
    WriteText(&w, path);
    w.Key("changed");
    w.Bool(changed);
    if (!ok) {
      w.Key("error");
      WriteText(&w, error);
    }
    w.Key("warnings");
    w.StartArray();
    for (const auto &warning : warnings) WriteText(&w, warning);
    w.EndArray();
    w.EndObject();
    PrintJson(buffer);
  }
  for (const auto &warning : warnings) std::cerr << "vl40-token: warning: " << warning << "\n";
  if (!ok) {
    std::cerr << "vl40-token: " << error << "\n";
    return kExitFailed;
  }
  if (json) return kExitOk;
  if (!changed) {
    std::cout << origin << ": already "
              << (allow ? (*allow ? "allowed" : "denied") : "without a decision") << " in " << path
              << "\n";
  } else if (!allow) {
    std::cout << "forgot " << origin << " in " << path << "\n";
  } else {
    std::cout << (*allow ? "allowed " : "denied ") << origin << " in " << path << "\n";
  }
  return kExitOk;
}

// ---- command line -----------------------------------------------------------

// A script that asked for --json reads standard output: it gets one JSON
// object there for a wrong command line too. A person reads standard error.
int Usage(const std::string &problem, bool json) {
  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("ok");
    w.Bool(false);
    w.Key("error");
    WriteText(&w, problem);
    w.EndObject();
    PrintJson(buffer);
  }
  std::cerr << "vl40-token: " << problem << "\n"
            << "usage: vl40-token [--json] [--force] list | [--pin PIN|-] selftest PID [POSITION]\n"
            << "       vl40-token [--json] sites | allow ORIGIN | deny ORIGIN | forget ORIGIN\n"
            << "Run vl40-token --help for more.\n";
  return kExitUsage;
}

// Decimal digits only: strtol would also take leading blanks and a sign
// (" 1", "+2"), which no one means as a position.
bool ParsePosition(const std::string &text, int *position) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return false;
  if (value < 1 || value > static_cast<unsigned>(VL_MAX_HANDLE)) return false;
  *position = static_cast<int>(value);
  return true;
}

int Refuse(const std::vector<Service> &services, bool json) {
  std::string list;
  for (const Service &service : services) {
    list += (list.empty() ? "" : "; ") + std::string("process ") + std::to_string(service.pid);
    if (service.uid) list += ", " + host::DescribeUser(*service.uid);
  }
  const std::string why =
      "vl40d is running (" + list +
      "). Looking for tokens hands every token a new session key, which breaks the session "
      "of the running service: its next requests could get wrong answers. Stop it first "
      "(systemctl --user stop vl40d), or run again with --force if that is acceptable.";
  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("ok");
    w.Bool(false);
    w.Key("refused");
    WriteText(&w, why);
    w.Key("processes");
    w.StartArray();
    for (const Service &service : services) w.Int64(service.pid);
    w.EndArray();
    w.EndObject();
    PrintJson(buffer);
  }
  std::cerr << "vl40-token: " << why << "\n";
  return kExitFailed;
}

void NoteOthers(const std::vector<Service> &services) {
  std::string list;
  for (const Service &service : services) {
    list += (list.empty() ? "" : "; ") + std::string("process ") + std::to_string(service.pid) +
            ", " + host::DescribeUser(*service.uid);
  }
  std::cerr << "vl40-token: note: another account's vl40d is running (" << list
            << "): looking for tokens gives every token a new session key, so its session with a "
               "token plugged in now breaks; a token is one device for one user at a time\n";
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  bool force = false;
  bool have_pin = false;
  std::string pin;
  std::vector<std::string> words;
  std::string problem;  // the first thing wrong with the command line
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
      continue;
    }
    // Past a mistake only --json still counts: it says how to report it.
    if (!problem.empty()) continue;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (arg == "--version") {
      std::cout << "vl40-token " << VL40D_VERSION << "\n";
      return kExitOk;
    }
    if (arg == "--force") {
      force = true;
    } else if (arg == "--pin" || arg.rfind("--pin=", 0) == 0) {
      if (arg == "--pin") {
        if (i + 1 >= argc) {
          problem = "--pin needs a PIN, or - to read it from standard input";
          continue;
        }
        pin = argv[++i];
      } else {
        pin = arg.substr(6);
      }
      have_pin = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      problem = "unknown option " + arg;
    } else {
      words.push_back(arg);
    }
  }
  if (!problem.empty()) return Usage(problem, json);
  if (have_pin && pin == "-") {
    // Read from standard input, so the PIN stays out of the process list.
    if (!std::getline(std::cin, pin)) pin.clear();
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  }
  if (words.empty()) return Usage("no command given", json);

  const std::string &command = words[0];
  std::string pid;
  int position = 1;
  if (command == "list") {
    if (words.size() != 1) return Usage("list takes no arguments", json);
    if (have_pin) return Usage("--pin belongs to selftest", json);
  } else if (command == "selftest") {
    if (words.size() < 2 || words.size() > 3) return Usage("selftest needs PID [POSITION]", json);
    pid = words[1];
    if (!IsHexText(pid, kPidDigits)) {
      return Usage("PID must be 8 hex digits, got '" + pid + "'", json);
    }
    for (char &c : pid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (words.size() == 3 && !ParsePosition(words[2], &position)) {
      return Usage("POSITION must be a whole number from 1 to " + std::to_string(VL_MAX_HANDLE) +
                       ", got '" + words[2] + "'",
                   json);
    }
    if (have_pin && !IsHexText(pin, kPinDigits)) {
      explicit_bzero(&pin[0], pin.size());
      return Usage("the PIN must be 16 hex digits", json);
    }
  } else if (command == "sites") {
    if (words.size() != 1) return Usage("sites takes no arguments", json);
    if (have_pin) return Usage("--pin belongs to selftest", json);
    return Sites(json);
  } else if (command == "allow" || command == "deny" || command == "forget") {
    if (words.size() != 2) return Usage(command + " needs one ORIGIN", json);
    if (have_pin) return Usage("--pin belongs to selftest", json);
    return Decide(command, words[1], json);
  } else {
    return Usage("unknown command '" + command + "'", json);
  }

  // Only the caller's own vl40d can be stopped by the caller: it is refused.
  // Another account's is said in a line, since its session breaks all the
  // same when a token is plugged in that it uses.
  std::vector<Service> own;
  std::vector<Service> others;
  for (const Service &service : RunningServices()) {
    (service.uid && *service.uid != ::getuid() ? others : own).push_back(service);
  }
  if (!own.empty() && !force) return Refuse(own, json);
  if (!others.empty()) NoteOthers(others);

  const int status =
      command == "list" ? List(json) : Selftest(pid, position, have_pin ? &pin : nullptr, json);
  if (!pin.empty()) explicit_bzero(&pin[0], pin.size());
  return status;
}
