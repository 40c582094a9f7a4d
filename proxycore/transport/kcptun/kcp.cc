#include "proxycore/transport/kcptun/kcp.h"

#include <algorithm>

namespace quarl::kcptun {

namespace {

constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kRtoNdl = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kAskSend = 1;  // probe: send WASK
constexpr uint32_t kAskTell = 2;  // probe: send WINS
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr uint32_t kDeadLink = 20;

int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

void Put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void EncodeSegmentHeader(const Segment& s, std::vector<uint8_t>& out) {
  Put32(out, s.conv);
  out.push_back(s.cmd);
  out.push_back(s.frg);
  Put16(out, s.wnd);
  Put32(out, s.ts);
  Put32(out, s.sn);
  Put32(out, s.una);
  Put32(out, static_cast<uint32_t>(s.data.size()));
}

Segment DecodeSegmentHeader(std::span<const uint8_t> in) {
  Segment s;
  const uint8_t* p = in.data();
  s.conv = Get32(p);
  s.cmd = p[4];
  s.frg = p[5];
  s.wnd = Get16(p + 6);
  s.ts = Get32(p + 8);
  s.sn = Get32(p + 12);
  s.una = Get32(p + 16);
  return s;
}

Kcp::Kcp(uint32_t conv, Output out) : conv_(conv), output_(std::move(out)) {}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    rx_minrto_ = nodelay ? kRtoNdl : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc;
}

void Kcp::SetWndSize(uint32_t snd, uint32_t rcv) {
  if (snd > 0) snd_wnd_ = snd;
  if (rcv > 0) rcv_wnd_ = std::max<uint32_t>(rcv, 128);
}

bool Kcp::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu < kKcpOverhead) return false;
  mtu_ = mtu;
  mss_ = mtu - kKcpOverhead;
  return true;
}

void Kcp::Send(std::span<const uint8_t> data) {
  // Stream mode: top up the last queued segment first.
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      size_t n = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + n);
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    size_t n = std::min<size_t>(mss_, data.size());
    Segment s;
    s.data.assign(data.begin(), data.begin() + n);
    snd_queue_.push_back(std::move(s));
    data = data.subspan(n);
  }
}

size_t Kcp::Recv(std::span<uint8_t> out) {
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < out.size() && !rcv_queue_.empty()) {
    auto& front = rcv_queue_.front();
    size_t take = std::min(out.size() - n, front.data.size() - rcv_off_);
    std::copy_n(front.data.begin() + rcv_off_, take, out.begin() + n);
    n += take;
    rcv_off_ += take;
    rcv_pending_ -= take;
    if (rcv_off_ == front.data.size()) {
      rcv_queue_.pop_front();
      rcv_off_ = 0;
    }
  }
  MoveToQueue();
  // A receive queue that was full and has room again tells the peer.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

void Kcp::MoveToQueue() {
  while (!rcv_buf_.empty()) {
    auto& s = rcv_buf_.front();
    if (s.sn != rcv_nxt_ || rcv_queue_.size() >= rcv_wnd_) break;
    rcv_pending_ += s.data.size();
    rcv_queue_.push_back(std::move(s));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void Kcp::UpdateAck(int32_t rtt) {
  // The sample comes from the peer's echo of our timestamp: a forged or stale
  // one can be up to 2^31 ms. Nothing past the RTO ceiling changes the RTO,
  // and capping it keeps the smoothing below from overflowing.
  rtt = std::min<int32_t>(rtt, static_cast<int32_t>(kRtoMax));
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  uint32_t rto = static_cast<uint32_t>(rx_srtt_) +
                 std::max<uint32_t>(interval_, 4 * static_cast<uint32_t>(rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, it->sn) < 0) break;
  }
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Kcp::ParseFastack(uint32_t sn, uint32_t /*ts*/) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.sn) < 0) break;
    if (sn != s.sn) ++s.fastack;
  }
}

void Kcp::ParseData(Segment seg) {
  const uint32_t sn = seg.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // Insert in sn order, searching from the back; a duplicate is dropped.
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) return;
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  rcv_buf_.insert(it, std::move(seg));
  MoveToQueue();
}

Kcp::InputError Kcp::Input(std::span<const uint8_t> data, uint32_t now, bool regular) {
  current_ = now;
  const uint32_t prev_una = snd_una_;
  uint32_t maxack = 0, latest_ts = 0;
  bool flag = false;
  if (data.size() < kKcpOverhead) return InputError::kShort;
  InputError err = InputError::kNone;
  while (data.size() >= kKcpOverhead) {
    Segment s = DecodeSegmentHeader(data);
    const uint32_t len = Get32(data.data() + 20);
    if (s.conv != conv_) {
      err = InputError::kConv;
      break;
    }
    if (data.size() - kKcpOverhead < len) {
      err = InputError::kLength;
      break;
    }
    if (s.cmd < kCmdPush || s.cmd > kCmdWins) {
      err = InputError::kCmd;
      break;
    }
    rmt_wnd_ = s.wnd;
    ParseUna(s.una);
    ShrinkBuf();
    if (s.cmd == kCmdAck) {
      if (regular && Diff(current_, s.ts) >= 0) UpdateAck(Diff(current_, s.ts));
      ParseAck(s.sn);
      ShrinkBuf();
      if (!flag) {
        flag = true;
        maxack = s.sn;
        latest_ts = s.ts;
      } else if (Diff(s.sn, maxack) > 0) {
        maxack = s.sn;
        latest_ts = s.ts;
      }
    } else if (s.cmd == kCmdPush) {
      if (Diff(s.sn, rcv_nxt_ + rcv_wnd_) < 0) {
        acklist_.emplace_back(s.sn, s.ts);
        if (Diff(s.sn, rcv_nxt_) >= 0) {
          s.data.assign(data.begin() + kKcpOverhead, data.begin() + kKcpOverhead + len);
          ParseData(std::move(s));
        }
      }
    } else if (s.cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    data = data.subspan(kKcpOverhead + len);
  }
  if (flag) ParseFastack(maxack, latest_ts);
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return err;
}

uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) {
    return static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xFFFF));
  }
  return 0;
}

void Kcp::Emit(std::vector<uint8_t>& buf, const Segment& s) {
  if (buf.size() + kKcpOverhead + s.data.size() > mtu_ && !buf.empty()) {
    output_(buf);
    buf.clear();
  }
  EncodeSegmentHeader(s, buf);
  buf.insert(buf.end(), s.data.begin(), s.data.end());
}

void Kcp::Flush(uint32_t now) {
  current_ = now;
  if (!updated_) return;
  std::vector<uint8_t> buf;
  buf.reserve(mtu_);
  Segment ctl;
  ctl.conv = conv_;
  ctl.cmd = kCmdAck;
  ctl.wnd = WndUnused();
  ctl.una = rcv_nxt_;
  for (auto [sn, ts] : acklist_) {
    ctl.sn = sn;
    ctl.ts = ts;
    Emit(buf, ctl);
  }
  acklist_.clear();

  // Zero-window probing.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  ctl.sn = 0;
  ctl.ts = 0;
  if (probe_ & kAskSend) {
    ctl.cmd = kCmdWask;
    Emit(buf, ctl);
  }
  if (probe_ & kAskTell) {
    ctl.cmd = kCmdWins;
    Emit(buf, ctl);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (nocwnd_ == 0) cwnd = std::min(cwnd_, cwnd);
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.frg = 0;
    s.ts = current_;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = current_;
    s.rto = rx_rto_;
    s.fastack = 0;
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }

  const uint32_t resent = fastresend_ > 0 ? static_cast<uint32_t>(fastresend_) : 0xFFFFFFFFu;
  const uint32_t rtomin = nodelay_ == 0 ? (rx_rto_ >> 3) : 0;
  bool lost = false, change = false;
  for (auto& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      ++s.xmit;
      s.rto = rx_rto_;
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      send = true;
      ++s.xmit;
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, rx_rto_);
      } else {
        s.rto += s.rto / 2;
      }
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent && s.xmit <= fastlimit_) {
      send = true;
      ++s.xmit;
      s.fastack = 0;
      s.resendts = current_ + s.rto;
      change = true;
    }
    if (send) {
      s.ts = current_;
      s.wnd = ctl.wnd;
      s.una = rcv_nxt_;
      Emit(buf, s);
      if (s.xmit >= kDeadLink) dead_ = true;
    }
  }
  if (!buf.empty()) output_(buf);

  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max<uint32_t>(inflight / 2, 2);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max<uint32_t>(cwnd / 2, 2);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Kcp::Update(uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  int32_t slap = Diff(current_, ts_flush_);
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    Flush(now);
  }
}

uint32_t Kcp::Check(uint32_t now) const {
  if (!updated_) return now;
  uint32_t ts_flush = ts_flush_;
  if (Diff(now, ts_flush) >= 10000 || Diff(now, ts_flush) < -10000) ts_flush = now;
  if (Diff(now, ts_flush) >= 0) return now;
  int32_t tm_flush = Diff(ts_flush, now);
  int32_t tm_packet = 0x7fffffff;
  for (const auto& s : snd_buf_) {
    int32_t d = Diff(s.resendts, now);
    if (d <= 0) return now;
    tm_packet = std::min(tm_packet, d);
  }
  int32_t minimal = std::min({tm_packet, tm_flush, static_cast<int32_t>(interval_)});
  return now + static_cast<uint32_t>(minimal);
}

}  // namespace quarl::kcptun
