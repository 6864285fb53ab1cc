/*
 * Answers two questions about this machine within a time limit: whether something accepts TCP
 * connections on a loopback port, and whether a name resolves to a loopback address. The port
 * check polls a non-blocking connect; the name check runs the resolver in its own thread and waits
 * on a result both sides share. In both, running out of time gives the same false as a negative
 * answer.
 */
#include "vornek/app/access/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "vornek/core/unique_fd.hpp"

namespace vornek::app::access {

bool probe_local_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass, so interrupted polls do not lengthen the total wait. Rounding
        // up turns a remainder of 0.4 ms into a poll of 1 ms; rounded down it would be 0 and end
        // the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket only shows that the connect has ended; SO_ERROR tells how, with 0 for
        // success or a code such as ECONNREFUSED.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
        return error == 0;
    }
}

bool is_loopback_address(const sockaddr* address) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // The whole 127 block counts, not just its first address: 0x7F000101 shifted right by 24
        // leaves 0x7F, which is 127.
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        // A mapped IPv4 address sits in bytes 12 to 15, so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

namespace {

// What the lookup thread hands back; shared so a thread that outlives the wait still has
// somewhere to write.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool loopback = false;
};

}  // namespace

bool resolves_to_loopback(const std::string& domain, std::chrono::milliseconds timeout) {
    auto lookup = std::make_shared<Lookup>();
    // getaddrinfo has no deadline of its own: a ".local" name can wait seconds on multicast
    // DNS. The thread is detached so the caller's wait, not the resolver, bounds the check.
    std::thread([lookup, domain] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        bool loopback = false;
        if (::getaddrinfo(domain.c_str(), "80", &hints, &found) == 0) {
            for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
                // One loopback address among several is enough.
                loopback = loopback || is_loopback_address(entry->ai_addr);
            }
            ::freeaddrinfo(found);
        }
        std::lock_guard lock(lookup->mutex);
        lookup->loopback = loopback;
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    // The predicate covers a lookup that finished before this wait began, as well as spurious
    // wakeups.
    if (!lookup->done_cv.wait_for(lock, timeout, [&] { return lookup->done; })) return false;
    return lookup->loopback;
}

}  // namespace vornek::app::access
