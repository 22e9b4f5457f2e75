#include "services/snmp/snmp.h"

#include <gtest/gtest.h>
namespace hovar::snmp {
namespace {
TEST(SnmpTest, X) {}
}  // namespace
}  // namespace hovar::snmp
