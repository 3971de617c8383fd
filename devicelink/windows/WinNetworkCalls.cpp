// The system's IP Helper and Windows Sockets calls, passed through.
#include "devicelink/windows/WinNetworkCalls.h"

#include <mswsock.h>
#include <windows.h>

#include <mutex>

namespace zubrel {

namespace {

// Wine (8) exports ResolveIpNetEntry2 as a stub that aborts the program when it is called. Wine
// tells that it is Wine by ntdll's wine_get_version.
bool UnderWine() {
    // Looked up at the first call and kept, so later calls cost only a read. GetModuleHandleW
    // takes no reference on ntdll, so there is nothing to release.
    static const bool wine =
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

class SystemCalls final : public WinNetworkCalls {
public:
    ULONG GetAdaptersAddresses(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* addresses,
                               ULONG* size) override {
        // size goes in as the room at addresses and, on ERROR_BUFFER_OVERFLOW, comes back as the
        // room needed: BroadcastInterfaces starts with 16384 bytes and resizes to that before it
        // asks again.
        return ::GetAdaptersAddresses(family, flags, nullptr, addresses, size);
    }
    DWORD GetBestRoute2(NET_LUID* interfaceLuid, NET_IFINDEX interfaceIndex,
                        const SOCKADDR_INET* source, const SOCKADDR_INET* destination,
                        ULONG sortOptions, MIB_IPFORWARD_ROW2* bestRoute,
                        SOCKADDR_INET* bestSource) override {
        return ::GetBestRoute2(interfaceLuid, interfaceIndex, source, destination, sortOptions,
                               bestRoute, bestSource);
    }
    DWORD GetBestInterfaceEx(sockaddr* destination, DWORD* bestIndex) override {
        return ::GetBestInterfaceEx(destination, bestIndex);
    }
    DWORD GetIpNetTable2(ADDRESS_FAMILY family, std::vector<MIB_IPNET_ROW2>& rows) override {
        // Emptied first, so that a failed call leaves no rows of an earlier one behind.
        rows.clear();
        MIB_IPNET_TABLE2* table = nullptr;
        const DWORD result = ::GetIpNetTable2(family, &table);
        // Success without a table becomes an error, so NO_ERROR means that rows was filled from a
        // real table.
        if (result != NO_ERROR || table == nullptr)
            return result != NO_ERROR ? result : ERROR_NOT_FOUND;
        // Windows allocated the table, so its rows are copied before FreeMibTable releases it.
        rows.assign(table->Table, table->Table + table->NumEntries);
        ::FreeMibTable(table);
        return NO_ERROR;
    }
    DWORD ResolveIpNetEntry2(MIB_IPNET_ROW2* row, const SOCKADDR_INET* source) override {
        // ResolveNeighbour takes any result but NO_ERROR as no answer, so under Wine it returns an
        // empty entry.
        if (UnderWine()) return ERROR_NOT_SUPPORTED;
        return ::ResolveIpNetEntry2(row, source);
    }
    int WSASendMsg(SOCKET socket, WSAMSG* message, DWORD* sent) override {
        return ::WSASendMsg(socket, message, 0, sent, nullptr, nullptr);
    }
    // WSARecvMsg is an extension of the provider: its address is asked of a socket, once.
    int WSARecvMsg(SOCKET socket, WSAMSG* message, DWORD* received) override {
        // Concurrent first callers wait here until receive_ is set; later calls reuse it,
        // whichever socket they pass.
        std::call_once(lookedUp_, [&] {
            GUID id = WSAID_WSARECVMSG;
            DWORD returned = 0;
            if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &receive_,
                           sizeof receive_, &returned, nullptr, nullptr) != 0) {
                receive_ = nullptr;
            }
        });
        // The error is set by hand because ReceiveFrom reads WSAGetLastError: anything but
        // WSAEMSGSIZE makes it try its next socket.
        if (receive_ == nullptr) {
            ::WSASetLastError(WSAEOPNOTSUPP);
            return SOCKET_ERROR;
        }
        return receive_(socket, message, received, nullptr, nullptr);
    }

private:
    std::once_flag lookedUp_;
    LPFN_WSARECVMSG receive_ = nullptr;
};

}  // namespace

WinNetworkCalls& SystemNetworkCalls() {
    static SystemCalls calls;
    return calls;
}

}  // namespace zubrel
