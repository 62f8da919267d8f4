// Load generator for the service and its floor: C connections on loopback,
// D requests in flight on each, N timed requests in all, every reply checked
// against the request it answers. Reports throughput, round-trip percentiles
// and, from /proc, the server's CPU time per request and its resident memory.
//
// The client speaks WebSocket by hand over asio on one thread: a request is a
// header and a payload appended to the connection's output, written together
// with every other request that became due in the same turn of the loop, and
// a reply is parsed where it lies in the read buffer. That keeps the client's
// CPU per request a small fraction of the server's on a two-core machine, so
// the server, not the client, sets the pace.
//
// Output: one line of key=value pairs on standard output; diagnostics on
// standard error. Exit status 1 when any reply was missing or wrong.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

const char kPid[] = "0123ABCD";
const char kUserPin[] = "1111111111111111";
constexpr int kStoragePiece = 60;  // the most one Read or Write carries
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxErrorsShown = 5;
// Replies still missing this long after the time bound mean a stuck server.
constexpr double kDrainSeconds = 30;
// The RFC's sample key and its accept value: the handshake answer is checked
// without hashing anything per connection.
const char kWsKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kWsAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "1237";
  int conns = 1;
  int depth = 1;
  long requests = 1000;
  long warmup = -1;  // -1: a tenth of the requests, at most 2000
  double seconds = 60;
  std::string method = "getsn";
  bool open = false;      // each connection opens the token before the timed phase
  bool prepare = false;   // find, open, verify, fill storage; no timed phase
  int storage = 6144;     // bytes that --prepare fills and reads walk through
  int server_pid = 0;     // whose CPU and memory to report
  bool idle = false;      // only connect, hold, and report memory
  double hold = 1.0;      // seconds idle connections stay before memory is read
  long sleep_probe = 0;   // measure this many usleep(1000) calls instead
};

long Now() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// ---- the server's figures from /proc ---------------------------------------

// utime + stime in clock ticks: /proc/PID/stat fields 14 and 15, after the
// command name (which may hold spaces and parentheses).
long long StatTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Nanoseconds run on a CPU, summed over the process's threads: the
// scheduler's own account, finer than the ticks above. -1 when unavailable.
long long SchedNs(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long long sum = 0;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) {
      sum += ns;
      any = true;
    }
  }
  closedir(d);
  return any ? sum : -1;
}

long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct CpuMark {
  long long ticks = -1;
  long long ns = -1;
  static CpuMark Take(int pid) {
    CpuMark m;
    if (pid > 0) {
      m.ticks = StatTicks(pid);
      m.ns = SchedNs(pid);
    }
    return m;
  }
};

// ---- requests -----------------------------------------------------------

// What a reply must say for its request to count as answered.
struct Expect {
  bool result;
  int length;  // of the Response text; -1: any
};

struct Pending {
  std::uint64_t id;
  long sent_ns;
  Expect expect;
  bool timed;
};

// A request's JSON text and what its reply must carry. The service answers
// GetSN on a connection without an open token with false and "2".
std::string RequestText(const Options& o, std::uint64_t id, long piece, Expect* expect) {
  const std::string head = "{\"MsgId\":\"" + std::to_string(id) + "\",\"Method\":";
  if (o.method == "getsn") {
    *expect = {false, 1};
    return head + "\"VL40_GetSN\"}";
  }
  if (o.method == "genrandom") {
    *expect = {true, 32};
    return head + "\"VL40_GenRandom\"}";
  }
  // read: the storage piece by piece, round and round.
  const int pieces = (o.storage + kStoragePiece - 1) / kStoragePiece;
  const int index = static_cast<int>(piece % pieces);
  const int offset = index * kStoragePiece;
  const int length = std::min(kStoragePiece, o.storage - offset);
  *expect = {true, length};
  return head + "\"VL40_Read\",\"Param\":\"[" + std::to_string(offset) + ", " +
         std::to_string(length) + "]\"}";
}

std::string SetupText(std::uint64_t id, const char* method, const std::string& param) {
  std::string escaped;
  for (char c : param) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return "{\"MsgId\":\"" + std::to_string(id) + "\",\"Method\":\"" + method + "\",\"Param\":\"" +
         escaped + "\"}";
}

// The storage text the bench writes: printable, never zero, so a Read's text
// is as long as the piece it asks for.
std::string StorageText(int offset, int length) {
  std::string text;
  for (int i = 0; i < length; ++i) text += static_cast<char>('A' + (offset + i) % 26);
  return text;
}

struct SetupStep {
  const char* method;
  std::string param;
};

std::vector<SetupStep> PrepareSteps(const Options& o) {
  std::vector<SetupStep> steps = {
      {"VL40_FindToken", std::string("[\"") + kPid + "\"]"},
      {"VL40_OpenToken", std::string("[\"") + kPid + "\", 1]"},
      {"VL40_Verify", std::string("[0, \"") + kUserPin + "\"]"},
  };
  for (int offset = 0; offset < o.storage; offset += kStoragePiece) {
    const int length = std::min(kStoragePiece, o.storage - offset);
    steps.push_back({"VL40_Write", "[" + std::to_string(offset) + ", " + std::to_string(length) +
                                       ", \"" + StorageText(offset, length) + "\"]"});
  }
  return steps;
}

// ---- the client ---------------------------------------------------------

class Load;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, Load& load, int index) : sock_(io), load_(load), index_(index) {
    rbuf_.resize(kReadChunk);
  }
  void Start(const tcp::resolver::results_type& endpoints);
  // Appends one request to the output; Flush writes whatever is due.
  void Queue(const std::string& text, const Pending& p);
  void Flush();
  std::size_t InFlight() const { return pending_.size(); }
  std::vector<SetupStep> setup;
  std::size_t setup_done = 0;
  bool ready = false;
  void Close() {
    asio::error_code ec;
    sock_.close(ec);
  }

 private:
  void Read();
  void OnData(std::size_t n);
  bool OnFrame(const char* payload, std::size_t size);

  tcp::socket sock_;
  Load& load_;
  int index_;
  std::vector<char> rbuf_;
  std::size_t rlen_ = 0;
  std::string out_;
  std::string writing_;
  bool write_busy_ = false;
  bool handshaken_ = false;
  std::deque<Pending> pending_;
};

class Load {
 public:
  Load(asio::io_context& io, const Options& o) : io_(io), o_(o), deadline_(io), drain_(io) {
    warmup_ = o.warmup >= 0 ? o.warmup : std::min<long>(o.requests / 10, 2000);
    if (o.prepare || o.idle) warmup_ = 0;
    rtt_.reserve(static_cast<std::size_t>(o.requests));
  }

  void Run() {
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(o_.host, o_.port);
    rss_before_ = o_.server_pid > 0 ? RssKb(o_.server_pid) : -1;
    for (int i = 0; i < o_.conns; ++i) {
      auto c = std::make_shared<Conn>(io_, *this, i);
      if (o_.prepare && i == 0) c->setup = PrepareSteps(o_);
      if (o_.open) c->setup.push_back({"VL40_OpenToken", std::string("[\"") + kPid + "\", 1]"});
      conns_.push_back(c);
      c->Start(endpoints);
    }
    deadline_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(o_.seconds)));
    deadline_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      // The time bound: no further requests; what is out must still come back.
      // The time bound: the figures cover the replies in by then.
      if (!stopping_) truncated_ = true;
      stop_sending_ = true;
      if (AllIdle()) Finish();
      drain_.expires_after(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(kDrainSeconds)));
      drain_.async_wait([this](const asio::error_code& e) {
        if (e) return;
        Error("replies still missing " + std::to_string(kDrainSeconds) + " s after the time bound");
        Finish();
      });
    });
    io_.run();
  }

  // A connection finished its handshake and its set-up requests.
  void Ready() {
    if (++ready_ < o_.conns) return;
    if (o_.idle) {
      auto hold = std::make_shared<asio::steady_timer>(io_);
      hold->expires_after(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(o_.hold)));
      hold->async_wait([this, hold](const asio::error_code&) {
        rss_after_ = o_.server_pid > 0 ? RssKb(o_.server_pid) : -1;
        Finish();
      });
      return;
    }
    if (o_.prepare || o_.requests == 0) {
      Finish();
      return;
    }
    started_ = true;
    for (auto& c : conns_) {
      for (int d = 0; d < o_.depth; ++d) SendNext(*c);
      c->Flush();
    }
  }

  void SendNext(Conn& c) {
    if (stop_sending_) return;
    const long k = next_;
    if (k >= warmup_ + o_.requests && timed_done_ >= o_.requests) return;
    ++next_;
    Pending p{NextId(), 0, {}, k >= warmup_ && k < warmup_ + o_.requests};
    const std::string text = RequestText(o_, p.id, k - warmup_ < 0 ? k : k - warmup_, &p.expect);
    if (p.timed && k == warmup_) {
      start_cpu_ = CpuMark::Take(o_.server_pid);
      start_ns_ = Now();
    }
    p.sent_ns = Now();
    c.Queue(text, p);
  }

  void SendSetup(Conn& c) {
    const SetupStep& s = c.setup[c.setup_done];
    Pending p{NextId(), Now(), {true, -1}, false};
    c.Queue(SetupText(p.id, s.method, s.param), p);
    c.Flush();
  }

  // A checked reply came back for p on c.
  void Answered(Conn& c, const Pending& p) {
    const long now = Now();
    if (!c.ready) {
      if (++c.setup_done < c.setup.size()) {
        SendSetup(c);
      } else {
        c.ready = true;
        Ready();
      }
      return;
    }
    if (p.timed) {
      rtt_.push_back(now - p.sent_ns);
      last_timed_ns_ = now;
      if (++timed_done_ == o_.requests) {
        end_ns_ = now;
        end_cpu_ = CpuMark::Take(o_.server_pid);
        stopping_ = true;
      }
    }
    // After the last timed request, untimed ones keep the load steady until
    // the last timed reply is in, so the CPU window sees the same load.
    if (!stopping_) SendNext(c);
    if ((stopping_ || stop_sending_) && AllIdle()) Finish();
  }

  bool AllIdle() const {
    for (const auto& c : conns_) {
      if (c->InFlight() != 0) return false;
    }
    return true;
  }

  void Error(const std::string& what) {
    if (++errors_ <= kMaxErrorsShown) std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  }
  void ConnError(const std::string& what) {
    Error(what);
    if (!finished_) Finish();
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (started_ && end_ns_ == 0 && timed_done_ > 0) {
      end_ns_ = last_timed_ns_;
      end_cpu_ = CpuMark::Take(o_.server_pid);
    }
    deadline_.cancel();
    drain_.cancel();
    for (auto& c : conns_) c->Close();
  }

  const Options& options() const { return o_; }
  bool finished() const { return finished_; }

  int Report() {
    std::printf("conns=%d depth=%d method=%s", o_.conns, o_.depth, o_.method.c_str());
    if (o_.idle) {
      const double per = (rss_before_ >= 0 && rss_after_ >= 0)
                             ? static_cast<double>(rss_after_ - rss_before_) / o_.conns
                             : -1;
      std::printf(" rss_before_kb=%ld rss_after_kb=%ld rss_per_conn_kb=%.3f", rss_before_,
                  rss_after_, per);
    } else if (!o_.prepare && o_.requests > 0) {
      std::vector<long> r = rtt_;
      auto pct = [&r](double q) -> double {
        if (r.empty()) return -1;
        std::size_t i = static_cast<std::size_t>(q * (r.size() - 1) + 0.5);
        std::nth_element(r.begin(), r.begin() + i, r.end());
        return r[i] / 1000.0;
      };
      double mean = 0;
      for (long v : r) mean += v;
      mean = r.empty() ? -1 : mean / r.size() / 1000.0;
      const double secs = end_ns_ > start_ns_ ? (end_ns_ - start_ns_) / 1e9 : -1;
      std::printf(" requests=%ld elapsed_s=%.6f throughput=%.1f mean_us=%.2f p50_us=%.2f"
                  " p99_us=%.2f p999_us=%.2f reply_bytes=%.1f",
                  timed_done_, secs, secs > 0 ? timed_done_ / secs : -1, mean, pct(0.5),
                  pct(0.99), pct(0.999),
                  reply_count_ ? static_cast<double>(reply_bytes_) / reply_count_ : -1.0);
      if (o_.server_pid > 0 && timed_done_ > 0 && start_cpu_.ns >= 0 && end_cpu_.ns >= 0) {
        const double tick_us = 1e6 / sysconf(_SC_CLK_TCK);
        std::printf(" cpu_us_per_req=%.3f cpu_stat_us_per_req=%.3f cpu_ns=%lld cpu_of_wall=%.6f",
                    (end_cpu_.ns - start_cpu_.ns) / 1000.0 / timed_done_,
                    (end_cpu_.ticks - start_cpu_.ticks) * tick_us / timed_done_,
                    end_cpu_.ns - start_cpu_.ns,
                    secs > 0 ? (end_cpu_.ns - start_cpu_.ns) / 1e9 / secs : -1.0);
      }
      if (o_.server_pid > 0) std::printf(" rss_kb=%ld", RssKb(o_.server_pid));
    }
    std::printf(" truncated=%d errors=%ld\n", truncated_ ? 1 : 0, errors_);
    return errors_ == 0 ? 0 : 1;
  }

  void CountReply(std::size_t bytes, bool timed) {
    if (!timed) return;
    reply_bytes_ += bytes;
    ++reply_count_;
  }

 private:
  std::uint64_t NextId() { return ++last_id_; }

  asio::io_context& io_;
  Options o_;
  asio::steady_timer deadline_;
  asio::steady_timer drain_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int ready_ = 0;
  long warmup_ = 0;
  long next_ = 0;  // requests issued after set-up, warm-up included
  long timed_done_ = 0;
  std::uint64_t last_id_ = 0;
  bool started_ = false;
  bool stop_sending_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  long errors_ = 0;
  bool truncated_ = false;
  long start_ns_ = 0, end_ns_ = 0, last_timed_ns_ = 0;
  CpuMark start_cpu_, end_cpu_;
  std::vector<long> rtt_;
  long rss_before_ = -1, rss_after_ = -1;
  long long reply_bytes_ = 0, reply_count_ = 0;
};

void Conn::Start(const tcp::resolver::results_type& endpoints) {
  auto self = shared_from_this();
  asio::async_connect(sock_, endpoints, [this, self](const asio::error_code& ec, const tcp::endpoint&) {
    if (ec) return load_.ConnError("connect: " + ec.message());
    sock_.set_option(tcp::no_delay(true));
    out_ = std::string("GET / HTTP/1.1\r\nHost: ") + load_.options().host + ":" +
           load_.options().port +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kWsKey +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    Flush();
    Read();
  });
}

void Conn::Queue(const std::string& text, const Pending& p) {
  // Client frames must be masked; a zero key leaves the payload as it is, and
  // the server unmasks it with the same work whatever the key.
  const std::size_t n = text.size();
  if (n < 126) {
    out_ += static_cast<char>(0x81);  // FIN, text
    out_ += static_cast<char>(0x80 | n);
  } else {
    out_ += static_cast<char>(0x81);
    out_ += static_cast<char>(0x80 | 126);
    out_ += static_cast<char>((n >> 8) & 0xFF);
    out_ += static_cast<char>(n & 0xFF);
  }
  out_.append(4, '\0');
  out_ += text;
  pending_.push_back(p);
}

void Conn::Flush() {
  if (write_busy_ || out_.empty()) return;
  write_busy_ = true;
  writing_.swap(out_);
  out_.clear();
  auto self = shared_from_this();
  asio::async_write(sock_, asio::buffer(writing_), [this, self](const asio::error_code& ec, std::size_t) {
    write_busy_ = false;
    if (ec) {
      if (!load_.finished()) load_.ConnError("write on connection " + std::to_string(index_) + ": " + ec.message());
      return;
    }
    Flush();
  });
}

void Conn::Read() {
  if (rlen_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                        [this, self](const asio::error_code& ec, std::size_t n) {
                          if (ec) {
                            if (!load_.finished()) {
                              load_.ConnError("read on connection " + std::to_string(index_) +
                                              ": " + ec.message());
                            }
                            return;
                          }
                          OnData(n);
                          if (!load_.finished()) Read();
                        });
}

void Conn::OnData(std::size_t n) {
  rlen_ += n;
  std::size_t at = 0;
  if (!handshaken_) {
    const std::string head(rbuf_.data(), rlen_);
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (head.compare(0, 12, "HTTP/1.1 101") != 0 || head.find(kWsAccept) == std::string::npos) {
      return load_.ConnError("handshake refused: " + head.substr(0, head.find("\r\n")));
    }
    handshaken_ = true;
    at = end + 4;
    if (!setup.empty()) {
      load_.SendSetup(*this);
    } else {
      ready = true;
      load_.Ready();
    }
  }
  while (!load_.finished()) {
    const std::size_t left = rlen_ - at;
    if (left < 2) break;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(rbuf_.data() + at);
    std::size_t header = 2;
    std::uint64_t size = h[1] & 0x7F;
    if (h[1] & 0x80) return load_.ConnError("masked frame from the server");
    if (size == 126) {
      header = 4;
      if (left < header) break;
      size = (std::uint64_t{h[2]} << 8) | h[3];
    } else if (size == 127) {
      header = 10;
      if (left < header) break;
      size = 0;
      for (int i = 2; i < 10; ++i) size = (size << 8) | h[i];
    }
    if (left < header + size) break;
    const unsigned opcode = h[0] & 0x0F;
    if ((h[0] & 0x80) == 0 || (opcode != 0x1 && opcode != 0x2)) {
      return load_.ConnError("unexpected frame, opcode " + std::to_string(opcode));
    }
    if (!OnFrame(rbuf_.data() + at + header, static_cast<std::size_t>(size))) return;
    at += header + size;
  }
  if (at > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + at, rlen_ - at);
    rlen_ -= at;
  }
  Flush();
}

// {"MsgId":"<id>","Result":<bool>,"Response":"<text>"}: the id must be one
// this connection has in flight, the flag and the text's length what the
// request calls for.
bool Conn::OnFrame(const char* payload, std::size_t size) {
  static const char kIdHead[] = "{\"MsgId\":\"";
  static const char kTrue[] = "\",\"Result\":true,\"Response\":\"";
  static const char kFalse[] = "\",\"Result\":false,\"Response\":\"";
  const char* const stop = payload + size;
  auto fail = [&](const char* why) {
    load_.ConnError("connection " + std::to_string(index_) + ": " + why + ": " +
                    std::string(payload, std::min<std::size_t>(size, 120)));
    return false;
  };
  auto starts = [stop](const char* at, const char* text, std::size_t n) {
    return static_cast<std::size_t>(stop - at) >= n && std::memcmp(at, text, n) == 0;
  };
  if (!starts(payload, kIdHead, sizeof kIdHead - 1)) return fail("reply without MsgId");
  const char* at = payload + sizeof kIdHead - 1;
  std::uint64_t id = 0;
  const char* digits = at;
  while (at < stop && *at >= '0' && *at <= '9') id = id * 10 + static_cast<unsigned>(*at++ - '0');
  if (at == digits || at == stop || *at != '"') return fail("reply with a foreign MsgId");
  auto it = pending_.begin();
  while (it != pending_.end() && it->id != id) ++it;
  if (it == pending_.end()) return fail("reply to no request in flight here");
  const Pending p = *it;
  pending_.erase(it);

  const char* flag = p.expect.result ? kTrue : kFalse;
  const std::size_t flag_len = p.expect.result ? sizeof kTrue - 1 : sizeof kFalse - 1;
  if (!starts(at, flag, flag_len)) return fail("wrong result");
  at += flag_len;
  if (stop - at < 2 || std::memcmp(stop - 2, "\"}", 2) != 0) return fail("malformed reply");
  const std::size_t text = static_cast<std::size_t>(stop - 2 - at);
  if (p.expect.length >= 0 && text != static_cast<std::size_t>(p.expect.length)) {
    return fail("reply text of the wrong length");
  }
  load_.CountReply(size, p.timed);
  load_.Answered(*this, p);
  return true;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The mean length of usleep(1000) here, as the virtual token sleeps it for
// every transfer of a 1 ms token.
int SleepProbe(long count) {
  const long start = Now();
  for (long i = 0; i < count; ++i) ::usleep(1000);
  std::printf("sleeps=%ld sleep_us=%.3f\n", count, (Now() - start) / 1000.0 / count);
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: loadgen [--port P] [--conns C] [--depth D] [--requests N] [--warmup W]\n"
               "               [--seconds T] [--method getsn|genrandom|read] [--open]\n"
               "               [--prepare] [--storage BYTES] [--server-pid PID]\n"
               "               [--idle [--hold S]] | --sleep-probe COUNT\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") o.port = value();
    else if (a == "--conns") o.conns = std::atoi(value());
    else if (a == "--depth") o.depth = std::atoi(value());
    else if (a == "--requests") o.requests = std::atol(value());
    else if (a == "--warmup") o.warmup = std::atol(value());
    else if (a == "--seconds") o.seconds = std::atof(value());
    else if (a == "--method") o.method = value();
    else if (a == "--open") o.open = true;
    else if (a == "--prepare") o.prepare = true;
    else if (a == "--storage") o.storage = std::atoi(value());
    else if (a == "--server-pid") o.server_pid = std::atoi(value());
    else if (a == "--idle") o.idle = true;
    else if (a == "--hold") o.hold = std::atof(value());
    else if (a == "--sleep-probe") o.sleep_probe = std::atol(value());
    else {
      Usage();
      return 2;
    }
  }
  if (o.sleep_probe > 0) return SleepProbe(o.sleep_probe);
  if (o.conns < 1 || o.depth < 1 || o.requests < 0 || o.seconds <= 0 || o.storage < 0 ||
      (o.method != "getsn" && o.method != "genrandom" && o.method != "read") ||
      (o.method == "read" && o.storage == 0)) {
    Usage();
    return 2;
  }
  // Loopback only: the bench never loads a server on another machine.
  if (o.host != "127.0.0.1") return 2;
  if (o.prepare) o.conns = 1;
  RaiseDescriptorLimit();
  asio::io_context io(1);
  Load load(io, o);
  try {
    load.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 1;
  }
  return load.Report();
}
