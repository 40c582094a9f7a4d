// A datagram of coalesced QUIC packets (first input byte: the short-header
// connection ID length, mod 21). Every header that parses stays inside the
// datagram, and written back it parses to the same fields.
#include <cstdint>
#include <cstdlib>

#include "proxycore/transport/quic/wire/header.h"

using namespace quarl::quic::wire;

namespace {

bool Same(View a, View b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t dcid_len = data[0] % 21;
  View rest(data + 1, size - 1);
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    auto h = ParseHeader(rest, dcid_len);
    if (!h) return 0;
    if (h->packet_size > rest.size() || h->pn_offset > h->packet_size || h->packet_size == 0) __builtin_trap();
    auto enc = EncodeHeader(*h);
    if (!enc) __builtin_trap();
    Bytes again = *enc;
    size_t header_len = h->type == PacketType::kOneRTT ? h->pn_offset : enc->size();
    bool has_length = h->type == PacketType::kInitial || h->type == PacketType::kZeroRTT ||
                      h->type == PacketType::kHandshake;
    if (has_length) again.insert(again.end(), rest.begin() + h->pn_offset, rest.begin() + h->packet_size);
    auto p = ParseHeader(again, dcid_len);
    if (!p || p->type != h->type || p->version != h->version || !Same(p->dcid, h->dcid) ||
        !Same(p->scid, h->scid) || !Same(p->token, h->token) || p->length != h->length ||
        p->supported_versions != h->supported_versions) {
      __builtin_trap();
    }
    (void)header_len;
    rest = rest.subspan(h->packet_size);
  }
  return 0;
}
