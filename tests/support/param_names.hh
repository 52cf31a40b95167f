#pragma once

// Names of parameterised tests that read well and stay the same from run to run, so that
// `ctest -R` can name a case: the parameter as GoogleTest prints it (its PrintTo, or a number's
// value), with a "-" spelled "Minus" and every other run of characters that a test name cannot hold
// made one "_".
//
//   INSTANTIATE_TEST_SUITE_P(Counts, Loop, testing::Values(0, -3, 4000), krel_test::printed_name());
//   // Counts/Loop.Runs/0, Counts/Loop.Runs/Minus3, Counts/Loop.Runs/4000
//
// Parameters that carry a name of their own give it with a generator that returns it.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace krel_test {

struct printed_name {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    std::string name;
    bool separated = false;
    for (char c : testing::PrintToString(info.param)) {
      const bool letter_or_digit = std::isalnum(static_cast<unsigned char>(c)) != 0;
      if (!letter_or_digit && c != '-') {
        separated = !name.empty();
        continue;
      }
      if (separated) name += '_';
      separated = false;
      if (c == '-') {
        name += "Minus";
      } else {
        name += c;
      }
    }
    return name;
  }
};

}  // namespace krel_test
