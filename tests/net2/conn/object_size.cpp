// The transport layer's object size against the memory that a layer and
// one connection take: this program's own operator new notes every block
// that the test thread allocates, and the blocks that hold the layer and
// its connection object give the figure.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/frame.hpp"
#include "net2/transport_layer.hpp"
#include "tests/net2/conn/layer-sink.hpp"

namespace {

struct block_t {
    std::uintptr_t start;
    std::size_t size;
};

// Blocks are noted only on the thread that sets `noting`.
thread_local bool noting = false;
block_t blocks[4096];
std::size_t noted = 0;

// The size of the block from its start to its end that holds `p`; 0 when
// no noted block does.
std::size_t block_holding(const void* p, std::size_t* from_p_to_end) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    for (std::size_t i = 0; i < noted; ++i)
        if (a >= blocks[i].start && a < blocks[i].start + blocks[i].size) {
            if (from_p_to_end)
                *from_p_to_end = blocks[i].start + blocks[i].size - a;
            return blocks[i].size;
        }
    return 0;
}

}  // namespace

void* operator new(std::size_t n) {
    void* const p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    if (noting && noted < sizeof blocks / sizeof blocks[0])
        blocks[noted++] = {reinterpret_cast<std::uintptr_t>(p), n};
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace layer_test;

TEST(TransportLayerObjectSize, IsTheLayerAndOneConnectionObject) {
    // The connection's name then ends in its object's address.
    const bool with_ptr = net2::format_endpoint_with_ptr;
    net2::format_endpoint_with_ptr = true;
    {
        listener_t server;
        io_thread_t t;
        noted = 0;
        noting = true;
        boost::shared_ptr<net2::transport_layer> layer = net2::transport_layer::create(t.io, {});
        layer->async_connect(net2::stream_endpoints_variant(std::in_place_index<1>, server.endpoint()));
        noting = false;
        const std::string name = layer->get_name();
        const std::size_t at = name.rfind("@0x");
        ASSERT_NE(at, std::string::npos) << name;
        const void* const connection = reinterpret_cast<const void*>(std::strtoull(name.c_str() + at + 3, nullptr, 16));
        // The layer fills a block of its own; the connection object lies at
        // the end of the block that its shared pointer was made with.
        const std::size_t layer_block = block_holding(layer.get(), nullptr);
        std::size_t connection_size = 0;
        ASSERT_NE(block_holding(connection, &connection_size), 0u) << name;
        EXPECT_EQ(layer_block, sizeof(net2::transport_layer));
        EXPECT_EQ(net2::transport_layer::object_size(), layer_block + connection_size);
        layer.reset();
    }
    net2::format_endpoint_with_ptr = with_ptr;
}

}  // namespace
