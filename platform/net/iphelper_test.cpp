/*
 * Checks the IP Helper emulation against the live host: the interface table against the kernel's
 * own index mapping, its handling of a missing size and a small buffer, a counter that must grow
 * with loopback traffic, and an adapter list whose every pointer must land inside the caller's
 * buffer.
 */
#include "iphelper.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback_traffic.h"

namespace {

// The two-call pattern: a null table reports the size, then a buffer of that size is filled with
// rows sorted by index.
std::vector<MIB_IFROW> ReadTable() {
  ULONG size = 0;
  EXPECT_EQ(GetIfTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
  EXPECT_EQ(GetIfTable(table, &size, TRUE), NO_ERROR);
  return std::vector<MIB_IFROW>(table->table, table->table + table->dwNumEntries);
}

std::string Name(const MIB_IFROW& row) {
  std::string name;
  // Narrows each UTF-16 unit back to a byte, undoing how ReadRow widened the name.
  for (size_t i = 0; i < MAX_INTERFACE_NAME_LEN && row.wszName[i] != 0; ++i) name.push_back(static_cast<char>(row.wszName[i]));
  return name;
}

TEST(IpHelperTest, RowsMatchTheSystemInterfacesSortedByIndex) {
  const auto rows = ReadTable();
  ASSERT_FALSE(rows.empty());
  bool sawLoopback = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      // Strictly increasing, so indexes are also unique.
      EXPECT_LT(rows[i - 1].dwIndex, rows[i].dwIndex);
    }
    const std::string name = Name(rows[i]);
    // The kernel's own name-to-index mapping is the oracle.
    EXPECT_EQ(if_nametoindex(name.c_str()), rows[i].dwIndex) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows[i].bDescr), rows[i].dwDescrLen), name);
    if (name == "lo") {
      sawLoopback = true;
      EXPECT_EQ(rows[i].dwType, IF_TYPE_SOFTWARE_LOOPBACK);
      EXPECT_EQ(rows[i].dwOperStatus, IF_OPER_STATUS_OPERATIONAL);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST(IpHelperTest, SmallBufferAndMissingSize) {
  EXPECT_EQ(GetIfTable(nullptr, nullptr, FALSE), ERROR_INVALID_PARAMETER);
  MIB_IFTABLE one{};
  ULONG size = 4;  // too small even for the count
  EXPECT_EQ(GetIfTable(&one, &size, FALSE), ERROR_INSUFFICIENT_BUFFER);
  // Even with no interfaces the needed size covers one row, so it is never below
  // sizeof(MIB_IFTABLE).
  EXPECT_GE(size, sizeof(MIB_IFTABLE));
}

TEST(IpHelperTest, LoopbackReceivedOctetsCountTraffic) {
  auto loopback = [] {
    for (const auto& row : ReadTable()) {
      if (Name(row) == "lo") return row.dwInOctets;
    }
    return DWORD{0};
  };
  const DWORD before = loopback();
  // 4 MiB stays far below 2^32, so even a wrap between the two reads leaves the modular difference
  // at least kBytes.
  constexpr size_t kBytes = 4 * 1024 * 1024;
  ASSERT_TRUE(clonetest::SendOverLoopback(kBytes));
  const DWORD after = loopback();
  EXPECT_GE(static_cast<DWORD>(after - before), kBytes);  // unsigned difference survives a wrap
}

}  // namespace

namespace {

TEST(IpHelperTest, AdapterAddressesListLoopbackWithItsAddressInsideTheBuffer) {
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC_FAMILY, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
  // One record's size is below the `size` just reported, so this call must fail and report that
  // same size again.
  ULONG small = sizeof(IP_ADAPTER_ADDRESSES);
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC_FAMILY, 0, nullptr, list, &small), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, size);
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC_FAMILY, 0, nullptr, list, &size), NO_ERROR);
  // Records, names and socket addresses must all point into the caller's own buffer.
  auto inside = [&](const void* p) {
    return p >= buffer.data() && p < buffer.data() + buffer.size();
  };
  bool loopbackSeen = false;
  for (const IP_ADAPTER_ADDRESSES* a = list; a != nullptr; a = a->Next) {
    ASSERT_TRUE(inside(a));
    ASSERT_TRUE(inside(a->AdapterName));
    // The description is the adapter name widened one byte per character.
    EXPECT_EQ(std::wstring(a->Description), std::wstring(a->AdapterName, a->AdapterName + strlen(a->AdapterName)));
    if (std::string(a->AdapterName) != "lo") continue;
    loopbackSeen = true;
    EXPECT_EQ(a->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
    ASSERT_NE(a->FirstUnicastAddress, nullptr);
    ASSERT_TRUE(inside(a->FirstUnicastAddress->Address.lpSockaddr));
  }
  EXPECT_TRUE(loopbackSeen);
}

}  // namespace
