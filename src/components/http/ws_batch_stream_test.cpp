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

// Frames written straight to the socket that it takes only in part leave whole, before anything
// written after them (the WebSocket layer's pong, a later direct write); once everything has
// left, direct writes go straight out again.
TEST(WsBatchStreamTest, RestOfADirectWriteLeavesFirst) {
  using Layer = WsBatchStream<Socket>;
  net::io_context io;
  Socket ours(io), peer(io);
  net::local::connect_pair(ours, peer);
  auto owner = std::make_shared<int>(0);
  Layer s(std::move(ours));
  s.SetOwner(owner);
  s.Direct();

  const std::string big(4 << 20, 'a');  // more than the socket's buffers hold
  const std::string pong("\x8a\x00", 2), close("\x88\x00", 2), later = "b";
  const net::const_buffer bigFrame[] = {net::buffer(big.data(), 1000),
                                        net::buffer(big.data() + 1000, big.size() - 1000)};
  const net::const_buffer laterFrame[] = {net::buffer(later)};
  ASSERT_EQ(s.SendNow(bigFrame), Layer::Now::kTaken);
  EXPECT_EQ(s.SendNow(laterFrame), Layer::Now::kBusy);
  net::async_write(s, net::buffer(pong), [](beast::error_code ec, size_t) { EXPECT_FALSE(ec); });
  std::string got;
  net::async_read(peer, net::dynamic_buffer(got), net::transfer_exactly(big.size() + pong.size()),
                  [](beast::error_code ec, size_t) { EXPECT_FALSE(ec); });
  io.run();
  EXPECT_TRUE(got == big + pong) << got.size() << " bytes";

  EXPECT_EQ(s.SendNow(laterFrame), Layer::Now::kTaken);
  char c = 0;
  EXPECT_EQ(peer.read_some(net::buffer(&c, 1)), 1u);
  EXPECT_EQ(c, 'b');
  // A close frame ends direct writes: nothing may follow it.
  net::async_write(s, net::buffer(close), [](beast::error_code, size_t) {});
  io.restart();
  io.run();
  EXPECT_EQ(s.SendNow(laterFrame), Layer::Now::kBusy);
}

}  // namespace
}  // namespace hovar::http
