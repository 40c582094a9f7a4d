#include "proxycore/component/tls/hello.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "proxycore/common/netip/netip.h"
#include "proxycore/common/once/once.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/log/log.h"

namespace quarl::tls {

namespace {

// Placeholders in profile lists, resolved per connection.
constexpr uint16_t kG = 0x0a0a;      // the list's GREASE value
constexpr uint16_t kGExt1 = 0x0a0a;  // first GREASE extension
constexpr uint16_t kGExt2 = 0x1a1a;  // second GREASE extension

enum Slot { kSlotCipher, kSlotGroup, kSlotExt1, kSlotExt2, kSlotVersion, kSlots };

constexpr uint16_t kExtSNI = 0x0000, kExtStatus = 0x0005, kExtGroups = 0x000a, kExtPoints = 0x000b,
                   kExtSigAlgs = 0x000d, kExtALPN = 0x0010, kExtSCT = 0x0012, kExtPadding = 0x0015,
                   kExtEMS = 0x0017, kExtCompressCert = 0x001b, kExtRecordSizeLimit = 0x001c,
                   kExtDelegated = 0x0022, kExtTicket = 0x0023, kExtVersions = 0x002b,
                   kExtCookie = 0x002c, kExtPSKModes = 0x002d, kExtKeyShare = 0x0033,
                   kExtALPSOld = 0x4469, kExtALPSNew = 0x44cd, kExtECH = 0xfe0d, kExtReneg = 0xff01;

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace

struct Hello::Profile {
  std::vector<uint16_t> suites;
  std::vector<uint16_t> exts;  // wire order before permutation
  bool permute = false;        // shuffle all but GREASE and padding per connection
  bool grease = false;         // GREASE in suites, groups, versions, key shares
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;  // groups with a key share (kG: the GREASE share)
  std::vector<uint16_t> sigalgs;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cert_compress;
  std::vector<uint16_t> delegated;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  bool padding = false;  // the 256..511 padding rule
};

namespace {

using Profile = Hello::Profile;

const std::vector<uint16_t> kChromeSuites = {kG,     0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                             0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                             0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                              0x0805, 0x0501, 0x0806, 0x0601};

// Chromium: the shared shape of every row; `alps`, `ech` and the
// post-quantum group (`pq`, none when 0) vary.
Profile Chromium(bool permute, uint16_t alps, bool ech, uint16_t pq = 0) {
  Profile p;
  p.suites = kChromeSuites;
  p.exts = {kExtSNI,      kExtEMS,      kExtReneg,    kExtGroups,       kExtPoints,
            kExtTicket,   kExtALPN,     kExtStatus,   kExtSigAlgs,      kExtSCT,
            kExtKeyShare, kExtPSKModes, kExtVersions, kExtCompressCert, alps};
  if (ech) p.exts.push_back(kExtECH);
  p.exts.insert(p.exts.begin(), kGExt1);
  p.exts.push_back(kGExt2);
  p.exts.push_back(kExtPadding);
  p.permute = permute;
  p.grease = true;
  if (pq) {
    p.groups = {kG, pq, crypto::kX25519, crypto::kSecp256r1, crypto::kSecp384r1};
    p.shares = {kG, pq, crypto::kX25519};
  } else {
    p.groups = {kG, crypto::kX25519, crypto::kSecp256r1, crypto::kSecp384r1};
    p.shares = {kG, crypto::kX25519};
  }
  p.sigalgs = kChromeSigAlgs;
  p.versions = {kG, 0x0304, 0x0303};
  p.cert_compress = {0x0002};
  p.padding = true;
  return p;
}

// Firefox desktop (the 134 row: no signed_certificate_timestamp, the
// 17-suite list; no post-quantum share).
Profile Firefox() {
  Profile p;
  p.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
              0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.exts = {kExtSNI,      kExtEMS,     kExtReneg,    kExtGroups,          kExtPoints,
            kExtTicket,   kExtALPN,    kExtStatus,   kExtDelegated,       kExtKeyShare,
            kExtVersions, kExtSigAlgs, kExtPSKModes, kExtRecordSizeLimit, kExtCompressCert,
            kExtECH};
  p.groups = {crypto::kX25519, crypto::kSecp256r1, crypto::kSecp384r1, crypto::kSecp521r1, 0x0100,
              0x0101};
  p.shares = {crypto::kX25519, crypto::kSecp256r1};
  p.sigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
               0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  p.versions = {0x0304, 0x0303};
  p.cert_compress = {0x0001, 0x0002, 0x0003};
  p.delegated = {0x0403, 0x0503, 0x0603, 0x0203};
  return p;
}

// Apple's OS stack before post-quantum groups (iOS 18 / macOS 15 lists;
// the older stacks also sign with 0203).
Profile Apple() {
  Profile p;
  p.suites = {kG,     0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
              0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
              0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  p.exts = {kGExt1,       kExtSNI,          kExtEMS,     kExtReneg,  kExtGroups,   kExtPoints,
            kExtALPN,     kExtStatus,       kExtSigAlgs, kExtSCT,    kExtKeyShare, kExtPSKModes,
            kExtVersions, kExtCompressCert, kGExt2,      kExtPadding};
  p.grease = true;
  p.groups = {kG, crypto::kX25519, crypto::kSecp256r1, crypto::kSecp384r1, crypto::kSecp521r1};
  p.shares = {kG, crypto::kX25519};
  p.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
               0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  p.versions = {kG, 0x0304, 0x0303, 0x0302, 0x0301};
  p.cert_compress = {0x0001};
  p.padding = true;
  return p;
}

std::shared_ptr<const Profile> Share(Profile p) {
  return std::make_shared<const Profile>(std::move(p));
}

// The hello behind each identifier, with the browser row it follows.
const std::map<std::pair<std::string, std::string>, std::shared_ptr<const Profile>>& Profiles() {
  static const auto* m = [] {
    auto* m = new std::map<std::pair<std::string, std::string>, std::shared_ptr<const Profile>>;
    // Chrome 133+: X25519MLKEM768 and x25519 shares, new ALPS, GREASE ECH.
    (*m)[{"Chrome", "133"}] = Share(Chromium(true, kExtALPSNew, true, crypto::kX25519MLKEM768));
    // Chrome 117-123: permutation, GREASE ECH, old ALPS, padding.
    (*m)[{"Chrome", "120"}] = Share(Chromium(true, kExtALPSOld, true));
    // Chrome 100, 106: the fixed order up to 109 (106 only trialled the
    // permutation). No pre-shared key is sent: no session is kept.
    (*m)[{"Chrome", "100_PSK"}] = Share(Chromium(false, kExtALPSOld, false));
    (*m)[{"Chrome", "106"}] = Share(Chromium(false, kExtALPSOld, false));
    // Chrome 110-116: permutation, no ECH.
    (*m)[{"Chrome", "114_PSK"}] = Share(Chromium(true, kExtALPSOld, false));
    // Chrome 115 with Kyber: the 110-116 row (permutation, old ALPS, no
    // ECH) with X25519Kyber768Draft00 as the first group and key share,
    // the shape Chrome 124-130 sent by default.
    (*m)[{"Chrome", "115_PQ"}] =
        Share(Chromium(true, kExtALPSOld, false, crypto::kX25519Kyber768Draft00));
    (*m)[{"Chrome", "115_PQ_PSK"}] =
        Share(Chromium(true, kExtALPSOld, false, crypto::kX25519Kyber768Draft00));
    // Edge 85 is Chromium 85: the fixed order up to 109.
    (*m)[{"Edge", "85"}] = Share(Chromium(false, kExtALPSOld, false));
    // Android 11: Chromium before the permutation, as the Android captures.
    (*m)[{"Android", "11"}] = Share(Chromium(false, kExtALPSOld, false));
    // 360 Browser 7.5 and QQ Browser 11.1 embed Chromium majors below 110.
    (*m)[{"360Browser", "7.5"}] = Share(Chromium(false, kExtALPSOld, false));
    (*m)[{"QQBrowser", "11.1"}] = Share(Chromium(false, kExtALPSOld, false));
    // Firefox 120: the nearest desktop row (134) without a post-quantum group.
    (*m)[{"Firefox", "120"}] = Share(Firefox());
    // Safari 16.0 and iOS 14: Apple's stack before post-quantum groups.
    (*m)[{"Safari", "16.0"}] = Share(Apple());
    (*m)[{"iOS", "14"}] = Share(Apple());
    return m;
  }();
  return *m;
}

// A "Randomized" hello: a shape drawn from the identifier's seed and
// weights, the same for every connection with that seed.
std::shared_ptr<const Profile> Randomized(const ClientHelloID& id) {
  std::seed_seq seq(id.Seed->begin(), id.Seed->end());
  std::mt19937_64 rng(seq);
  const HelloWeights& w = id.Weights ? *id.Weights : DefaultWeights();
  std::uniform_real_distribution<double> u(0, 1);
  auto flip = [&](double weight) { return u(rng) < weight; };

  Profile p;
  p.grease = flip(w.Grease);
  bool tls13 = flip(w.TLSVersMax_Set_VersionTLS13);
  std::vector<uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::shuffle(tls12.begin(), tls12.end(), rng);
  if (flip(w.CipherSuites_Remove_RandomCiphers)) {
    // Keep at least one AEAD suite of each key type.
    std::erase_if(tls12, [&](uint16_t s) { return s != 0xc02b && s != 0xc02f && flip(0.4); });
  }
  if (p.grease) p.suites.push_back(kG);
  if (tls13) {
    std::vector<uint16_t> t13 = {0x1301, 0x1302, 0x1303};
    std::shuffle(t13.begin(), t13.end(), rng);
    p.suites.insert(p.suites.end(), t13.begin(), t13.end());
  }
  p.suites.insert(p.suites.end(), tls12.begin(), tls12.end());
  p.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  if (flip(w.SigAndHashAlgos_Append_ECDSAWithSHA1)) p.sigalgs.push_back(0x0203);
  p.groups = {crypto::kX25519, crypto::kSecp256r1, crypto::kSecp384r1};
  if (flip(w.FirstKeyShare_Set_CurveP256)) {
    std::swap(p.groups[0], p.groups[1]);
  }
  p.shares = {p.groups[0]};
  if (p.grease) {
    p.groups.insert(p.groups.begin(), kG);
    p.shares.insert(p.shares.begin(), kG);
  }
  p.versions = tls13 ? std::vector<uint16_t>{0x0304, 0x0303} : std::vector<uint16_t>{0x0303};
  if (p.grease) p.versions.insert(p.versions.begin(), kG);
  p.exts = {kExtSNI,    kExtEMS,    kExtReneg,   kExtGroups, kExtPoints,
            kExtTicket, kExtStatus, kExtSigAlgs, kExtSCT};
  if (flip(w.Extensions_Append_ALPN)) {
    p.exts.push_back(kExtALPN);
  } else {
    p.alpn.clear();
  }
  if (tls13) p.exts.insert(p.exts.end(), {kExtKeyShare, kExtPSKModes, kExtVersions});
  if (flip(w.Extensions_Shuffle)) std::shuffle(p.exts.begin(), p.exts.end(), rng);
  if (p.grease) {
    p.exts.insert(p.exts.begin(), kGExt1);
    p.exts.push_back(kGExt2);
  }
  p.padding = flip(0.5);
  if (p.padding) p.exts.push_back(kExtPadding);
  return Share(std::move(p));
}

// Global default name (`global-client-fingerprint`).
std::shared_mutex g_mu;
std::string g_global;

const std::vector<std::pair<std::string, ClientHelloID>>& Table() {
  static const auto* t = [] {
    auto seed = std::make_shared<std::array<uint8_t, 32>>();
    crypto::Random(*seed);
    auto weights = std::make_shared<HelloWeights>(DefaultWeights());
    weights->TLSVersMax_Set_VersionTLS13 = 1.0;
    weights->FirstKeyShare_Set_CurveP256 = 0.0;
    return new std::vector<std::pair<std::string, ClientHelloID>>{
        {"chrome", {"Chrome", "133", nullptr, nullptr}},
        {"firefox", {"Firefox", "120", nullptr, nullptr}},
        {"safari", {"Safari", "16.0", nullptr, nullptr}},
        {"ios", {"iOS", "14", nullptr, nullptr}},
        {"android", {"Android", "11", nullptr, nullptr}},
        {"edge", {"Edge", "85", nullptr, nullptr}},
        {"360", {"360Browser", "7.5", nullptr, nullptr}},
        {"qq", {"QQBrowser", "11.1", nullptr, nullptr}},
        {"chrome_psk", {"Chrome", "100_PSK", nullptr, nullptr}},
        {"chrome_psk_shuffle", {"Chrome", "106", nullptr, nullptr}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", nullptr, nullptr}},
        {"chrome_pq", {"Chrome", "115_PQ", nullptr, nullptr}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", nullptr, nullptr}},
        {"randomized", {"Randomized", "0", seed, weights}},
    };
  }();
  return *t;
}

const ClientHelloID* Lookup(std::string_view name) {
  for (const auto& [n, id] : Table()) {
    if (n == name) return &id;
  }
  return nullptr;
}

auto& RandomChoice() {
  static auto choice = once::OnceValue([] {
    static constexpr std::pair<std::string_view, int> kWeights[] = {
        {"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
    std::mt19937 rng(rd());
    int pick = std::uniform_int_distribution<int>(0, 11)(rng);
    std::string_view name;
    for (const auto& [n, w] : kWeights) {
      if (pick < w) {
        name = n;
        break;
      }
      pick -= w;
    }
    log::Debugln("initial random HelloID:{}", name);
    const ClientHelloID* id = Lookup(name);
    if (!id) {
      log::Warnln("error in initial random HelloID:{}", name);
      return ClientHelloID{};
    }
    return *id;
  });
  return choice;
}

}  // namespace

const HelloWeights& DefaultWeights() {
  static const HelloWeights w;
  return w;
}

const ClientHelloID HelloChromeDefault = {"Chrome", "133", nullptr, nullptr};
const ClientHelloID HelloChrome120 = {"Chrome", "120", nullptr, nullptr};

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  std::string global;
  if (name.empty()) {
    std::shared_lock lock(g_mu);
    global = g_global;
    name = global;
  }
  if (name.empty() || name == "none") return {ClientHelloID{}, false};
  if (name == "random") {
    const ClientHelloID& id = RandomChoice()();
    log::Debugln("use initial random HelloID:{}", id.Client);
    return {id, true};
  }
  const ClientHelloID* id = Lookup(name);
  if (!id) {
    log::Warnln("wrong clientFingerprint:{}", name);
    return {ClientHelloID{}, false};
  }
  log::Debugln("use specified fingerprint:{}", id->Client);
  return {*id, true};
}

void SetGlobalFingerprint(std::string name) {
  std::unique_lock lock(g_mu);
  g_global = std::move(name);
}

namespace internal {
std::optional<size_t> PaddingLength(size_t len) {
  if (len < 256 || len > 511) return std::nullopt;
  size_t p = 512 - len;
  return p >= 5 ? p - 4 : 1;
}
std::vector<std::pair<std::string, ClientHelloID>> FingerprintTable() { return Table(); }
}  // namespace internal

Result<std::unique_ptr<Hello>> Hello::New(const ClientHelloID& id, std::string server_name) {
  std::unique_ptr<Hello> h(new Hello());
  if (id.Client == "Randomized" && id.Seed) {
    h->profile_ = Randomized(id);
  } else {
    auto it = Profiles().find({id.Client, id.Version});
    if (it == Profiles().end()) {
      return Unexpected(Errorf("tls: unknown hello {} {}", id.Client, id.Version));
    }
    h->profile_ = it->second;
  }
  const Profile& p = *h->profile_;
  // An IP literal is never sent as a server name.
  if (!netip::Addr::Parse(server_name)) h->sni_ = std::move(server_name);
  h->random_.resize(32);
  crypto::Random(h->random_);
  h->session_id_.resize(32);
  crypto::Random(h->session_id_);

  uint8_t seeds[kSlots];
  crypto::Random(seeds);
  for (int i = 0; i < kSlots; ++i) {
    uint16_t v = static_cast<uint16_t>((seeds[i] & 0xf0) | 0x0a);
    h->grease_[i] = static_cast<uint16_t>(v << 8 | v);
  }
  if (h->grease_[kSlotExt2] == h->grease_[kSlotExt1]) h->grease_[kSlotExt2] ^= 0x1010;

  auto resolve = [&](std::vector<uint16_t> list, Slot slot) {
    if (p.grease) {
      for (auto& v : list) {
        if (v == kG) v = h->grease_[slot];
      }
    }
    return list;
  };
  h->suites_ = resolve(p.suites, kSlotCipher);
  h->groups_ = resolve(p.groups, kSlotGroup);
  h->versions_ = resolve(p.versions, kSlotVersion);
  h->sigalgs_ = p.sigalgs;
  h->alpn_ = p.alpn;

  // The extension order: the movable ones shuffled between the fixed ends.
  std::vector<uint16_t> movable;
  for (uint16_t e : p.exts) {
    if (e != kGExt1 && e != kGExt2 && e != kExtPadding) movable.push_back(e);
  }
  if (p.permute) {
    std::random_device rd;
    std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
    std::shuffle(movable.begin(), movable.end(), rng);
  }
  size_t next = 0;
  for (uint16_t e : p.exts) {
    if (e == kGExt1) {
      h->order_.push_back(h->grease_[kSlotExt1]);
    } else if (e == kGExt2) {
      h->order_.push_back(h->grease_[kSlotExt2]);
    } else if (e == kExtPadding) {
      h->order_.push_back(kExtPadding);
    } else {
      h->order_.push_back(movable[next++]);
    }
  }

  for (uint16_t g : p.shares) {
    if (g == kG) {
      h->grease_share_ = p.grease;
      continue;
    }
    auto ks = crypto::NewKeyShare(g);
    if (!ks) return Unexpected(ks.error());
    h->shares_.push_back(std::move(*ks));
  }

  if (std::find(h->order_.begin(), h->order_.end(), kExtECH) != h->order_.end()) {
    // GREASE ECH: outer hello, HKDF-SHA256 / AES-128-GCM, a random config
    // id, an X25519 key as `enc` and 144..240 random payload bytes.
    auto enc = crypto::NewKeyShare(crypto::kX25519);
    if (!enc) return Unexpected(enc.error());
    uint8_t pick[2];
    crypto::Random(pick);
    crypto::Bytes payload(32 * (4 + (pick[1] & 3)) + 16);
    crypto::Random(payload);
    wire::Builder b;
    b.U8(0);
    b.U16(0x0001);
    b.U16(0x0001);
    b.U8(pick[0]);
    {
      auto l = b.Len16();
      b.Bytes(enc->pub);
    }
    {
      auto l = b.Len16();
      b.Bytes(payload);
    }
    h->ech_ = std::move(b.out());
  }
  return h;
}

const std::vector<uint16_t>& Hello::CertCompression() const { return profile_->cert_compress; }

const std::vector<uint16_t>& Hello::DelegatedSchemes() const { return profile_->delegated; }

bool Hello::OffersTLS13() const {
  return std::find(versions_.begin(), versions_.end(), 0x0304) != versions_.end();
}

std::vector<uint16_t> Hello::ExtensionTypes() const {
  wire::Reader r(const_cast<Hello*>(this)->Message());
  std::vector<uint16_t> out;
  uint32_t len;
  uint8_t type;
  uint16_t ver;
  std::span<const uint8_t> skip;
  wire::Reader s, c, e;
  if (!r.U8(type) || !r.U24(len) || !r.U16(ver) || !r.Bytes(32, skip) || !r.Sub8(s) ||
      !r.Sub16(c) || !r.Sub8(s) || !r.Sub16(e)) {
    return out;
  }
  while (!e.Empty()) {
    uint16_t t;
    wire::Reader body;
    if (!e.U16(t) || !e.Sub16(body)) break;
    out.push_back(t);
  }
  return out;
}

void Hello::SetALPN(std::vector<std::string> protos) {
  alpn_ = std::move(protos);
  auto at = std::find(order_.begin(), order_.end(), kExtALPN);
  if (alpn_.empty()) {
    if (at != order_.end()) order_.erase(at);
  } else if (at == order_.end()) {
    order_.push_back(kExtALPN);
  }
  dirty_ = true;
}

void Hello::OnlyTLS13() {
  std::erase_if(versions_, [](uint16_t v) { return !IsGrease(v) && v != 0x0304; });
  dirty_ = true;
}

void Hello::SetECH(crypto::Bytes ech) {
  ech_ = std::move(ech);
  if (std::find(order_.begin(), order_.end(), kExtECH) == order_.end()) {
    // Before the trailing GREASE extension and padding, if any.
    auto at = order_.end();
    while (at != order_.begin() && (IsGrease(*(at - 1)) || *(at - 1) == kExtPadding)) --at;
    order_.insert(at, kExtECH);
  }
  dirty_ = true;
}

void Hello::ShareKeysWith(const Hello& other) {
  groups_ = other.groups_;
  grease_[kSlotGroup] = other.grease_[kSlotGroup];
  grease_share_ = other.grease_share_;
  shares_.clear();
  for (const auto& k : other.shares_) {
    crypto::KeyShare c;
    c.group = k.group;
    if (k.key) {
      EVP_PKEY_up_ref(k.key.get());
      c.key.reset(k.key.get());
    }
    c.mlkem_dk.b = k.mlkem_dk.b;
    c.pub = k.pub;
    shares_.push_back(std::move(c));
  }
  dirty_ = true;
}

void Hello::GroupExtensions(std::span<const uint16_t> run) {
  if (run.empty()) return;
  auto in_run = [&](uint16_t t) { return std::find(run.begin(), run.end(), t) != run.end(); };
  auto first = std::find_if(order_.begin(), order_.end(), in_run);
  if (first == order_.end()) return;
  std::vector<uint16_t> order(order_.begin(), first);
  for (uint16_t t : run) {
    if (std::find(first, order_.end(), t) != order_.end()) order.push_back(t);
  }
  for (auto it = first; it != order_.end(); ++it) {
    if (!in_run(*it)) order.push_back(*it);
  }
  order_ = std::move(order);
  dirty_ = true;
}

void Hello::SetSessionID(std::span<const uint8_t> id) {
  session_id_.assign(id.begin(), id.end());
  dirty_ = true;
}

bool Hello::PatchSessionID(std::span<const uint8_t> id) {
  const crypto::Bytes& m = Message();
  if (id.size() != 32 || session_id_.size() != 32 || m.size() < 71 || m[38] != 32) return false;
  session_id_.assign(id.begin(), id.end());
  std::copy(id.begin(), id.end(), msg_.begin() + 39);
  return true;
}

Result<void> Hello::Retry(uint16_t group, std::span<const uint8_t> cookie) {
  if (!crypto::GroupSupported(group)) {
    return Unexpected(Errorf("tls: server selected unsupported group 0x{:04x}", group));
  }
  auto ks = crypto::NewKeyShare(group);
  if (!ks) return Unexpected(ks.error());
  shares_.clear();
  shares_.push_back(std::move(*ks));
  grease_share_ = false;
  cookie_.assign(cookie.begin(), cookie.end());
  if (!cookie_.empty() && std::find(order_.begin(), order_.end(), kExtCookie) == order_.end()) {
    // Before the trailing GREASE extension and padding, if any.
    auto at = order_.end();
    while (at != order_.begin() && (IsGrease(*(at - 1)) || *(at - 1) == kExtPadding)) --at;
    order_.insert(at, kExtCookie);
  }
  dirty_ = true;
  return {};
}

const crypto::Bytes& Hello::Message() {
  if (dirty_) {
    (void)Build();
    dirty_ = false;
  }
  return msg_;
}

void Hello::AppendExtension(uint16_t type, crypto::Bytes& out) {
  wire::Builder b;
  b.U16(type);
  {
    auto l = b.Len16();
    if (IsGrease(type)) {
      if (type == grease_[kSlotExt2]) b.U8(0);
    } else {
      switch (type) {
        case kExtSNI: {
          auto l2 = b.Len16();
          b.U8(0);
          auto l3 = b.Len16();
          b.Bytes({reinterpret_cast<const uint8_t*>(sni_.data()), sni_.size()});
          break;
        }
        case kExtStatus:
          b.U8(1);
          b.U16(0);
          b.U16(0);
          break;
        case kExtGroups: {
          auto l2 = b.Len16();
          for (auto g : groups_) b.U16(g);
          break;
        }
        case kExtPoints:
          b.U8(1);
          b.U8(0);
          break;
        case kExtSigAlgs: {
          auto l2 = b.Len16();
          for (auto s : sigalgs_) b.U16(s);
          break;
        }
        case kExtALPN: {
          auto l2 = b.Len16();
          for (const auto& a : alpn_) {
            auto l3 = b.Len8();
            b.Bytes({reinterpret_cast<const uint8_t*>(a.data()), a.size()});
          }
          break;
        }
        case kExtALPSOld:
        case kExtALPSNew: {
          auto l2 = b.Len16();
          auto l3 = b.Len8();
          b.Bytes({reinterpret_cast<const uint8_t*>("h2"), 2});
          break;
        }
        case kExtCompressCert: {
          auto l2 = b.Len8();
          for (auto a : profile_->cert_compress) b.U16(a);
          break;
        }
        case kExtDelegated: {
          auto l2 = b.Len16();
          for (auto a : profile_->delegated) b.U16(a);
          break;
        }
        case kExtRecordSizeLimit:
          b.U16(0x4001);
          break;
        case kExtReneg:
          b.U8(0);
          break;
        case kExtPSKModes:
          b.U8(1);
          b.U8(1);
          break;
        case kExtVersions: {
          auto l2 = b.Len8();
          for (auto v : versions_) b.U16(v);
          break;
        }
        case kExtKeyShare: {
          auto l2 = b.Len16();
          if (grease_share_) {
            b.U16(grease_[kSlotGroup]);
            b.U16(1);
            b.U8(0);
          }
          for (const auto& ks : shares_) {
            b.U16(ks.group);
            auto l3 = b.Len16();
            b.Bytes(ks.pub);
          }
          break;
        }
        case kExtECH:
          b.Bytes(ech_);
          break;
        case kExtCookie: {
          auto l2 = b.Len16();
          b.Bytes(cookie_);
          break;
        }
        default:
          break;  // empty: EMS, session ticket, SCT
      }
    }
  }
  out.insert(out.end(), b.out().begin(), b.out().end());
}

Result<void> Hello::Build() {
  auto serialize = [&](int padding) {
    wire::Builder b;
    b.U8(1);
    {
      auto body = b.Len24();
      b.U16(0x0303);
      b.Bytes(random_);
      {
        auto l = b.Len8();
        b.Bytes(session_id_);
      }
      {
        auto l = b.Len16();
        for (auto s : suites_) b.U16(s);
      }
      b.U8(1);
      b.U8(0);
      auto exts = b.Len16();
      for (uint16_t t : order_) {
        if (t == kExtPadding) {
          if (padding < 0) continue;
          b.U16(kExtPadding);
          b.U16(static_cast<uint32_t>(padding));
          b.Zeros(static_cast<size_t>(padding));
          continue;
        }
        if (t == kExtSNI && sni_.empty()) continue;
        if (t == kExtKeyShare && shares_.empty() && !grease_share_) continue;
        if (t == kExtVersions && versions_.empty()) continue;
        AppendExtension(t, b.out());
      }
    }  // lengths filled in
    return std::move(b.out());
  };
  msg_ = serialize(-1);
  if (profile_->padding && std::find(order_.begin(), order_.end(), kExtPadding) != order_.end()) {
    if (auto pad = internal::PaddingLength(msg_.size())) msg_ = serialize(static_cast<int>(*pad));
  }
  return {};
}

}  // namespace quarl::tls
