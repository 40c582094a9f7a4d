#include "proxycore/listener/tun/stack/stack.h"

#include "proxycore/listener/tun/stack/mixed.h"
#include "proxycore/listener/tun/stack/system.h"
#include "proxycore/listener/tun/stack/userspace.h"

namespace quarl::tunstack {

namespace {

class SystemStack final : public Stack {
 public:
  SystemStack(std::shared_ptr<Device> d, std::shared_ptr<Handler> h, std::chrono::nanoseconds t)
      : s_(std::move(d), std::move(h), t) {}
  Result<void> Start() override { return s_.Start(); }
  void Close() override { s_.Close(); }

 private:
  System s_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewStack(std::string_view name, std::shared_ptr<Device> device,
                                        std::shared_ptr<Handler> handler,
                                        std::chrono::nanoseconds udp_timeout,
                                        bool include_all_networks) {
  auto kind = SelectStack(name, include_all_networks, device->options().GSO);
  if (!kind) return Unexpected(kind.error());
  switch (*kind) {
    case StackKind::kUserspace:
      return std::unique_ptr<Stack>(
          std::make_unique<Userspace>(std::move(device), std::move(handler), udp_timeout));
    case StackKind::kSystem:
      if (auto r = CheckSystemStackPrefixes(device->options()); !r) return Unexpected(r.error());
      return std::unique_ptr<Stack>(
          std::make_unique<SystemStack>(std::move(device), std::move(handler), udp_timeout));
    case StackKind::kMixed:
      if (auto r = CheckSystemStackPrefixes(device->options()); !r) return Unexpected(r.error());
      return std::unique_ptr<Stack>(
          std::make_unique<Mixed>(std::move(device), std::move(handler), udp_timeout));
  }
  return Unexpected(Error("unknown stack: " + std::string(name)));
}

}  // namespace quarl::tunstack
