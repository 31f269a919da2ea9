// What io/mapped.hpp is to a backend that maps nothing (see
// io/platform.hpp): no window size, so the reader never asks for a
// mapping, and windows that, asked all the same, refuse to start. Every
// regular file is then read with read(2), as Linux reads one when its
// SIGBUS handler cannot be installed.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace cardcheck {

// Nothing is mapped: FdReader reads every file.
inline constexpr std::size_t kMapWindow = 0;

template <class Sys>
class MappedWindows {
 public:
  MappedWindows(Sys&, int, std::size_t) {}

  bool startAt(off_t) { return false; }
  void restartAt(off_t) {}
  off_t resumeOffset() const { return 0; }
  bool cut() const { return false; }
  off_t offsetOf(const unsigned char*) const { return 0; }
  bool mapNext(const unsigned char*&, const unsigned char*&) { return false; }
  bool confirmOrTrim(const unsigned char*, const unsigned char*&) { return true; }
};

}  // namespace cardcheck
