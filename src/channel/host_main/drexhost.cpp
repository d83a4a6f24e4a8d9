// DrexHost: the channel host process that a sharing session starts when its channels run out of process.
#include "channel/host_process.h"
#include "channel/registry/registry.h"

int main(int argc, char** argv)
{
    KytChannelRegistry_Install();
    return KytChannelHostProcess_Run(argc, argv, nullptr, 0);
}
