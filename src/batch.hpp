// The batch driver: the count, the one character consumed after it, then `n`
// card lines, each answered with "Valid\n" or "Invalid\n", and the early end
// when the input runs out first. Uses kernels/scan.hpp for the card lines,
// parallel/ for large files and io/ for the descriptors.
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

#include "card.hpp"
#include "io/input.hpp"
#include "io/platform.hpp"
#include "io/writer.hpp"
#include "kernels/scan.hpp"
#include "parallel/pipeline.hpp"
#include "parallel/plan.hpp"
#include "verdicts.hpp"

namespace cardcheck {

namespace detail {

// The white space a "%d" read skips before the number.
constexpr bool isCountSpace(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

// The part of a card line seen so far when it spans input blocks.
struct PartialLine {
  unsigned char head[kReadWidth] = {};
  std::size_t length = 0;  // all characters seen, kept or not

  void append(const unsigned char* text, std::size_t count) {
    if (length < kReadWidth) {
      std::memcpy(head + length, text, std::min(count, kReadWidth - length));
    }
    length += count;
  }
  // The line closed by an LF.
  bool passesAtLf() const { return longEnough(head, length) && cardPasses(head); }
  // The line closed by the end of input: a final CR is an ordinary character.
  bool passesAtEnd() const { return linePasses(head, length); }
};

}  // namespace detail

template <class Sys>
class BatchDriver {
 public:
  // outBuffer must hold at least kMinOutputBuffer bytes; inBuffer any size.
  // The lines of a large regular file are decided as `parallel` plans.
  BatchDriver(Sys& sys, int inFd, int outFd, std::span<char> inBuffer, std::span<char> outBuffer,
              const Implementation& implementation, const ParallelPlan& parallel)
      : sys_(sys),
        inFd_(inFd),
        // Each block is one scan's range at most.
        in_(sys, inFd, inBuffer.first(std::min(inBuffer.size(), kMaxScanBytes)),
            parallel.threads != 0),
        out_(sys, outFd, outBuffer),
        implementation_(implementation),
        parallel_(parallel) {
    in_.tie(&out_);
  }

  // Runs the whole batch and closes the output. Returns the failure that
  // ended it early, if any; the verdicts decided before a read failure are
  // written first.
  IoFailure run() {
    bool endMet = false;
    const std::int32_t n = readCount(endMet);
    // A read that failed is no end of input: nothing is decided then.
    if (n > 0 && !in_.failure()) {
      if (endMet) {
        // Nothing follows the count: every line read finds an empty line.
        out_.putRepeated(kInvalidWord, static_cast<std::uint32_t>(n));
      } else {
        readCardLines(static_cast<std::uint32_t>(n));
      }
    }
    if (!in_.failure()) in_.handBackUnread();
    out_.close();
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
    detail::PartialLine partial;
    while (remaining != 0) {
      if (partial.length == 0 && tryParallel(remaining)) {
        if (out_.failure()) return;
        continue;
      }
      if (in_.available() == 0 && !in_.refill()) {
        if (in_.failure() || out_.failure()) return;
        // The end of input closes the line being read, which may be empty;
        // every line read after it finds the same text.
        putRepeatedVerdict(partial.passesAtEnd(), remaining);
        return;
      }
      if (!makeRoom()) return;
      if (partial.length != 0) {
        // A line begun in an earlier block.
        const unsigned char* start = in_.data();
        const auto* lf =
            static_cast<const unsigned char*>(std::memchr(start, '\n', in_.available()));
        detail::PartialLine grown = partial;
        grown.append(start, static_cast<std::size_t>((lf != nullptr ? lf : in_.end()) - start));
        const bool passed = lf != nullptr && grown.passesAtLf();
        if (lf == nullptr) {
          partial = grown;
          in_.consume(in_.available());
          continue;
        }
        out_.advance(static_cast<std::size_t>(putVerdict(out_.cursor(), passed) - out_.cursor()));
        partial = {};
        in_.consumeTo(lf + 1);
        --remaining;
        continue;
      }
      char* const out = out_.cursor();
      const std::size_t room = out_.space() / kMaxVerdictLength;
      const ScanResult scanned =
          implementation_.scan(in_.data(), in_.end(), out, out + out_.space(), remaining);
      out_.advance(static_cast<std::size_t>(scanned.out - out));
      in_.consumeTo(scanned.next);
      const std::uint32_t decided = remaining - scanned.remaining;
      remaining = scanned.remaining;
      if (remaining != 0 && decided < room) {
        // No LF in the rest of the block: a line that goes on in the next.
        partial.append(in_.data(), in_.available());
        in_.consume(in_.available());
      }
    }
  }

  // At a line start in a large regular file, the lines ahead go to the
  // parallel layer, which stops at the count, a failed
  // write or the first bytes no longer in the file, and says where. True
  // when it decided something; once it could not, or the file has too
  // little left, it is not asked again.
  bool tryParallel(std::uint32_t& remaining) {
    if (parallel_.threads == 0 || remaining < parallel_.minLines) return false;
    typename FdReader<Sys>::FileAhead ahead{};
    if (!in_.fileAhead(ahead)) return false;
    if (ahead.size - ahead.offset < parallel_.minBytes) {
      parallel_.threads = 0;  // what is left only shrinks as it is read
      return false;
    }
    const auto outcome = detail::ParallelRegion<Sys>(sys_, inFd_, implementation_, out_, parallel_)
                             .run(ahead.offset, ahead.size, remaining);
    in_.continueFrom(outcome.next);
    const bool decided = outcome.remaining != remaining;
    remaining = outcome.remaining;
    if (!decided || outcome.giveUp) parallel_.threads = 0;
    return decided;
  }

  // Makes room for one block's verdicts; false once output has failed.
  bool makeRoom() {
    if (out_.space() < kMinOutputBuffer) out_.flush();
    return !out_.failure();
  }

  void putRepeatedVerdict(bool passed, std::uint32_t count) {
    out_.putRepeated(passed ? kValidWord : kInvalidWord, count);
  }

  Sys& sys_;
  int inFd_;
  FdReader<Sys> in_;
  FdWriter<Sys> out_;
  const Implementation& implementation_;
  ParallelPlan parallel_;
};

template <class Sys>
IoFailure runBatch(Sys& sys, int inFd, int outFd, std::span<char> inBuffer,
                   std::span<char> outBuffer,
                   const Implementation& implementation = bestImplementation(),
                   const ParallelPlan& parallel = {}) {
  return BatchDriver<Sys>(sys, inFd, outFd, inBuffer, outBuffer, implementation, parallel).run();
}

}  // namespace cardcheck
