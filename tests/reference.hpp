// The reference model: the batch rules written out plainly and slowly, one
// std::string per line, sharing no code with the program. Tests and fuzzers
// hold the program to it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reference {

// A character's code, taken as a signed 8-bit value.
inline int codeOf(char character) {
  int code = static_cast<unsigned char>(character);
  return code > 127 ? code - 256 : code;
}

struct Totals {
  int sumDig = 0;
  int sumUd = 0;
};

// The checksum of a card line of at least 19 characters.
inline Totals cardTotals(const std::string& line) {
  Totals totals;
  for (int group = 0; group < 4; ++group) {
    for (int offset = 0; offset < 4; ++offset) {
      const int code = codeOf(line[static_cast<std::size_t>(group * 5 + offset)]);
      if (offset % 2 == 0) {
        for (char character : std::to_string(2 * (code - 48))) totals.sumDig += character - '0';
      } else {
        totals.sumUd += code - 48;
      }
    }
  }
  return totals;
}

inline bool cardValid(const std::string& line) {
  if (line.size() < 19) return false;
  const Totals totals = cardTotals(line);
  return (totals.sumDig + totals.sumUd) % 10 == 0;
}

// The whole program: input bytes to output bytes.
inline std::string runBatch(std::string_view raw) {
  // A CR right before an LF is not seen at all.
  std::string input;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    input += raw[i];
  }
  std::size_t at = 0;
  bool ended = false;

  // The count, as "%d" reads it, saturated to 32 bits.
  const std::string_view space = " \t\n\v\f\r";
  while (at < input.size() && space.find(input[at]) != std::string_view::npos) ++at;
  bool negative = false;
  if (at < input.size() && (input[at] == '+' || input[at] == '-')) negative = input[at++] == '-';
  std::string digits;
  while (at < input.size() && input[at] >= '0' && input[at] <= '9') digits += input[at++];
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  long long count = 0;
  if (digits.size() > 10) {
    count = negative ? INT32_MIN : INT32_MAX;
  } else if (!digits.empty()) {
    count = std::stoll(digits) * (negative ? -1 : 1);
    if (count > INT32_MAX) count = INT32_MAX;
    if (count < INT32_MIN) count = INT32_MIN;
  }

  // One character, whatever it is.
  if (at < input.size()) {
    ++at;
  } else {
    ended = true;
  }

  std::string output;
  std::string line;
  for (long long i = 0; i < count; ++i) {
    if (!ended) {
      line.clear();
      while (at < input.size() && input[at] != '\n') line += input[at++];
      if (at < input.size()) {
        ++at;
      } else {
        ended = true;
      }
    }
    output += cardValid(line) ? "Valid\n" : "Invalid\n";
  }
  return output;
}

}  // namespace reference
