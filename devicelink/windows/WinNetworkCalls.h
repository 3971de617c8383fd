// The IP Helper and Windows Sockets calls that decide which port a probe, an answer or a session
// belongs to, one method per call with Windows' own arguments: the system's calls them, a test's
// records what it was asked and answers as a scripted Windows would.
#pragma once

// winsock2.h goes before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace zubrel {

class WinNetworkCalls {
public:
    virtual ~WinNetworkCalls() = default;

    virtual ULONG GetAdaptersAddresses(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* addresses,
                                       ULONG* size) = 0;
    virtual DWORD GetBestRoute2(NET_LUID* interfaceLuid, NET_IFINDEX interfaceIndex,
                                const SOCKADDR_INET* source, const SOCKADDR_INET* destination,
                                ULONG sortOptions, MIB_IPFORWARD_ROW2* bestRoute,
                                SOCKADDR_INET* bestSource) = 0;
    virtual DWORD GetBestInterfaceEx(sockaddr* destination, DWORD* bestIndex) = 0;
    // The neighbour table's rows, copied (the table itself is freed); sends nothing.
    virtual DWORD GetIpNetTable2(ADDRESS_FAMILY family, std::vector<MIB_IPNET_ROW2>& rows) = 0;
    // Flushes the entry of row->Address on row's interface and asks the LAN afresh (ARP),
    // waiting for the answer. ERROR_NOT_SUPPORTED under Wine, which cannot.
    virtual DWORD ResolveIpNetEntry2(MIB_IPNET_ROW2* row, const SOCKADDR_INET* source) = 0;
    // Blocking forms (no overlapped I/O); SOCKET_ERROR with WSAGetLastError() as Windows sets it.
    virtual int WSASendMsg(SOCKET socket, WSAMSG* message, DWORD* sent) = 0;
    virtual int WSARecvMsg(SOCKET socket, WSAMSG* message, DWORD* received) = 0;
};

// The calls of this Windows, for the life of the process.
WinNetworkCalls& SystemNetworkCalls();

}  // namespace zubrel
