// The debounced writer of the tunnel's files belongs to the configuration
// changes; until it is in, a changed setting reaches the tunnel's files at
// the next tunnel start, which writes them whole.
#include "app/model/app_state.h"

namespace quarl::app {

void AppState::ScheduleTunnelFilesWrite() {}

}  // namespace quarl::app
