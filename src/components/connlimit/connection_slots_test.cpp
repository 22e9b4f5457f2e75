/*
 * These tests drive admission on one thread with fake connections whose kept flag is set by hand
 * and whose eviction is merely recorded. Evicting a fake never releases its slot, so the tests can
 * tell slots that count towards a bound from slots still in the map.
 */
#include "components/connlimit/connection_slots.h"

#include <gtest/gtest.h>

#include <atomic>

namespace hovar {
namespace {

struct FakeConn : SlotHolder {
  std::atomic<bool> kept{false};
  std::atomic<bool> evicted{false};
  bool Kept() const override { return kept; }
  void Evict() override { evicted = true; }
};

// Takes a slot for conn and evicts what it was told to, as a server does.
std::optional<uint64_t> Admit(ConnectionSlots& slots, const std::string& addr,
                              const std::shared_ptr<FakeConn>& conn) {
  // The slot gets only a weak pointer, so each test must hold its own shared pointer for the
  // connection to remain evictable.
  ConnectionSlots::Admission a = slots.Take(addr, conn);
  for (auto& e : a.evicted) e->Evict();
  return a.id;
}

TEST(ConnectionSlotsTest, OldestLooseConnectionMakesRoomNeverAKeptOne) {
  ConnectionSlots slots(3, 0);
  auto kept = std::make_shared<FakeConn>();
  kept->kept = true;
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  ASSERT_TRUE(Admit(slots, "10.0.0.1", kept));
  ASSERT_TRUE(Admit(slots, "10.0.0.1", a));
  ASSERT_TRUE(Admit(slots, "10.0.0.1", b));
  auto c = std::make_shared<FakeConn>();
  // Three are open at a bound of 3; the oldest is kept, so the search passes it and takes a.
  ASSERT_TRUE(Admit(slots, "10.0.0.2", c));
  EXPECT_TRUE(a->evicted);
  EXPECT_FALSE(kept->evicted);
  EXPECT_FALSE(b->evicted);
  // Evicted but not yet released, a slot does not count: the next newcomer pushes out b.
  auto d = std::make_shared<FakeConn>();
  ASSERT_TRUE(Admit(slots, "10.0.0.2", d));
  EXPECT_TRUE(b->evicted);
  // Only kept ones left: the newcomer is refused.
  c->kept = true;
  d->kept = true;
  EXPECT_FALSE(Admit(slots, "10.0.0.3", std::make_shared<FakeConn>()));
  // The five are kept, a, b, c and d: a and b are evicted but unreleased, and the refused newcomer
  // left no slot.
  EXPECT_EQ(slots.Count(), 5u);
}

TEST(ConnectionSlotsTest, OneAddressHoldsAFewLooseConnections) {
  ConnectionSlots slots(100, 2);
  auto other = std::make_shared<FakeConn>();
  auto logged = std::make_shared<FakeConn>();
  logged->kept = true;
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  ASSERT_TRUE(Admit(slots, "10.0.0.9", other));
  ASSERT_TRUE(Admit(slots, "10.0.0.1", logged));
  ASSERT_TRUE(Admit(slots, "10.0.0.1", a));
  ASSERT_TRUE(Admit(slots, "10.0.0.1", b));
  auto c = std::make_shared<FakeConn>();
  // Only a and b count as loose for this address, which meets the bound of 2; a goes although
  // other is older, as the total is far below 100.
  ASSERT_TRUE(Admit(slots, "10.0.0.1", c));
  EXPECT_TRUE(a->evicted);
  EXPECT_FALSE(b->evicted || logged->evicted || other->evicted);
}

TEST(ConnectionSlotsTest, ReleaseAndClose) {
  ConnectionSlots slots(1, 0);
  auto a = std::make_shared<FakeConn>();
  a->kept = true;
  std::optional<uint64_t> id = Admit(slots, "x", a);
  ASSERT_TRUE(id);
  EXPECT_FALSE(Admit(slots, "x", std::make_shared<FakeConn>()));
  slots.Release(*id);
  // Returns at once because Release emptied the map; it would block if the slot were still there.
  slots.WaitEmpty();
  auto b = std::make_shared<FakeConn>();
  EXPECT_TRUE(Admit(slots, "x", b));
  slots.Close();
  b->kept = false;
  // b is loose and could have made room, so this refusal comes from Close alone.
  EXPECT_FALSE(Admit(slots, "x", std::make_shared<FakeConn>()));
}

}  // namespace
}  // namespace hovar
