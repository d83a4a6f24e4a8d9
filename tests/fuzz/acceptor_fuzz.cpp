// Runs the first-bytes classification over one input: the four-byte classifier on every window, and the acceptor's
// detection over a Tcp layer whose peer sent the input and closed.
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <unistd.h>

#include "rtc/acceptor.h"
#include "rtc/bio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 4 <= size && i < 64; ++i) {
        int hint = KytProtoHint_Detect(data[i], data[i + 1], data[i + 2], data[i + 3]);
        if (hint < KYT_PROTO_HINT_NONE || hint > KYT_PROTO_HINT_HTTP || !KytProtoHint_GetName(hint))
            __builtin_trap();
    }
    if (size > 4096)
        size = 4096;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (size > 0 && send(fds[0], data, size, MSG_NOSIGNAL) < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[0], SHUT_WR);
    KytAcceptor* acceptor = KytAcceptor_New(0);
    KytAcceptor_SetSocket(acceptor, fds[1]);
    if (KytAcceptor_TcpInit(acceptor)) {
        bool detected = KytAcceptor_Detect(acceptor, 0);
        if (detected != (size >= 4))
            __builtin_trap();
        KytBio_ChainFree(KytAcceptor_GetBio(acceptor));
    } else {
        close(fds[1]);
    }
    KytAcceptor_Free(acceptor);
    close(fds[0]);
    return 0;
}
