/*
 * Walks the descriptors listed in /proc/self/fd and sets TCP_NODELAY on each IPv4 socket whose
 * peer port is port; a descriptor that is not a connected socket fails getpeername and is skipped.
 */
#include "bench/BareNoDelay.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

void noDelayTo(quint16 port)
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return;
    while (const dirent* entry = ::readdir(directory)) {
        // The "." and ".." entries give 0 here, so descriptor 0 is tried and skipped unless it is
        // such a socket.
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer {};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ::closedir(directory);
}
