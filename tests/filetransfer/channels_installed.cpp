// This build's channel entry tables, installed before any test runs: the channel managers the tests make load the
// channels from them, as in the application, where the session installs them.
#include "channel/registry/registry.h"

namespace {

const bool g_installed = (KytChannelRegistry_Install(), true);

} // namespace
