// DrexHost: the channel host process that a sharing session starts when its channels run out of process.
#include "channel/host_process.h"

int main(int argc, char** argv)
{
    return KytChannelHostProcess_Run(argc, argv, nullptr, 0);
}
