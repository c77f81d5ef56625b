// Prints the seven debug switches of the network library as its frame set
// them at load, then sets every variable and prints them again: the second
// line must not differ, since the switches are read only once.
#include <cstdio>
#include <cstdlib>

#include "net2/frame.hpp"

namespace {
void print() {
    std::printf("%d%d%d%d%d%d%d\n", net2::format_endpoint_with_ptr, net2::tls::DEBUG, net2::debug::REQUEST,
                net2::debug::TRANSPORT, net2::stream::buffer_debug, net2::stream::socket_debug,
                net2::stream::socket_debug_deep);
}
}  // namespace

int main() {
    print();
    for (const char* name : {"TVKSRVD_NET2_ENDPOINT_WITH_PTR", "TVKSRVD_NET2_TLS_DEBUG", "TVKSRVD_NET2_REQUEST_DEBUG",
                             "TVKSRVD_NET2_TRLAYER_DEBUG", "TVKSRVD_NET2_STREAM_BUFFER_DEBUG",
                             "TVKSRVD_NET2_STREAM_SOCKET_DEBUG", "TVKSRVD_NET2_STREAM_SOCKET_DEEP_DEBUG"})
        setenv(name, "1", 1);
    print();
    return 0;
}
