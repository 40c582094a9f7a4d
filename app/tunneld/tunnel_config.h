// The configuration the helper's core runs, made from the caller's `config`
// start option: the tunnel's inbound (TUN with auto-route, interface
// detection and DNS hijack, the excluded routes), the controller fixed on
// 127.0.0.1:9688 with the profile's own secret, and nothing that would make
// a root process serve or write files outside its home folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quarl::tunneld {

inline constexpr const char* kTunnelController = "127.0.0.1:9688";

// `excluded_routes` is the `excludedRoutes` option (a JSON array of prefix
// texts), when given. The error names what was wrong, never the text itself.
std::expected<std::string, std::string> PrepareTunnelConfig(const std::string& config,
                                                            const std::optional<std::string>& excluded_routes);

// The selection option (a JSON object of group -> member) as the core's
// `selected-map`; an unreadable one selects nothing.
std::string SelectedMapText(const std::optional<std::string>& selection);

}  // namespace quarl::tunneld
