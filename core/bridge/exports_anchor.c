/* libquarl.so is made of the core_bridge archive; this unit only gives the
 * shared library a source of its own and checks that the interface header
 * is plain C. */
#include "core/quarl.h"
