// One chunk's lines on their own, on a real mapped file: every line is
// decided by exactly one chunk, with the model's verdict, whatever the
// chunk size and line shapes (a line across many chunks, CR LF on a
// boundary, empty lines, one a byte, a last line with no LF); and once
// every chunk is decided, in any order, no page of the mapping is left
// resident.
#include "parallel/chunks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "changing_file.hpp"
#include "chunk_text.hpp"
#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"

namespace {

using cardcheck::detail::ChunkMap;
using cardcheck::detail::ChunkVerdicts;
using testing_support::TemporaryFile;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// The state of a page of this process in /proc/self/pagemap: 1 held by the
// page tables (or swapped: a page being migrated reads so), 0 not, -1 when
// pagemap cannot be read.
int pageHeld(const void* address) {
  const int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return -1;
  std::uint64_t entry = 0;
  const auto page = reinterpret_cast<std::uintptr_t>(address) / kPage;
  const ssize_t got = pread(fd, &entry, sizeof entry, static_cast<off_t>(page * sizeof entry));
  close(fd);
  if (got != static_cast<ssize_t>(sizeof entry)) return -1;
  return (entry >> 62 & 3U) != 0 ? 1 : 0;
}

// Why pagemap cannot show this test what it looks for, or nullptr when it
// can: asked once, of a page of a mapped file, read and then given back
// as the chunks give theirs back, so that the test runs or skips alike on
// every run of a machine. Under qemu-user, which maps guest memory its own
// way, it does not.
const char* whyPagemapCannotShowPagesGivenBack() {
  static const char* const why = []() -> const char* {
    const TemporaryFile file(std::string(kPage, '7'));
    void* const mapped = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapped == MAP_FAILED) return "a file cannot be mapped here";
    const char* reason = nullptr;
    (void)*static_cast<const volatile char*>(mapped);
    const int read = pageHeld(mapped);
    if (read < 0) {
      reason = "/proc/self/pagemap cannot be read here";
    } else if (read == 0) {
      reason = "pagemap does not show a mapped page here (qemu-user maps guest memory elsewhere)";
    } else if (madvise(mapped, kPage, MADV_DONTNEED) != 0 || pageHeld(mapped) != 0) {
      reason =
          "a page given back still shows in pagemap here (qemu-user maps guest memory elsewhere)";
    }
    munmap(mapped, kPage);
    return reason;
  }();
  return why;
}

// A file of `body` (card lines only, no count) mapped whole.
class MappedBody {
 public:
  explicit MappedBody(const std::string& body) : file_(body), length_(body.size()) {
    cardcheck::detail::MappedWindow::pageSize = kPage;
    void* mapped = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, file_.fd, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    mapping_ = static_cast<char*>(mapped);
  }
  ~MappedBody() { munmap(mapping_, length_); }
  MappedBody(const MappedBody&) = delete;
  MappedBody& operator=(const MappedBody&) = delete;

  template <class Sys>
  ChunkMap<Sys> chunks(std::size_t chunkBytes, Sys& sys) const {
    return {sys, mapping_, 0, 0, static_cast<off_t>(length_), chunkBytes};
  }
  ChunkMap<cardcheck::PosixSys> chunks(std::size_t chunkBytes) const {
    static cardcheck::PosixSys sys;
    return chunks(chunkBytes, sys);
  }

  // Pages of the mapping's bytes [from, to) that the page tables hold now
  // (bit 63 of each /proc/self/pagemap entry); -1 when that cannot be read.
  long residentPages(off_t from, off_t to) const {
    const int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) return -1;
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    const std::uintptr_t first = (base + static_cast<std::uintptr_t>(from)) / kPage;
    const std::uintptr_t last = (base + static_cast<std::uintptr_t>(to) + kPage - 1) / kPage;
    std::vector<std::uint64_t> entries(last - first);
    const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
    const ssize_t got = pread(fd, entries.data(), static_cast<std::size_t>(bytes),
                              static_cast<off_t>(first * sizeof(std::uint64_t)));
    close(fd);
    if (got != bytes) return -1;
    return std::count_if(entries.begin(), entries.end(),
                         [](std::uint64_t entry) { return (entry >> 63 & 1U) != 0; });
  }

  const char* data() const { return mapping_; }

 private:
  TemporaryFile file_;
  std::size_t length_;
  char* mapping_ = nullptr;
};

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
  std::mt19937 random(81);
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
      {"a line across many chunks", longLine},
      {"CR LF", crLf},
      {"no LF at the end", mixed + card + "1234"},
      {"one long line with no LF", card + std::string(5 * kPage, '1')},
      {"empty lines", std::string(3 * kPage, '\n') + card + "\n"},
  };
}

const std::size_t kChunkSizes[] = {1, 7, 64, 301, 4096 + 5, 3 * 4096 + 1, 1 << 20};

TEST(Chunks, EveryLineIsDecidedOnceWithTheModelsVerdict) {
  for (const Shape& shape : shapes()) {
    for (const auto& implementation : testing_support::supportedImplementations()) {
      for (const std::size_t chunkBytes : kChunkSizes) {
        SCOPED_TRACE(::testing::Message()
                     << shape.name << ", " << implementation.name << ", chunks of " << chunkBytes);
        const MappedBody body(shape.body);
        const auto chunks = body.chunks(chunkBytes);
        std::string verdicts;
        off_t next = 0;  // where the next chunk's lines must begin
        for (std::size_t index = 0; index < chunks.count(); ++index) {
          testing_support::OwnChunkVerdicts owned(chunks.mostLines());
          ChunkVerdicts& result = owned.verdicts;
          chunks.decide(index, implementation, result);
          ASSERT_LE(result.lines, chunks.mostLines());
          if (result.lines != 0) {
            ASSERT_EQ(result.begin, next);
          }
          verdicts += testing_support::textOf(result);
          next = std::max(next, result.decidedEnd);
          if (!result.complete) {
            // Only a line that runs into the end: what is left has no LF.
            ASSERT_EQ(shape.body.find('\n', static_cast<std::size_t>(next)), std::string::npos);
            break;
          }
        }
        ASSERT_EQ(verdicts, modelVerdicts(shape.body, static_cast<std::size_t>(next)));
        EXPECT_EQ(next, static_cast<off_t>(shape.body.rfind('\n') + 1));
      }
    }
  }
}

// Each chunk gives back every page it read but those it shares with a
// neighbour, whatever the order chunks are decided in; the sweep behind the
// writer takes those, and the pages a fault mapped around them.
TEST(Chunks, EveryPageReadIsGivenBack) {
  if (const char* why = whyPagemapCannotShowPagesGivenBack()) GTEST_SKIP() << why;
  std::mt19937 random(82);
  for (const Shape& shape : shapes()) {
    for (const std::size_t chunkBytes : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", chunks of " << chunkBytes);
      const MappedBody body(shape.body);
      const auto size = static_cast<off_t>(shape.body.size());
      const auto chunks = body.chunks(chunkBytes);
      std::vector<std::size_t> order(chunks.count());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), random);
      for (const std::size_t index : order) {
        testing_support::OwnChunkVerdicts owned(chunks.mostLines());
        ChunkVerdicts& result = owned.verdicts;
        chunks.decide(index, cardcheck::bestImplementation(), result);
        // Its whole pages: a page shared with a neighbour waits for the sweep.
        const auto page = static_cast<off_t>(kPage);
        const off_t from = chunks.firstRead(index);
        const off_t innerFrom = from == 0 ? 0 : (from + page - 1) / page * page;
        const off_t innerTo = result.readEnd == size ? size : result.readEnd / page * page;
        if (innerTo > innerFrom) {
          ASSERT_EQ(body.residentPages(innerFrom, innerTo), 0)
              << "chunk " << index << " read " << from << " to " << result.readEnd;
        }
      }
      off_t swept = 0;
      chunks.dropPagesBefore(chunks.count(), swept);
      EXPECT_EQ(swept, size / static_cast<off_t>(kPage) * static_cast<off_t>(kPage));
      ASSERT_EQ(body.residentPages(0, swept), 0);
    }
  }
}

// Pages are given back through the system-call seam: the advice a seam
// that only records it is given covers what the real advice gives back
// (EveryPageReadIsGivenBack shows that those pages leave the page tables).
TEST(Chunks, PagesAreGivenBackThroughTheSeam) {
  struct IgnoringSys : cardcheck::PosixSys {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised;
    int madvise(void* address, std::size_t length, int advice) {
      EXPECT_EQ(advice, MADV_DONTNEED);
      const auto from = reinterpret_cast<std::uintptr_t>(address);
      advised.emplace_back(from, from + length);
      return 0;
    }
  };
  const std::string body = shapes().front().body;
  const MappedBody mapped(body);
  IgnoringSys sys;
  const auto chunks = mapped.chunks(kPage + 5, sys);
  for (std::size_t index = 0; index < chunks.count(); ++index) {
    testing_support::OwnChunkVerdicts owned(chunks.mostLines());
    ChunkVerdicts& result = owned.verdicts;
    chunks.decide(index, cardcheck::bestImplementation(), result);
  }
  off_t swept = 0;
  chunks.dropPagesBefore(chunks.count(), swept);
  std::sort(sys.advised.begin(), sys.advised.end());
  auto covered = reinterpret_cast<std::uintptr_t>(mapped.data());
  for (const auto& [from, to] : sys.advised) {
    ASSERT_LE(from, covered) << "a page never given back";
    covered = std::max(covered, to);
  }
  EXPECT_GE(covered,
            reinterpret_cast<std::uintptr_t>(mapped.data()) + static_cast<std::uintptr_t>(swept));
}

}  // namespace
