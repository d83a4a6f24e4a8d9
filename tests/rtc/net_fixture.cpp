/*
 * Makes both ends in one thread: connect completes against the listener's backlog, so accept can
 * follow it without a second thread.
 */
#include "net_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyt_test {

bool LoopbackSocketPair(int& client, int& server, int* port)
{
    client = server = -1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at zero for the system to choose, and getsockname writes the choice back
    // into address for connect and the caller.
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok)
        ok = (server = accept(listener, nullptr, nullptr)) >= 0;
    if (ok && port)
        *port = ntohs(address.sin_port);
    if (!ok) {
        if (client >= 0)
            close(client);
        client = server = -1;
    }
    if (listener >= 0)
        close(listener);
    return ok;
}

} // namespace kyt_test
