// Tests over every implementation built for this architecture: readable,
// stable names for parametrised tests, and a skip with the reason for those
// this CPU cannot run.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kernels/scan.hpp"

namespace cardcheck {

// GoogleTest prints parameters with this: the name, never the bytes.
inline void PrintTo(const Implementation& implementation, std::ostream* out) {
  *out << implementation.name;
}

}  // namespace cardcheck

namespace testing_support {

// The implementations this CPU runs, for tests that go over all of them.
inline const std::vector<cardcheck::Implementation>& supportedImplementations() {
  static const std::vector<cardcheck::Implementation> supported = [] {
    std::vector<cardcheck::Implementation> list;
    for (const auto& implementation : cardcheck::kImplementations) {
      if (implementation.supported()) list.push_back(implementation);
    }
    return list;
  }();
  return supported;
}

inline std::string implementationName(
    const ::testing::TestParamInfo<cardcheck::Implementation>& info) {
  return info.param.name;
}

}  // namespace testing_support

// Every implementation built here, each test named .../<implementation>.
#define CARDCHECK_FOR_EACH_IMPLEMENTATION(Suite)                                         \
  INSTANTIATE_TEST_SUITE_P(All, Suite, ::testing::ValuesIn(cardcheck::kImplementations), \
                           testing_support::implementationName)

// At the start of a test of one implementation.
#define CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation)                                \
  if (!(implementation).supported()) {                                                 \
    GTEST_SKIP() << (implementation).name << " needs CPU features this machine lacks"; \
  }
