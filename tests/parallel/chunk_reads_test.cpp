// One chunk's lines on their own, read at offsets through the in-memory
// seam: every line is decided by exactly one chunk, with the model's
// verdict, whatever the chunk size, the line shapes (a line longer than a
// worker's buffer, CR LF on a boundary, empty lines, one a byte, a last
// line with no LF) and however little each positional read returns; and a
// file that ends early, or cannot be read past an offset, ends the chunk
// there, incomplete, with every line before it decided. And the pipeline
// over them on its own, on every backend, so that the Linux builds run its
// threads too (ThreadSanitizer's among them).
#include "parallel/chunk_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "chunk_text.hpp"
#include "implementations.hpp"
#include "io/writer.hpp"
#include "parallel/pipeline.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "string_sys.hpp"

namespace {

using cardcheck::detail::ChunkVerdicts;
using cardcheck::detail::ReadChunks;
using testing_support::StringSys;

constexpr std::size_t kPage = 4096;

// The model's verdicts of the complete lines of body[0, end).
std::string modelVerdicts(const std::string& body, std::size_t end) {
  const std::string lines = body.substr(0, end);
  const auto count = std::count(lines.begin(), lines.end(), '\n');
  return reference::runBatch(std::to_string(count) + "\n" + lines);
}

struct Shape {
  const char* name;
  std::string body;
};

std::vector<Shape> shapes() {
  std::mt19937 random(91);
  std::string mixed;
  for (int line = 0; line < 400; ++line) {
    mixed += testing_support::randomLineOfAnyShape(random, 200) + (line % 7 == 0 ? "\r\n" : "\n");
  }
  const std::string card = "4111 1111 1111 1111";
  std::string longLine = mixed.substr(0, 3000);
  longLine = longLine.substr(0, longLine.rfind('\n') + 1) + card + std::string(9 * kPage, '7') +
             "\n" + mixed.substr(3000);
  longLine = longLine.substr(0, longLine.rfind('\n') + 1);
  std::string crLf;
  for (int line = 0; line < 600; ++line)
    crLf += (line % 3 == 0 ? card : "4111 1111 1111 171") + "\r\n";
  return {
      {"mixed", mixed},
      {"a line longer than a buffer", longLine},
      {"CR LF", crLf},
      {"no LF at the end", mixed + card + "1234"},
      {"one long line with no LF", card + std::string(5 * kPage, '1')},
      {"empty lines", std::string(3 * kPage, '\n') + card + "\n"},
  };
}

const std::size_t kChunkSizes[] = {1, 7, 64, 301, 4096 + 5, 3 * 4096 + 1, 1 << 20};

// The chunks of the whole of sys's input, with one worker's buffer.
struct Chunks {
  ReadChunks<StringSys> chunks;
  Chunks(StringSys& sys, std::size_t chunkBytes, std::size_t size) : chunks(sys, 0, chunkBytes) {
    chunks.open(0, static_cast<off_t>(size));
    chunks.prepare(1);
  }
};

// Decides every chunk in order up to the first incomplete one; the
// verdicts and where the next line must begin.
struct InOrder {
  std::string verdicts;
  off_t next = 0;
};

InOrder decideInOrder(ReadChunks<StringSys>& chunks,
                      const cardcheck::Implementation& implementation) {
  InOrder run;
  for (std::size_t index = 0; index < chunks.count(); ++index) {
    testing_support::OwnChunkVerdicts owned(chunks.mostLines());
    ChunkVerdicts& result = owned.verdicts;
    chunks.decide(index, implementation, result, 0);
    EXPECT_LE(result.lines, chunks.mostLines());
    if (result.lines != 0) {
      EXPECT_EQ(result.begin, run.next) << "chunk " << index;
    }
    run.verdicts += testing_support::textOf(result);
    run.next = std::max(run.next, result.decidedEnd);
    if (!result.complete) break;
  }
  return run;
}

TEST(ChunkReads, EveryLineIsDecidedOnceWithTheModelsVerdict) {
  for (const Shape& shape : shapes()) {
    for (const auto& implementation : testing_support::supportedImplementations()) {
      for (const std::size_t chunkBytes : kChunkSizes) {
        for (const std::size_t readChunk : {std::size_t(-1), std::size_t{5}}) {
          SCOPED_TRACE(::testing::Message()
                       << shape.name << ", " << implementation.name << ", chunks of " << chunkBytes
                       << ", reads of " << static_cast<long>(readChunk));
          StringSys sys;
          sys.input = shape.body;
          sys.readChunk = readChunk;
          Chunks chunks(sys, chunkBytes, shape.body.size());
          const InOrder run = decideInOrder(chunks.chunks, implementation);
          ASSERT_EQ(run.verdicts, modelVerdicts(shape.body, static_cast<std::size_t>(run.next)));
          EXPECT_EQ(run.next, static_cast<off_t>(shape.body.rfind('\n') + 1));
        }
      }
    }
  }
}

// The file ends early (a cut: reads come back short) or fails with EIO at
// an offset: every line whose LF lies before it is decided, and the chunk
// that meets it ends there, incomplete, at the start of the line it cuts.
TEST(ChunkReads, ShortOrFailedReadEndsTheChunkThere) {
  std::mt19937 random(92);
  for (const Shape& shape : shapes()) {
    std::vector<std::size_t> ends = {0, 1, shape.body.size() - 1};
    for (int pick = 0; pick < 12; ++pick) ends.push_back(random() % shape.body.size());
    for (const std::size_t chunkBytes : {std::size_t{7}, std::size_t{301}, std::size_t{4101}}) {
      for (const std::size_t end : ends) {
        for (const bool eio : {false, true}) {
          SCOPED_TRACE(::testing::Message() << shape.name << ", chunks of " << chunkBytes
                                            << (eio ? ", EIO from " : ", cut to ") << end);
          StringSys sys;
          sys.input = shape.body;
          if (eio) {
            sys.unreadableFrom = end;
          } else {
            sys.cutAtPositionalRead = 1;
            sys.cutTo = end;
          }
          Chunks chunks(sys, chunkBytes, shape.body.size());
          const InOrder run = decideInOrder(chunks.chunks, cardcheck::bestImplementation());
          ASSERT_EQ(run.verdicts, modelVerdicts(shape.body, static_cast<std::size_t>(run.next)));
          ASSERT_LE(run.next, static_cast<off_t>(end));
          const std::size_t lastLf = shape.body.rfind('\n', end == 0 ? 0 : end - 1);
          const std::size_t expected =
              lastLf == std::string::npos || lastLf >= end ? 0 : lastLf + 1;
          EXPECT_EQ(run.next, static_cast<off_t>(expected));
        }
      }
    }
  }
}

// The threads over positional reads write what the one thread would, the
// count ending anywhere (inside a chunk too), and say where they stopped:
// 2 to 8 workers, chunks across lines, a line longer than a buffer.
TEST(ChunkReads, ThreadsWriteTheLinesInOrderAndStopAtTheCount) {
  const std::vector<Shape> all = shapes();
  std::mt19937 random(93);
  for (const Shape& shape : {all[0], all[1], all[2]}) {
    const auto lines =
        static_cast<std::uint32_t>(std::count(shape.body.begin(), shape.body.end(), '\n'));
    for (unsigned threads = 2; threads <= 8; ++threads) {
      for (const std::size_t chunkBytes : {std::size_t{7}, std::size_t{301}, std::size_t{4101}}) {
        const std::uint32_t count = 1 + static_cast<std::uint32_t>(random() % (lines + 3));
        SCOPED_TRACE(::testing::Message() << shape.name << ", " << threads << " threads, chunks of "
                                          << chunkBytes << ", count " << count);
        StringSys sys;
        sys.input = shape.body;
        std::vector<char> buffer(4096);
        cardcheck::FdWriter<StringSys> out(sys, 1, buffer);
        cardcheck::ParallelPlan plan = cardcheck::parallelPlan(threads, {});
        plan.chunkBytes = chunkBytes;
        cardcheck::detail::ParallelRegion<StringSys> region(sys, 0, cardcheck::bestImplementation(),
                                                            out, plan);
        const auto outcome = region.run(0, static_cast<off_t>(shape.body.size()), count);
        out.flush();
        const std::uint32_t decided = count - outcome.remaining;
        ASSERT_EQ(decided, std::min(count, lines));
        std::size_t end = 0;
        for (std::uint32_t line = 0; line < decided; ++line) end = shape.body.find('\n', end) + 1;
        EXPECT_EQ(outcome.next, static_cast<off_t>(end));
        EXPECT_EQ(sys.output, modelVerdicts(shape.body, end));
        EXPECT_GT(sys.positionalReads.load(), 0);
      }
    }
  }
}

}  // namespace
