#include "proxycore/transport/ssr/obfs/obfs.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "proxycore/common/pool/pool.h"
#include "proxycore/ntp/ntp.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr::obfs {

using tools::Bytes;

namespace {

constexpr size_t kReadBuf = 32768;

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? s.npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) {
    s.replace(i, from.size(), to);
  }
  return s;
}

template <typename T>
const T& Pick(const std::vector<T>& v) {
  return v[size_t(tools::RandIntn(int(v.size())))];
}

class Plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// ---- http_simple / http_post ----

class HTTPObfs;

class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr inner, const HTTPObfs& o) : WrapperConn(std::move(inner)), o_(o) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  const HTTPObfs& o_;
  std::shared_ptr<const void> keep_;
 public:
  void Keep(std::shared_ptr<const void> k) { keep_ = std::move(k); }
 private:
  bool sent_ = false, recv_ = false;
  Bytes buf_;
  size_t buf_pos_ = 0;
};

class HTTPObfs final : public Obfs, public std::enable_shared_from_this<HTTPObfs> {
 public:
  HTTPObfs(Base b, bool post) : base(std::move(b)), post(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    auto conn = std::make_shared<HTTPConn>(std::move(c), *this);
    conn->Keep(shared_from_this());
    return conn;
  }
  Bytes Head(std::span<const uint8_t> data, size_t* taken) const;
  Base base;
  bool post;
};

Bytes HTTPObfs::Head(std::span<const uint8_t> data, size_t* taken) const {
  size_t n = data.size();
  size_t h = n;
  if (int64_t(n) - base.IVSize - 30 > 64) h = size_t(base.IVSize + 30 + tools::RandIntn(65));
  h = std::min(h, n);
  std::string hosts = base.Host, custom;
  if (!base.Param.empty()) {
    size_t i = base.Param.find('#');
    if (i != std::string::npos) {
      hosts = base.Param.substr(0, i);
      custom = ReplaceAll(ReplaceAll(base.Param.substr(i + 1), "\n", "\r\n"), "\\n", "\r\n");
    } else {
      hosts = base.Param;
    }
  }
  std::string host = Pick(Split(hosts, ','));
  std::string s = post ? "POST /" : "GET /";
  for (size_t i = 0; i < h; ++i) s += fmt::format("%{:02x}", data[i]);
  s += " HTTP/1.1\r\nHost: " + host;
  if (base.Port != 80) s += fmt::format(":{}", base.Port);
  s += "\r\n";
  if (!custom.empty()) {
    s += custom + "\r\n\r\n";
  } else {
    s += "User-Agent: " + Pick(UserAgents());
    s += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
         "\r\nAccept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post) {
      static constexpr char kAlpha[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      s += "Content-Type: multipart/form-data; boundary=";
      for (int i = 0; i < 32; ++i) s += kAlpha[tools::RandIntn(62)];
      s += "\r\n";
    }
    s += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  *taken = h;
  return Bytes(s.begin(), s.end());
}

asio::awaitable<Result<size_t>> HTTPConn::Write(std::span<const uint8_t> b) {
  if (sent_) co_return co_await inner_->Write(b);
  size_t h = 0;
  Bytes out = o_.Head(b, &h);
  out.insert(out.end(), b.begin() + long(h), b.end());
  auto w = co_await inner_->Write(out);
  if (!w) co_return Unexpected(w.error());
  sent_ = true;
  co_return b.size();
}

asio::awaitable<Result<size_t>> HTTPConn::Read(std::span<uint8_t> b) {
  for (;;) {
    if (buf_pos_ < buf_.size()) {
      size_t n = std::min(b.size(), buf_.size() - buf_pos_);
      std::copy_n(buf_.begin() + long(buf_pos_), n, b.begin());
      buf_pos_ += n;
      if (buf_pos_ == buf_.size()) buf_.clear(), buf_pos_ = 0;
      co_return n;
    }
    if (recv_) co_return co_await inner_->Read(b);
    pool::Buffer tmp = pool::Get(kReadBuf);
    auto n = co_await inner_->Read({tmp.data(), tmp.size()});
    if (!n) co_return Unexpected(n.error());
    std::string_view got(reinterpret_cast<const char*>(tmp.data()), *n);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) co_return Unexpected(ErrEOF);
    recv_ = true;
    buf_.assign(tmp.data() + end + 4, tmp.data() + *n);
    buf_pos_ = 0;
  }
}

// ---- shared helpers of the forms that hold bytes back ----

// The read that accepts the server's answer flushes what the writer held
// back; `head_written` keeps it behind the writer's first write, `flushed`
// keeps later writes behind the flush.
struct Gate {
  std::mutex mu;
  net::Event head_written, flushed;
};

// ---- random_head ----

class RandomHeadConn final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bool head = false;
    {
      std::lock_guard l(g_.mu);
      if (!recv_) {
        buf_.insert(buf_.end(), b.begin(), b.end());
        head = !sent_header_;
        sent_header_ = true;
        if (!head) co_return b.size();
      }
    }
    if (head) {
      Bytes h;
      size_t r = size_t(tools::RandIntn(96));
      tools::PutRandom(h, r + 4);
      tools::PutLE32(h, ~tools::Crc32(h));
      auto w = co_await inner_->Write(h);
      g_.head_written.Fire();
      if (!w) co_return Unexpected(w.error());
      co_return b.size();
    }
    co_await net::WaitAny(&g_.flushed);
    co_return co_await inner_->Write(b);
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (recv_) co_return co_await inner_->Read(b);
    {
      // The server's head is dropped.
      pool::Buffer tmp = pool::Get(kReadBuf);
      auto n = co_await inner_->Read({tmp.data(), tmp.size()});
      if (!n) co_return Unexpected(n.error());
    }
    co_await net::WaitAny(&g_.head_written);
    Bytes held;
    {
      std::lock_guard l(g_.mu);
      recv_ = true;
      held.swap(buf_);
    }
    Result<size_t> w = size_t(0);
    if (!held.empty()) w = co_await inner_->Write(held);
    g_.flushed.Fire();
    if (!w) co_return Unexpected(w.error());
    co_return co_await inner_->Read(b);
  }

 private:
  Gate g_;
  bool sent_header_ = false;
  std::atomic<bool> recv_{false};
  Bytes buf_;
};

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<RandomHeadConn>(std::move(c));
  }
};

// ---- tls1.2_ticket_auth ----

class TLS12Ticket final : public Obfs, public std::enable_shared_from_this<TLS12Ticket> {
 public:
  explicit TLS12Ticket(Base b) : base(std::move(b)) {
    tools::PutRandom(client_id, 32);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  Bytes Hmac(std::span<const uint8_t> data) const { return TicketHmac(base.Key, client_id, data); }
  std::string ServerName() const {
    std::string s = base.Param.empty() ? base.Host : base.Param;
    if (!s.empty() && s.back() >= '0' && s.back() <= '9') s.clear();
    return Pick(Split(s, ','));
  }
  Bytes ClientHello() const;
  Base base;
  Bytes client_id;
};

Bytes TLS12Ticket::ClientHello() const {
  Bytes body = {0x03, 0x03};
  uint32_t now = uint32_t(
      std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
  body.push_back(uint8_t(now >> 24));
  body.push_back(uint8_t(now >> 16));
  body.push_back(uint8_t(now >> 8));
  body.push_back(uint8_t(now));
  tools::PutRandom(body, 18);
  Bytes mac = Hmac({body.data() + 2, 22});
  body.insert(body.end(), mac.begin(), mac.end());
  body.push_back(0x20);
  body.insert(body.end(), client_id.begin(), client_id.end());
  static constexpr uint8_t kSuites[] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8,
                                        0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09,
                                        0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a,
                                        0x01, 0x00};
  body.insert(body.end(), std::begin(kSuites), std::end(kSuites));
  Bytes ext = {0xff, 0x01, 0x00, 0x01, 0x00};
  std::string sni = ServerName();
  uint16_t s = uint16_t(sni.size());
  ext.push_back(0), ext.push_back(0);
  tools::PutBE16(ext, uint16_t(s + 5));
  tools::PutBE16(ext, uint16_t(s + 3));
  ext.push_back(0);
  tools::PutBE16(ext, s);
  ext.insert(ext.end(), sni.begin(), sni.end());
  static constexpr uint8_t kEMS[] = {0x00, 0x17, 0x00, 0x00};
  ext.insert(ext.end(), std::begin(kEMS), std::end(kEMS));
  uint16_t t = uint16_t(16 * (8 + tools::RandIntn(17)));
  ext.push_back(0x00), ext.push_back(0x23);
  tools::PutBE16(ext, t);
  tools::PutRandom(ext, t);
  static constexpr uint8_t kTail[] = {
      0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
      0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,
      0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,  // status request
      0x00, 0x12, 0x00, 0x00,                                // SCT
      0x75, 0x50, 0x00, 0x00,                                // channel id
      0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                    // point formats
      0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
  ext.insert(ext.end(), std::begin(kTail), std::end(kTail));
  tools::PutBE16(body, uint16_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes rec = {0x16, 0x03, 0x01};
  tools::PutBE16(rec, uint16_t(body.size() + 4));
  rec.push_back(0x01), rec.push_back(0x00);
  tools::PutBE16(rec, uint16_t(body.size()));
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// Application-data records of at most `max` bytes each.
void PutRecords(Bytes& out, std::span<const uint8_t> b, size_t max) {
  while (!b.empty()) {
    size_t n = std::min(b.size(), max);
    out.insert(out.end(), {0x17, 0x03, 0x03});
    tools::PutBE16(out, uint16_t(n));
    out.insert(out.end(), b.begin(), b.begin() + long(n));
    b = b.subspan(n);
  }
}

class TLS12TicketConn final : public net::WrapperConn {
 public:
  TLS12TicketConn(net::ConnPtr c, std::shared_ptr<const TLS12Ticket> o)
      : WrapperConn(std::move(c)), o_(std::move(o)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bool hello = false;
    {
      std::lock_guard l(g_.mu);
      if (status_ == 0 || status_ == 1) {
        // A record length is 16 bits: longer writes become several records.
        PutRecords(send_buf_, b, 16384);
        hello = status_ == 0;
        status_ = 1;
        if (!hello) co_return b.size();
      }
    }
    if (hello) {
      auto w = co_await inner_->Write(o_->ClientHello());
      g_.head_written.Fire();
      if (!w) co_return Unexpected(w.error());
      co_return b.size();
    }
    co_await net::WaitAny(&g_.flushed);
    Bytes out;
    std::span<const uint8_t> rest = b;
    while (rest.size() > 2048) {
      size_t n = std::min(rest.size(), size_t(100 + tools::RandIntn(4096)));
      PutRecords(out, rest.first(n), n);
      rest = rest.subspan(n);
    }
    PutRecords(out, rest, 2048);
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
    co_return b.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (decoded_pos_ < decoded_.size()) {
        size_t n = std::min(b.size(), decoded_.size() - decoded_pos_);
        std::copy_n(decoded_.begin() + long(decoded_pos_), n, b.begin());
        decoded_pos_ += n;
        if (decoded_pos_ == decoded_.size()) decoded_.clear(), decoded_pos_ = 0;
        co_return n;
      }
      pool::Buffer tmp = pool::Get(kReadBuf);
      auto n = co_await inner_->Read({tmp.data(), tmp.size()});
      if (!n) co_return Unexpected(n.error());
      if (!established_) {
        Bytes answer(tmp.data(), tmp.data() + *n);
        if (auto r = co_await AcceptAnswer(answer); !r) co_return Unexpected(r.error());
        continue;
      }
      under_.insert(under_.end(), tmp.data(), tmp.data() + *n);
      size_t pos = 0;
      while (under_.size() - pos >= 5) {
        const uint8_t* p = under_.data() + pos;
        if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
          under_.clear();
          co_return Unexpected(ErrTLSMagic);
        }
        size_t len = tools::BE16(p + 3);
        if (under_.size() - pos < 5 + len) break;
        decoded_.insert(decoded_.end(), p + 5, p + 5 + len);
        pos += 5 + len;
      }
      under_.erase(under_.begin(), under_.begin() + long(pos));
    }
  }

 private:
  asio::awaitable<Result<void>> AcceptAnswer(const Bytes& a) {
    if (a.size() <= 75) co_return Unexpected(ErrTLSTooShort);
    Bytes m1 = o_->Hmac({a.data() + 11, 22});
    Bytes m2 = o_->Hmac({a.data(), a.size() - 10});
    if (!std::equal(m1.begin(), m1.end(), a.begin() + 33) ||
        !std::equal(m2.begin(), m2.end(), a.end() - 10)) {
      co_return Unexpected(ErrTLSHmac);
    }
    established_ = true;
    co_await net::WaitAny(&g_.head_written);
    Bytes out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    tools::PutRandom(out, 22);
    Bytes mac = o_->Hmac(out);
    out.insert(out.end(), mac.begin(), mac.end());
    {
      std::lock_guard l(g_.mu);
      out.insert(out.end(), send_buf_.begin(), send_buf_.end());
      send_buf_.clear();
      status_ = 8;
    }
    auto w = co_await inner_->Write(out);
    g_.flushed.Fire();
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }

  std::shared_ptr<const TLS12Ticket> o_;
  Gate g_;
  int status_ = 0;
  bool established_ = false;
  Bytes send_buf_;
  Bytes decoded_, under_;
  size_t decoded_pos_ = 0;
};

net::ConnPtr TLS12Ticket::StreamConn(net::ConnPtr c) const {
  return std::make_shared<TLS12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace

Bytes TicketHmac(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                 std::span<const uint8_t> data) {
  Bytes mac = tools::HmacSHA1(tools::Concat(key, client_id), data);
  mac.resize(10);
  return mac;
}

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  if (name == "plain") return Picked{std::make_shared<Plain>(), 0};
  if (name == "http_simple") return Picked{std::make_shared<HTTPObfs>(base, false), 0};
  if (name == "http_post") return Picked{std::make_shared<HTTPObfs>(base, true), 0};
  if (name == "random_head") return Picked{std::make_shared<RandomHead>(), 0};
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth") {
    return Picked{std::make_shared<TLS12Ticket>(base), 5};
  }
  return Unexpected(Errorf("Obfs {} not supported", name));
}

const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> kAgents = [] {
    std::vector<std::string> v;
    const char* chrome[] = {"60.0.3112.113", "61.0.3163.100", "62.0.3202.94", "63.0.3239.132",
                            "64.0.3282.186", "65.0.3325.162", "66.0.3359.181", "67.0.3396.99",
                            "68.0.3440.106", "69.0.3497.100", "70.0.3538.77",  "71.0.3578.98",
                            "72.0.3626.121", "73.0.3683.103", "74.0.3729.169", "75.0.3770.142",
                            "76.0.3809.132", "77.0.3865.120", "78.0.3904.108", "79.0.3945.130",
                            "80.0.3987.149", "81.0.4044.138", "83.0.4103.116", "84.0.4147.135",
                            "85.0.4183.121", "86.0.4240.198", "87.0.4280.141"};
    const char* windows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64",
                             "Windows NT 6.1; Win64; x64", "Windows NT 6.1; WOW64",
                             "Windows NT 6.3; Win64; x64", "Windows NT 6.3; WOW64",
                             "Windows NT 10.0", "Windows NT 6.2; Win64; x64"};
    for (const char* w : windows) {
      for (const char* c : chrome) {
        if (v.size() == 191) break;
        v.push_back(fmt::format(
            "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} Safari/537.36", w,
            c));
      }
    }
    const char* android[] = {"Android 7.0; Moto C Build/NRD90M.059", "Android 8.0.0; SM-G950F",
                             "Android 8.1.0; Pixel 2", "Android 9; SM-G960F",
                             "Android 9; Pixel 3"};
    for (const char* a : android) {
      for (int i = 0; i < 9; ++i) {
        v.push_back(fmt::format(
            "Mozilla/5.0 (Linux; {}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} Mobile "
            "Safari/537.36",
            a, chrome[9 + i]));
      }
    }
    for (int i = 0; i < 9; ++i) {
      v.push_back(fmt::format(
          "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} "
          "Safari/537.36",
          chrome[10 + i]));
    }
    for (int i = 0; i < 5; ++i) {
      v.push_back(fmt::format(
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_{}) AppleWebKit/537.36 (KHTML, like "
          "Gecko) Chrome/{} Safari/537.36",
          i + 1, chrome[15 + i]));
    }
    return v;
  }();
  return kAgents;
}

}  // namespace quarl::ssr::obfs
