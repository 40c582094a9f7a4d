// The packet tunnel's three files in the core folder, which a tunnel start
// writes and the model keeps current while the tunnel is down:
//   config.yaml           the tunnel core's configuration (JSON text)
//   selected.json         {"group":"member",...}, compact; {} when none
//   excluded-routes.json  ["10.0.0.0/8",...], compact; [] when none
// Each is written whole, atomically and with mode 0600.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarl::app {

std::string SelectedJsonText(const std::map<std::string, std::string>& selections);
std::string ExcludedRoutesJsonText(const std::vector<std::string>& routes);

// Writes the three files into `dir` in the order above; a failed write does
// not stop the next one. True when all three were written.
bool WriteTunnelFileSet(const std::filesystem::path& dir, const std::string& config,
                        const std::map<std::string, std::string>& selections,
                        const std::vector<std::string>& excluded_routes);

}  // namespace quarl::app
