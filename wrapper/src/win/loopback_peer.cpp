// The owner of a loopback peer's socket: the process that the TCP table names for the
// peer's side of the connection, and the user of that process's token.
#include "platform/loopback_peer.h"

#include "common/win/text.h"
#include "platform/update_files.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

namespace nimbra::platform {

namespace {

DWORD in_addr_of(const std::array<std::uint8_t, 4>& address) {
    DWORD value = 0;
    std::memcpy(&value, address.data(), sizeof value);  // already in network order
    return value;
}

std::optional<DWORD> owning_process(const Ipv4Endpoint& peer, const Ipv4Endpoint& local) {
    std::vector<std::byte> buffer(64 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(size + 16 * 1024);  // room for sockets opened in between
            continue;
        }
        if (rc != NO_ERROR) return std::nullopt;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (row.dwLocalAddr == in_addr_of(peer.address) && row.dwRemoteAddr == in_addr_of(local.address) &&
                ::ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port &&
                ::ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port && row.dwOwningPid != 0)
                return row.dwOwningPid;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> loopback_peer_account(const Ipv4Endpoint& peer, const Ipv4Endpoint& local) {
    const auto pid = owning_process(peer, local);
    if (!pid) return std::nullopt;
    HANDLE raw_process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (!raw_process) return std::nullopt;
    const OwnedHandle process(reinterpret_cast<std::intptr_t>(raw_process));
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(raw_process, TOKEN_QUERY, &raw_token)) return std::nullopt;
    const OwnedHandle token(reinterpret_cast<std::intptr_t>(raw_token));
    alignas(TOKEN_USER) unsigned char user[256];
    DWORD size = 0;
    if (!::GetTokenInformation(raw_token, TokenUser, user, sizeof user, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) return std::nullopt;
    std::string sid = common::win::narrow(text);
    ::LocalFree(text);
    return sid;
}

}  // namespace nimbra::platform
