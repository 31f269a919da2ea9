// The batch driver: the count, the one character consumed after it, then `n`
// card lines, each answered with "Valid\n" or "Invalid\n".
//
// Input is streamed block by block and only the first 19 characters of a
// line are ever kept, so memory stays flat whatever the line lengths or the
// number of lines. A CR right before an LF is dropped wherever it occurs, so
// a CR LF batch gives the verdicts of its LF twin.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "checksum.hpp"
#include "io.hpp"

namespace cardcheck {

// Room the output buffer must have for the verdicts of one kernel block.
inline constexpr std::size_t kMinOutputBuffer = 64;

namespace detail {

// The white space a "%d" read skips before the number.
constexpr bool isCountSpace(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

// The part of a card line seen so far when it spans input blocks.
struct PartialLine {
  unsigned char head[kCardLength] = {};
  std::size_t length = 0;  // all characters seen, kept or not
  bool endsWithCr = false;

  void append(const unsigned char* text, std::size_t count) {
    if (count == 0) return;
    const std::size_t kept = length < kCardLength ? std::min(count, kCardLength - length) : 0;
    std::memcpy(head + length, text, kept);
    length += count;
    endsWithCr = text[count - 1] == '\r';
  }
  // The line closed by an LF: a CR right before it is not part of it.
  bool passesAtLf() const { return linePasses(head, length - (endsWithCr ? 1 : 0)); }
  // The line closed by the end of input: a final CR is an ordinary character.
  bool passesAtEnd() const { return linePasses(head, length); }
};

}  // namespace detail

template <class Sys>
class BatchDriver {
 public:
  // outBuffer must hold at least kMinOutputBuffer bytes; inBuffer any size.
  // A regular file is mapped mapWindow bytes at a time (a multiple of the
  // page size; 0 reads it into inBuffer instead).
  BatchDriver(Sys& sys, int inFd, int outFd, std::span<char> inBuffer, std::span<char> outBuffer,
              const BlockKernel& kernel, std::size_t mapWindow)
      : in_(sys, inFd, inBuffer, mapWindow), out_(sys, outFd, outBuffer), kernel_(kernel) {
    in_.tie(&out_);
  }

  // Runs the whole batch. Returns the failure that ended it early, if any;
  // the verdicts decided before a read failure are written first.
  IoFailure run() {
    bool endMet = false;
    const std::int32_t n = readCount(endMet);
    if (n > 0) {
      if (endMet) {
        // Nothing follows the count: every line read finds an empty line.
        out_.putRepeated(kInvalidWord, static_cast<std::uint32_t>(n));
      } else {
        readCardLines(static_cast<std::uint32_t>(n));
      }
    }
    if (!in_.failure()) in_.handBackUnread();
    out_.flush();
    if (in_.failure()) return in_.failure();
    return out_.failure();
  }

 private:
  // The next character as the batch sees it: a CR right before an LF is
  // dropped. -1 at end of input.
  int nextCharacter() {
    const int character = in_.next();
    if (character == '\r' && in_.peek() == '\n') return in_.next();
    return character;
  }

  // Reads the count as a "%d" read does (white space skipped, optional sign,
  // digits), then consumes the one character after it, which in a well-formed
  // batch is the count line's LF. The character that ends the number is
  // exactly the one consumed, so it is consumed here already. A count beyond
  // the 32-bit range saturates; no number at all counts 0.
  std::int32_t readCount(bool& endMet) {
    int character = nextCharacter();
    while (detail::isCountSpace(character)) character = nextCharacter();
    const bool negative = character == '-';
    if (character == '-' || character == '+') character = nextCharacter();
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    while (character >= '0' && character <= '9') {
      magnitude = std::min(magnitude * 10 + (character - '0'), kLimit);
      character = nextCharacter();
    }
    endMet = character < 0;
    return static_cast<std::int32_t>(negative ? -magnitude : std::min(magnitude, kLimit - 1));
  }

  void readCardLines(std::uint32_t remaining) {
    const std::size_t blockLines = kernel_.lines;
    const std::size_t blockBytes = blockLines * kUniformLineLength;
    detail::PartialLine partial;
    while (remaining != 0) {
      if (in_.available() == 0 && !in_.refill()) {
        if (in_.failure() || out_.failure()) return;
        // The end of input closes the line being read, which may be empty;
        // every line read after it finds the same text.
        putRepeatedVerdict(partial.passesAtEnd(), remaining);
        return;
      }
      // Whole uniform lines go through the block kernel while it accepts them.
      if (partial.length == 0) {
        while (remaining >= blockLines && in_.available() >= blockBytes) {
          if (!makeRoom()) return;
          const int mask = kernel_.check(in_.data());
          if (mask < 0) break;
          putBlockVerdicts(static_cast<unsigned>(mask), blockLines);
          in_.consume(blockBytes);
          remaining -= static_cast<std::uint32_t>(blockLines);
        }
      }
      // Then at least the lines of the block it refused, one at a time.
      for (std::size_t line = 0; line < blockLines && remaining != 0 && in_.available() != 0;
           ++line) {
        const unsigned char* start = in_.data();
        const auto* lf =
            static_cast<const unsigned char*>(std::memchr(start, '\n', in_.available()));
        if (lf == nullptr) {
          partial.append(start, in_.available());
          in_.consume(in_.available());
          break;
        }
        std::size_t length = static_cast<std::size_t>(lf - start);
        bool passed;
        if (partial.length == 0) {
          if (length != 0 && start[length - 1] == '\r') --length;
          passed = linePasses(start, length);
        } else {
          partial.append(start, length);
          passed = partial.passesAtLf();
          partial = {};
        }
        in_.consumeTo(lf + 1);
        if (!makeRoom()) return;
        putVerdict(passed);
        --remaining;
      }
    }
  }

  // Makes room for one kernel block's verdicts; false once output has failed.
  bool makeRoom() {
    if (out_.space() < kMinOutputBuffer) out_.flush();
    return !out_.failure();
  }

  void putVerdict(bool passed) {
    // Both words fit in 8 bytes: always copy 8, keep what the word needs.
    static constexpr char kWords[2][8] = {{'I', 'n', 'v', 'a', 'l', 'i', 'd', '\n'},
                                          {'V', 'a', 'l', 'i', 'd', '\n', 0, 0}};
    std::memcpy(out_.cursor(), kWords[passed ? 1 : 0], 8);
    out_.advance(passed ? kValidWord.size() : kInvalidWord.size());
  }

  void putBlockVerdicts(unsigned mask, std::size_t lines) {
    for (std::size_t group = 0; group < lines; group += 4) {
      const unsigned index = (mask >> group) & 15U;
      std::memcpy(out_.cursor(), kVerdictGroups.text[index].data(), 32);
      out_.advance(kVerdictGroups.length[index]);
    }
  }

  void putRepeatedVerdict(bool passed, std::uint32_t count) {
    out_.putRepeated(passed ? kValidWord : kInvalidWord, count);
  }

  FdReader<Sys> in_;
  FdWriter<Sys> out_;
  const BlockKernel& kernel_;
};

template <class Sys>
IoFailure runBatch(Sys& sys, int inFd, int outFd, std::span<char> inBuffer,
                   std::span<char> outBuffer, const BlockKernel& kernel = bestKernel(),
                   std::size_t mapWindow = 0) {
  return BatchDriver<Sys>(sys, inFd, outFd, inBuffer, outBuffer, kernel, mapWindow).run();
}

}  // namespace cardcheck
