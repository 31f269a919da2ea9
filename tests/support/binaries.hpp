// The binaries a command-line suite runs, as the build names them in
// CARDCHECK_BINARIES ("name=path|name=path..."): "product", and one binary
// per implementation, forced to it at compile time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

struct Binary {
  std::string name;
  std::string path;
};

inline void PrintTo(const Binary& binary, std::ostream* out) { *out << binary.name; }

inline std::vector<Binary> binaries() {
  std::vector<Binary> list;
  const std::string all = CARDCHECK_BINARIES;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('|', at), all.size());
    const std::string entry = all.substr(at, end - at);
    const std::size_t equals = entry.find('=');
    list.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
    at = end + 1;
  }
  return list;
}

inline std::string productBinary() {
  for (const Binary& binary : binaries()) {
    if (binary.name == "product") return binary.path;
  }
  return {};
}

// Parametrised tests named by the binary they run.
inline std::string binaryName(const ::testing::TestParamInfo<Binary>& info) {
  return info.param.name;
}

}  // namespace testing_support
