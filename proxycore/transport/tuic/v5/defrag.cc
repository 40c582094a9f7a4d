#include "proxycore/transport/tuic/v5/defrag.h"

namespace quarl::tuic::v5 {

std::optional<Packet> Defragger::Feed(Packet p, Clock::time_point now) {
  if (p.frag_total <= 1) return p;
  if (p.frag_id >= p.frag_total) return std::nullopt;
  std::lock_guard lk(mu_);
  for (auto it = bags_.begin(); it != bags_.end();) {
    it = now - it->second.seen > kTimeout ? bags_.erase(it) : std::next(it);
  }
  Bag& bag = bags_[p.pkt_id];
  bag.seen = now;
  if (bag.frags.size() != p.frag_total) {
    bag.frags.assign(p.frag_total, std::nullopt);
    bag.count = 0;
  }
  auto& slot = bag.frags[p.frag_id];
  if (slot) return std::nullopt;
  slot = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;
  Packet whole = std::move(*bag.frags[0]);
  for (size_t i = 1; i < bag.frags.size(); ++i) {
    whole.data.insert(whole.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  }
  whole.frag_total = 1;
  whole.frag_id = 0;
  bags_.erase(whole.pkt_id);
  return whole;
}

size_t Defragger::Pending() {
  std::lock_guard lk(mu_);
  return bags_.size();
}

std::vector<Packet> Fragment(const Packet& p, size_t frag_size) {
  std::vector<Packet> out;
  if (frag_size == 0) return out;
  const size_t total = std::max<size_t>(1, (p.data.size() + frag_size - 1) / frag_size);
  if (total > 255) return out;
  for (size_t i = 0, off = 0; i < total; ++i, off += frag_size) {
    Packet f;
    f.assoc_id = p.assoc_id;
    f.pkt_id = p.pkt_id;
    f.frag_total = static_cast<uint8_t>(total);
    f.frag_id = static_cast<uint8_t>(i);
    f.addr = i == 0 ? p.addr : Address::None();
    const size_t n = std::min(frag_size, p.data.size() - off);
    f.data.assign(p.data.begin() + static_cast<ptrdiff_t>(off),
                  p.data.begin() + static_cast<ptrdiff_t>(off + n));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quarl::tuic::v5
