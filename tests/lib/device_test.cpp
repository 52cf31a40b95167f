/*
 * Checks the text forms of single device kinds and of device sets, the latter through a table of
 * flags and expected strings.
 */
#include <krel/krel.hh>

#include <gtest/gtest.h>

namespace {

TEST(DeviceType, NamesEveryKindAndCallsUnknownValuesCpu) {
  EXPECT_EQ(krel::to_string(krel::device_type::cpu), "cpu");
  EXPECT_EQ(krel::to_string(krel::device_type::gpu), "gpu");
  EXPECT_EQ(krel::to_string(krel::device_type::zentrix), "zentrix");
  EXPECT_EQ(krel::to_string(static_cast<krel::device_type>(7)), "cpu");
}

TEST(DeviceSet, ListsItsMembersInValueOrderEachFollowedByASpace) {
  // The flags stand for cpu, gpu and zentrix in that order; an empty set gives empty text.
  const struct {
    krel::device_set devices;
    const char* text;
  } cases[] = {
      {{false, false, false}, ""},
      {{true, true, false}, "cpu gpu "},
      {{true, true, true}, "cpu gpu zentrix "},
      {{false, false, true}, "zentrix "},
  };
  for (const auto& one : cases) EXPECT_EQ(one.devices.to_string(), one.text);
}

}  // namespace
