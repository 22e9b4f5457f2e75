#include "services/rtsp/groupsock/connection_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/rtsp/rtsp_test_net.h"

namespace hovar::rtsp {
namespace {

using testing::TcpPair;

// Replies share the queue's bound with media, and only queued replies over
// their own bound mark the connection as backlogged, until the client reads.
TEST(ConnectionOutput, QueuedRepliesOverTheirBoundAreABacklog) {
  std::array<int, 2> sv = TcpPair(4096);
  auto out = *ConnectionOutput::New(sv[0]);

  // Media fills the socket and queues far past the reply bound: no backlog.
  const std::vector<uint8_t> packet(1400, 0x55);
  const std::span<const uint8_t> frame[] = {packet};
  while (!out->WantsWrite()) ASSERT_TRUE(out->SendPackets(0, frame));
  for (size_t i = 0; i < 3 * kMaxQueuedReplyBytes / packet.size(); ++i)
    ASSERT_TRUE(out->SendPackets(0, frame));
  EXPECT_FALSE(out->RepliesBackloggedFor());

  // Replies queue behind it whatever the bound; once over theirs, a backlog.
  const std::string reply(500, 'r');
  size_t replies = 0;
  while (!out->RepliesBackloggedFor()) {
    ASSERT_TRUE(out->SendReply(reply));
    ASSERT_LT(++replies, 1000u);
  }
  EXPECT_EQ(replies, kMaxQueuedReplyBytes / reply.size() + 1);
  // Media fits only in what the replies left of the bound.
  size_t fitted = 0;
  for (const uint64_t dropped = out->DroppedBatches(); out->DroppedBatches() == dropped;) {
    ASSERT_TRUE(out->SendPackets(0, frame));
    ASSERT_LT(++fitted, 1000u);
  }
  EXPECT_LE(fitted * (packet.size() + 4),
            kMaxQueuedBytes - 3 * kMaxQueuedReplyBytes - replies * reply.size() + packet.size());

  // The client reads: the backlog ends before the queue is empty, as soon as
  // what is left of the replies fits.
  bool ended = false;
  std::vector<char> buf(65536);
  size_t got = 0;
  while (out->WantsWrite()) {
    ASSERT_FALSE(out->Flush());
    ended = ended || !out->RepliesBackloggedFor();
    pollfd p{sv[1], POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    ssize_t n = read(sv[1], buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(out->RepliesBackloggedFor());
  EXPECT_FALSE(out->WantsWrite());
  EXPECT_GT(got, replies * reply.size());
  close(sv[1]);
}

// Once closed, the output touches none of the descriptors it had: the connection's thread, a
// feeding thread or an eviction that comes late must not read, write or shut down whatever
// connection the kernel has given those numbers to since.
TEST(ConnectionOutput, NothingReachesItsDescriptorsAfterClose) {
  std::array<int, 2> sv = TcpPair();
  auto out = *ConnectionOutput::New(sv[0]);
  const int sock = out->Fd();
  const int wake = out->WakeFd();
  std::array<int, 2> other = TcpPair();
  int pending[2];
  ASSERT_EQ(pipe2(pending, O_NONBLOCK), 0);
  out->Close();
  // Others take the numbers: another connection, and a descriptor with a wake-up pending.
  ASSERT_EQ(dup2(other[0], sock), sock);
  ASSERT_EQ(dup2(pending[0], wake), wake);
  ASSERT_EQ(write(pending[1], "w", 1), 1);

  const std::vector<uint8_t> packet(100, 0x55);
  const std::span<const uint8_t> frame[] = {packet};
  EXPECT_FALSE(out->SendPackets(0, frame));
  EXPECT_FALSE(out->SendReply("RTSP/1.0 200 OK\r\n\r\n"));
  EXPECT_TRUE(out->Flush());
  out->ClearWake();
  out->Shutdown();
  out->ShutdownWrites();

  // The other connection still works both ways, and its input is still there.
  ASSERT_EQ(write(other[1], "in", 2), 2);
  char buf[8];
  EXPECT_EQ(read(sock, buf, sizeof buf), 2);
  ASSERT_EQ(write(sock, "out", 3), 3);
  EXPECT_EQ(read(other[1], buf, sizeof buf), 3);
  EXPECT_EQ(read(wake, buf, sizeof buf), 1);
  for (int fd : {sock, wake, other[0], other[1], pending[0], pending[1], sv[1]}) close(fd);
  out.reset();
}

}  // namespace
}  // namespace hovar::rtsp
