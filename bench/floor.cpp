// The machine's floors for a pass over a file: how fast its LFs can be
// counted at all, with the widest vectors the CPU has, read three ways; and
// how fast verdicts can go into a pipe at all. A figure of cardcheck means
// something only against these, timed in the same run on the same file.
//
//   floor read FILE               one thread, read(2) into a 1 MiB buffer
//   floor read128k FILE           one thread, read(2) into a 128 KiB buffer, which may
//                                 read faster where the larger one misses the cache
//   floor pread FILE [THREADS]    THREADS (8) threads, each pread(2)s 1 MiB chunks
//                                 into its own buffer
//   floor pread128k FILE [THREADS]  the same chunks, each read in 128 KiB pieces into
//                                 a buffer of that size, which stays in the cache
//   floor mmap FILE [THREADS]     THREADS (8) threads over one mapping of the file,
//                                 1 MiB chunks
//   floor pipe VERDICTS | cat     as many bytes as VERDICTS holds, written from a
//                                 warm buffer of its first 512 KiB into standard
//                                 output in 512 KiB writes, the pipe enlarged to
//                                 1 MiB: cardcheck's output block and pipe size
//
// The passes print the count of LFs; bench/timing.py times them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr unsigned kDefaultThreads = 8;
// cardcheck's output block (io/writer.hpp) and the size it gives a pipe
// (io/posix_sys.hpp).
constexpr std::size_t kOutputBlock = std::size_t{512} << 10;
constexpr int kPipeBytes = 1 << 20;

std::size_t countScalar(const unsigned char* p, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,popcnt"))) std::size_t countAvx512(const unsigned char* p,
                                                                           std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
  const __m512i lf = _mm512_set1_epi8('\n');
  for (; i + 64 <= size; i += 64) {
    count += static_cast<std::size_t>(
        _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i), lf)));
  }
  return count + countScalar(p + i, size - i);
}

__attribute__((target("avx2,popcnt"))) std::size_t countAvx2(const unsigned char* p,
                                                             std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
  const __m256i lf = _mm256_set1_epi8('\n');
  for (; i + 32 <= size; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    count += static_cast<std::size_t>(__builtin_popcount(
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, lf)))));
  }
  return count + countScalar(p + i, size - i);
}
#endif

using Counter = std::size_t (*)(const unsigned char*, std::size_t);

Counter widestCounter() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512bw")) return countAvx512;
  if (__builtin_cpu_supports("avx2")) return countAvx2;
#endif
  return countScalar;  // vectorised by the compiler where it can
}

std::size_t readPass(int fd, Counter count, std::size_t bufferBytes) {
  std::vector<unsigned char> buffer(bufferBytes);
  std::size_t lfs = 0;
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    lfs += count(buffer.data(), static_cast<std::size_t>(got));
  }
  return lfs;
}

// Chunks claimed in turn by `count` threads; pass(chunk, bytes) counts one.
template <class Pass>
std::size_t threadedPass(off_t size, unsigned count, Pass pass) {
  const auto chunks = static_cast<std::size_t>((size + static_cast<off_t>(kChunk) - 1) /
                                               static_cast<off_t>(kChunk));
  std::atomic<std::size_t> next = 0;
  std::atomic<std::size_t> lfs = 0;
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned thread = 0; thread < count; ++thread) {
    threads.emplace_back([&] {
      std::vector<unsigned char> buffer;
      std::size_t mine = 0;
      for (std::size_t chunk; (chunk = next.fetch_add(1)) < chunks;) {
        const off_t offset = static_cast<off_t>(chunk * kChunk);
        const auto bytes =
            static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kChunk), size - offset));
        mine += pass(offset, bytes, buffer);
      }
      lfs += mine;
    });
  }
  for (auto& thread : threads) thread.join();
  return lfs;
}

// Writes `total` bytes from the first kOutputBlock of fd, kept in memory,
// to standard output: the pipe's own cost, without a byte decided.
int pipePass(int fd, off_t total) {
  std::vector<char> block(kOutputBlock);
  const ssize_t had = ::read(fd, block.data(), block.size());
  if (had <= 0) return total == 0 ? 0 : 1;
#if defined(F_SETPIPE_SZ)
  ::fcntl(1, F_SETPIPE_SZ, kPipeBytes);
#endif
  for (off_t left = total; left > 0;) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(left, had));
    for (std::size_t done = 0; done < size;) {
      const ssize_t wrote = ::write(1, block.data() + done, size - done);
      if (wrote <= 0) return 1;
      done += static_cast<std::size_t>(wrote);
    }
    left -= static_cast<off_t>(size);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: floor read|read128k|pread|pread128k|mmap|pipe FILE [THREADS]\n");
    return 2;
  }
  const long threads = argc == 4 ? std::strtol(argv[3], nullptr, 10) : kDefaultThreads;
  if (threads < 1 || threads > 1024) {
    std::fprintf(stderr, "floor: THREADS from 1 to 1024, not %s\n", argv[3]);
    return 2;
  }
  const std::string_view how = argv[1];
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat status = {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  const Counter count = widestCounter();
  if (how == "pipe") return pipePass(fd, status.st_size);
  std::size_t lfs = 0;
  if (how == "read") {
    lfs = readPass(fd, count, kChunk);
  } else if (how == "read128k") {
    lfs = readPass(fd, count, std::size_t{128} << 10);
  } else if (how == "pread") {
    lfs = threadedPass(status.st_size, static_cast<unsigned>(threads),
                       [&](off_t offset, std::size_t bytes, std::vector<unsigned char>& buffer) {
                         buffer.resize(kChunk);
                         const ssize_t got = ::pread(fd, buffer.data(), bytes, offset);
                         return got > 0 ? count(buffer.data(), static_cast<std::size_t>(got)) : 0;
                       });
  } else if (how == "pread128k") {
    constexpr std::size_t kPiece = std::size_t{128} << 10;
    lfs = threadedPass(status.st_size, static_cast<unsigned>(threads),
                       [&](off_t offset, std::size_t bytes, std::vector<unsigned char>& buffer) {
                         buffer.resize(kPiece);
                         std::size_t chunkLfs = 0;
                         for (std::size_t done = 0; done < bytes;) {
                           const ssize_t got =
                               ::pread(fd, buffer.data(), std::min(kPiece, bytes - done),
                                       offset + static_cast<off_t>(done));
                           if (got <= 0) break;
                           chunkLfs += count(buffer.data(), static_cast<std::size_t>(got));
                           done += static_cast<std::size_t>(got);
                         }
                         return chunkLfs;
                       });
  } else if (how == "mmap") {
    const auto length = static_cast<std::size_t>(status.st_size);
    void* mapped = length == 0 ? nullptr : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    const auto* base = static_cast<const unsigned char*>(mapped);
    lfs = threadedPass(status.st_size, static_cast<unsigned>(threads),
                       [&](off_t offset, std::size_t bytes, std::vector<unsigned char>&) {
                         return count(base + offset, bytes);
                       });
    if (mapped != nullptr) ::munmap(mapped, length);
  } else {
    std::fprintf(stderr, "floor: read, read128k, pread, pread128k, mmap or pipe, not %s\n",
                 argv[1]);
    return 2;
  }
  std::printf("%zu\n", lfs);
  return 0;
}
