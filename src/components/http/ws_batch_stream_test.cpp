#include "components/http/ws_batch_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

namespace hovar::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using Socket = net::local::stream_protocol::socket;

// The close frame the WebSocket layer writes just before it tears the connection down must
// reach the peer: whether it gathered behind a batch or queued behind a send still in flight.
TEST(WsBatchStreamTest, TeardownWaitsForWhatWasWritten) {
  struct Case {
    const char* name;
    bool held;
    size_t size;
  };
  for (const Case& c : {Case{"gathered behind a batch", true, 12},
                        Case{"behind a large send in flight", false, 8 << 20}}) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Socket ours(io), peer(io);
    net::local::connect_pair(ours, peer);
    auto owner = std::make_shared<int>(0);
    WsBatchStream<Socket> s(std::move(ours));
    s.SetOwner(owner);
    if (c.held) s.Hold();

    const std::string written(c.size, 'x');
    beast::error_code writeEc = net::error::would_block, teardownEc = net::error::would_block;
    // As the WebSocket layer does: the teardown follows the close frame's write.
    net::async_write(s, net::buffer(written), [&](beast::error_code ec, size_t) {
      writeEc = ec;
      // Found by argument-dependent lookup, as the WebSocket layer finds it.
      async_teardown(beast::role_type::server, s, [&](beast::error_code ec) { teardownEc = ec; });
    });
    std::string got;
    net::async_read(peer, net::dynamic_buffer(got), [&](beast::error_code ec, size_t) {
      EXPECT_EQ(ec, net::error::eof);
      peer.close();
    });
    io.run();

    EXPECT_FALSE(writeEc);
    EXPECT_TRUE(!teardownEc || teardownEc == net::error::eof) << teardownEc.message();
    EXPECT_EQ(got.size(), written.size());
  }
}

}  // namespace
}  // namespace hovar::http
