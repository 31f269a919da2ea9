// A failing input printed as a C++ string literal, ready to paste into a
// unit test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzing {

inline void printLiteral(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s: std::string(\"", label);
  for (const char character : bytes) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte == '\\' || byte == '"') {
      std::fprintf(stderr, "\\%c", byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X\"\"", byte);
    }
  }
  std::fprintf(stderr, "\", %zu)\n", bytes.size());
}

[[noreturn]] inline void mismatch(const char* what, std::string_view input) {
  std::fprintf(stderr, "MISMATCH: %s\n", what);
  printLiteral("input", input);
  std::abort();
}

}  // namespace fuzzing
