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
  for (std::size_t group = 0; group < 4; ++group) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      const int code = codeOf(line[group * 5 + offset]);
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

// What a block kernel must return for `lines` lines of 19 characters and
// an LF (20 bytes each), or with `crlf` a CR and an LF (21 bytes): -1
// unless every line has its LF as its last byte, no LF before it, and with
// `crlf` a CR right before it; otherwise bit i set when line i passes, as
// the program reads it (a CR right before the LF is not part of the line).
inline int block(std::string_view block, std::size_t lines, bool crlf) {
  const std::size_t length = crlf ? 21 : 20;
  int mask = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    std::string text(block.substr(line * length, length));
    if (text.find('\n') != length - 1) return -1;
    if (crlf && text[length - 2] != '\r') return -1;
    text.pop_back();
    if (text.back() == '\r') text.pop_back();
    if (cardValid(text)) mask |= 1 << line;
  }
  return mask;
}

// The input as the program sees it, and the count read off its front.
struct Batch {
  std::string input;  // a CR right before an LF is not seen at all
  long long count = 0;
  std::size_t at = 0;  // the first character of the first card line
  bool ended = false;  // the end of input was met already
};

inline Batch readCount(std::string_view raw) {
  Batch batch;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    batch.input += raw[i];
  }
  const std::string& input = batch.input;
  std::size_t& at = batch.at;

  // The count, as "%d" reads it, saturated to 32 bits.
  const std::string_view space = " \t\n\v\f\r";
  while (at < input.size() && space.find(input[at]) != std::string_view::npos) ++at;
  bool negative = false;
  if (at < input.size() && (input[at] == '+' || input[at] == '-')) negative = input[at++] == '-';
  std::string digits;
  while (at < input.size() && input[at] >= '0' && input[at] <= '9') digits += input[at++];
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  if (digits.size() > 10) {
    batch.count = negative ? INT32_MIN : INT32_MAX;
  } else if (!digits.empty()) {
    batch.count = std::stoll(digits) * (negative ? -1 : 1);
    if (batch.count > INT32_MAX) batch.count = INT32_MAX;
    if (batch.count < INT32_MIN) batch.count = INT32_MIN;
  }

  // One character, whatever it is.
  if (at < input.size()) {
    ++at;
  } else {
    batch.ended = true;
  }
  return batch;
}

// The whole program: input bytes to output bytes.
inline std::string runBatch(std::string_view raw) {
  Batch batch = readCount(raw);
  const std::string& input = batch.input;
  std::size_t at = batch.at;
  bool ended = batch.ended;
  std::string output;
  std::string line;
  for (long long i = 0; i < batch.count; ++i) {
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

// What the program writes when a read fails right after the bytes
// `readable`: the verdicts of the card lines complete in them, and whether
// the failure is met at all (not when the count's lines end before it).
struct ReadFailure {
  std::string output;
  bool reported = true;
};

inline ReadFailure runBatchFailingAfter(std::string_view readable) {
  const std::string all = runBatch(readable);
  long long lfs = 0;
  for (char character : readable) lfs += character == '\n' ? 1 : 0;
  if (readCount(readable).count < lfs) return {all, false};
  // The count's own line end is one of the LFs.
  std::size_t end = 0;
  for (long long line = 1; line < lfs; ++line) end = all.find('\n', end) + 1;
  return {all.substr(0, end), true};
}

}  // namespace reference
