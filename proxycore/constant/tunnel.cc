#include "proxycore/constant/tunnel.h"

namespace quarl::constant {

namespace {

class PacketAdapterImpl final : public PacketAdapter {
 public:
  PacketAdapterImpl(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)),
        metadata_(std::move(metadata)),
        key_(packet_->LocalAddr().String()) {}

  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Socksaddr LocalAddr() const override { return packet_->LocalAddr(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    return packet_->WriteBack(data, std::move(from));
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapterImpl>(std::move(packet), std::move(metadata));
}

asio::awaitable<Result<net::ConnPtr>> Tunnel::DialTCP(MetadataPtr) {
  co_return Unexpected(ErrNoSupport);
}

}  // namespace quarl::constant
