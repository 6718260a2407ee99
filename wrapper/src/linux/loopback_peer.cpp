// The owner of a loopback peer's socket from the kernel's socket diagnostics: one exact
// lookup of the peer's TCP socket by its four-tuple, which any process may make.
#include "platform/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace nimbra::platform {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint32_t in_addr_of(const std::array<std::uint8_t, 4>& address) {
    std::uint32_t value = 0;
    std::memcpy(&value, address.data(), sizeof value);  // already in network order
    return value;
}

}  // namespace

std::optional<std::string> loopback_peer_account(const Ipv4Endpoint& peer, const Ipv4Endpoint& local) {
    Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return std::nullopt;
    // The kernel answers at once; the bound only keeps a misbehaving one from holding the
    // caller.
    const timeval limit{0, 200'000};
    ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its own side is the source, ours the destination.
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(local.port);
    message.request.id.idiag_src[0] = in_addr_of(peer.address);
    message.request.id.idiag_dst[0] = in_addr_of(local.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = ::recv(diag.get(), answer, sizeof answer, 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // NLMSG_ERROR: no such socket (any more)
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != message.request.id.idiag_sport ||
        found->id.idiag_dport != message.request.id.idiag_dport)
        return std::nullopt;
    return "uid:" + std::to_string(found->idiag_uid);
}

}  // namespace nimbra::platform
