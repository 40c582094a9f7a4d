#include "proxycore/listener/tun/stack/dbus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace quarl::tunstack::dbus {

namespace {

enum Field : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
};

class Writer {
 public:
  void Align(size_t n) {
    while (b.size() % n) b.push_back(0);
  }
  void U8(uint8_t v) { b.push_back(v); }
  void U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  void Sig(std::string_view s) {
    U8(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  void Put32At(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> b;
};

class Reader {
 public:
  Reader(const std::vector<uint8_t>& b, bool big) : b_(b), big_(big) {}
  bool Align(size_t n) {
    while (at_ % n) {
      if (at_ >= b_.size()) return false;
      ++at_;
    }
    return true;
  }
  bool U8(uint8_t& v) {
    if (at_ >= b_.size()) return false;
    v = b_[at_++];
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Align(4) || b_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t byte = b_[at_ + (big_ ? 3 - i : i)];
      v |= byte << (8 * i);
    }
    at_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    if (b_.size() - at_ < n + 1) return false;  // and the terminating nul
    out.assign(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n + 1;
    return true;
  }
  bool Str(std::string& out) {
    uint32_t n = 0;
    return U32(n) && Bytes(n, out);
  }
  bool Sig(std::string& out) {
    uint8_t n = 0;
    return U8(n) && Bytes(n, out);
  }
  size_t at() const { return at_; }
  void Seek(size_t at) { at_ = at; }

 private:
  const std::vector<uint8_t>& b_;
  bool big_;
  size_t at_ = 0;
};

Error Errno(std::string_view what) { return Wrap(Error::FromErrno(errno), what); }

int MillisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Result<void> WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errno("poll"));
    if (n == 0) return Unexpected(ErrDeadlineExceeded);
    return {};
  }
}

Result<void> WriteAll(int fd, const void* data, size_t n, Deadline deadline) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (auto r = WaitFor(fd, POLLOUT, deadline); !r) return r;
      continue;
    }
    if (w < 0) return Unexpected(Errno("write"));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Appends what the socket has, waiting until something arrives.
Result<void> ReadSome(int fd, std::vector<uint8_t>& buf, Deadline deadline) {
  for (;;) {
    uint8_t tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.insert(buf.end(), tmp, tmp + n);
      return {};
    }
    if (n == 0) return Unexpected(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Unexpected(Errno("read"));
    if (auto r = WaitFor(fd, POLLIN, deadline); !r) return r;
  }
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(v.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The socket of one "unix:path=..." or "unix:abstract=..." entry.
std::optional<sockaddr_un> UnixAddress(std::string_view entry, socklen_t& len) {
  if (!entry.starts_with("unix:")) return std::nullopt;
  entry.remove_prefix(5);
  while (!entry.empty()) {
    auto comma = entry.find(',');
    std::string_view kv = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kv.substr(0, eq);
    std::string value = Unescape(kv.substr(eq + 1));
    if (key != "path" && key != "abstract") continue;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t off = key == "abstract" ? 1 : 0;
    if (value.size() + off >= sizeof sa.sun_path) return std::nullopt;
    std::memcpy(sa.sun_path + off, value.data(), value.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + value.size() +
                                 (off ? 0 : 1));
    return sa;
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> Marshal(const Message& m) {
  Writer w;
  w.U8('l');
  w.U8(m.type);
  w.U8(m.flags);
  w.U8(1);
  w.U32(static_cast<uint32_t>(m.body.size()));
  w.U32(m.serial);
  w.U32(0);  // the field array's length, below
  auto str = [&](uint8_t code, const char* sig, const std::string& v) {
    if (v.empty()) return;
    w.Align(8);
    w.U8(code);
    w.Sig(sig);
    if (sig[0] == 'g') {
      w.Sig(v);
    } else {
      w.Str(v);
    }
  };
  str(kPath, "o", m.path);
  str(kInterface, "s", m.interface);
  str(kMember, "s", m.member);
  str(kErrorName, "s", m.error_name);
  if (m.reply_serial) {
    w.Align(8);
    w.U8(kReplySerial);
    w.Sig("u");
    w.U32(m.reply_serial);
  }
  str(kDestination, "s", m.destination);
  str(kSender, "s", m.sender);
  str(kSignature, "g", m.signature);
  w.Put32At(12, static_cast<uint32_t>(w.b.size() - 16));
  w.Align(8);
  w.b.insert(w.b.end(), m.body.begin(), m.body.end());
  return w.b;
}

Result<std::pair<Message, size_t>> Unmarshal(const std::vector<uint8_t>& b) {
  if (b.size() < 16) return std::pair<Message, size_t>{Message{}, 0};
  if (b[0] != 'l' && b[0] != 'B') return Unexpected(Error("dbus: bad endianness"));
  Reader r(b, b[0] == 'B');
  Message m;
  uint32_t body_len = 0, fields_len = 0;
  r.Seek(1);
  uint8_t version = 0;
  r.U8(m.type);
  r.U8(m.flags);
  r.U8(version);
  r.U32(body_len);
  r.U32(m.serial);
  r.U32(fields_len);
  if (fields_len > (1u << 26) || body_len > (1u << 27)) return Unexpected(Error("dbus: message too long"));
  size_t header_end = 16 + fields_len;
  size_t body_at = (header_end + 7) & ~size_t{7};
  size_t total = body_at + body_len;
  if (b.size() < total) return std::pair<Message, size_t>{Message{}, 0};
  while (r.at() < header_end) {
    if (!r.Align(8) || r.at() >= header_end) break;
    uint8_t code = 0;
    std::string sig;
    if (!r.U8(code) || !r.Sig(sig) || sig.size() != 1) return Unexpected(Error("dbus: bad header field"));
    std::string s;
    uint32_t u = 0;
    bool ok = true;
    switch (sig[0]) {
      case 'u': ok = r.U32(u); break;
      case 's':
      case 'o': ok = r.Str(s); break;
      case 'g': ok = r.Sig(s); break;
      default: return Unexpected(Error("dbus: unexpected header field type"));
    }
    if (!ok || r.at() > header_end) return Unexpected(Error("dbus: bad header field"));
    switch (code) {
      case kPath: m.path = s; break;
      case kInterface: m.interface = s; break;
      case kMember: m.member = s; break;
      case kErrorName: m.error_name = s; break;
      case kReplySerial: m.reply_serial = u; break;
      case kDestination: m.destination = s; break;
      case kSender: m.sender = s; break;
      case kSignature: m.signature = s; break;
      default: break;
    }
  }
  m.body.assign(b.begin() + static_cast<ptrdiff_t>(body_at), b.begin() + static_cast<ptrdiff_t>(total));
  return std::pair<Message, size_t>{std::move(m), total};
}

std::string SystemBusAddress() {
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a && *a) return a;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

Result<Conn> Conn::Open(const std::string& address, Deadline deadline) {
  std::optional<Error> last;
  std::string_view rest = address;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view entry = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    socklen_t len = 0;
    auto sa = UnixAddress(entry, len);
    if (!sa) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Unexpected(Errno("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), len) != 0) {
      last = Errno("connect");
      ::close(fd);
      continue;
    }
    Conn c(fd);
    // EXTERNAL: the bus takes our uid from the socket's credentials.
    std::string uid = std::to_string(::geteuid());
    std::string auth("\0AUTH EXTERNAL ", 15);
    for (unsigned char ch : uid) auth += fmt::format("{:02x}", ch);
    auth += "\r\n";
    if (auto r = WriteAll(fd, auth.data(), auth.size(), deadline); !r) return Unexpected(r.error());
    std::string line;
    for (;;) {
      auto nl = std::find(c.buf_.begin(), c.buf_.end(), '\n');
      if (nl != c.buf_.end()) {
        line.assign(c.buf_.begin(), nl);
        c.buf_.erase(c.buf_.begin(), nl + 1);
        break;
      }
      if (auto r = ReadSome(fd, c.buf_, deadline); !r) return Unexpected(r.error());
    }
    if (!line.starts_with("OK ")) return Unexpected(Error("dbus: authentication refused"));
    if (auto r = WriteAll(fd, "BEGIN\r\n", 7, deadline); !r) return Unexpected(r.error());
    auto hello = c.Call({.path = "/org/freedesktop/DBus",
                         .interface = "org.freedesktop.DBus",
                         .member = "Hello",
                         .destination = "org.freedesktop.DBus"},
                        deadline);
    if (!hello) return Unexpected(hello.error());
    return c;
  }
  if (last) return Unexpected(*last);
  return Unexpected(Error("dbus: no usable address in " + address));
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint32_t> Conn::Send(Message m) {
  m.serial = ++serial_;
  auto bytes = Marshal(m);
  if (auto r = WriteAll(fd_, bytes.data(), bytes.size(),
                        std::chrono::steady_clock::now() + std::chrono::seconds(5));
      !r) {
    return Unexpected(r.error());
  }
  return m.serial;
}

Result<Message> Conn::Read(Deadline deadline) {
  for (;;) {
    auto m = Unmarshal(buf_);
    if (!m) return Unexpected(m.error());
    if (m->second > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(m->second));
      return std::move(m->first);
    }
    if (auto r = ReadSome(fd_, buf_, deadline); !r) return Unexpected(r.error());
  }
}

Result<Message> Conn::Call(Message m, Deadline deadline) {
  auto serial = Send(std::move(m));
  if (!serial) return Unexpected(serial.error());
  for (;;) {
    auto got = Read(deadline);
    if (!got) return got;
    if (got->reply_serial != *serial) continue;  // signals, other replies
    if (got->type == kError) return Unexpected(Error(got->error_name));
    return got;
  }
}

}  // namespace quarl::tunstack::dbus
