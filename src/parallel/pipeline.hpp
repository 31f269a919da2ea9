// Card lines of a regular file decided by several threads at once: the rest
// of the file is cut into chunks, read at offsets into each worker's buffer
// (parallel/chunk_reads.hpp); workers decide chunks into slots; the calling
// thread confirms each chunk against the file and writes the chunks'
// verdicts in order, expanding each chunk's bits into its own output
// buffer, so the output is byte for byte the single thread's. It stops at
// the count, at a failed write, or at the first chunk whose bytes are no
// longer all in the file, and hands back the file offset just past the last
// line it wrote. The only file with atomics. Uses parallel/chunk_reads.hpp,
// parallel/plan.hpp and io/; called by the driver.
//
// Invariants:
// - Chunk i is decided into slot i % slots, and only once chunk
//   i - slots has been written (committed_ > i - slots): a worker waits for
//   that before touching the slot, and the writer never reads a slot before
//   its `done` (release by the worker, acquire by the writer).
// - The writer alone writes output and clears `done`; it takes chunks
//   strictly in order, so what it writes is a prefix of the one thread's.
// - Nothing is written from a chunk before its bytes are confirmed: every
//   byte it used came back from a read and the file, asked after the
//   chunk's reads, still that long.
// - Workers are joined before the chunks' readers are closed: after stop_,
//   no worker claims a chunk, and a waiting worker is woken by the last
//   committed_ change.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "io/platform.hpp"
#include "io/writer.hpp"
#include "kernels/scan.hpp"
#include "kernels/target.hpp"
#include "parallel/chunk_reads.hpp"
#include "parallel/chunk_verdicts.hpp"
#include "parallel/plan.hpp"

namespace cardcheck::detail {

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX)
inline constexpr bool kAtomicWaitTrusted = false;
#else
inline constexpr bool kAtomicWaitTrusted = true;
#endif

// An atomic word a thread may sleep on until it changes from a value it
// saw, with std::atomic's names. Its own wait where that can be trusted (a
// futex on Linux, libc++'s on macOS); where libstdc++ has no futex to wait
// on (MinGW-w64), a mutex and a condition variable instead: there
// std::atomic's wait, over a shared pool of condition variables, lost
// wake-ups under wine, and every threaded test hung with all its threads
// asleep. Those who sleep take the mutex. Either way, whoever changes the
// word wakes only when someone sleeps. Each side says so with a
// read-modify-write of
// sleepers_, so that the one that comes second in its order sees what the
// other did before (the sleeper the new value, or the changer the sleeper):
// not fences, which ThreadSanitizer does not follow.
template <class Word>
class WaitableWord {
 public:
  WaitableWord(Word initial = {}) : word_(initial) {}

  Word load(std::memory_order order) const { return word_.load(order); }
  void store(Word value, std::memory_order order) { word_.store(value, order); }
  Word fetch_add(Word value, std::memory_order order) { return word_.fetch_add(value, order); }

  void wait(Word seen, std::memory_order order) const {
    sleepers_.fetch_add(1, std::memory_order_acq_rel);
    if constexpr (kAtomicWaitTrusted) {
      word_.wait(seen, order);
    } else {
      std::unique_lock lock(mutex_);
      while (word_.load(order) == seen) changed_.wait(lock);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Wakes the sleepers, if any: with none, no system call. The writer's
  // wake of the workers after every chunk, a futex call each whether or
  // not one slept, took 4 to 5 of its 7 ms on 200 MB with 8 threads.
  void notify_all() {
    if (sleepers_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    if constexpr (kAtomicWaitTrusted) {
      word_.notify_all();
    } else {
      // Taken and let go: a sleeper that saw the old value is inside its
      // wait by then, and so is woken.
      mutex_.lock();
      mutex_.unlock();
      changed_.notify_all();
    }
  }

  void notify_one() {
    if (sleepers_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    if constexpr (kAtomicWaitTrusted) {
      word_.notify_one();
    } else {
      notify_all();
    }
  }

 private:
  std::atomic<Word> word_;
  mutable std::atomic<unsigned> sleepers_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// One chunk's outcome, in a slot reused round-robin.
struct ChunkSlot {
  ChunkVerdicts verdicts;
  // Set by the worker that decided it, cleared by the writer; the writer
  // waits on it.
  WaitableWord<bool> done = false;
};

template <class Sys>
class ParallelRegion {
  // What the plan counts for each chunk in flight holds a worker's buffer.
  static_assert(ReadChunks<Sys>::kMostBufferBytes <= kReadBufferBytes);

 public:
  ParallelRegion(Sys& sys, int fd, const Implementation& implementation, FdWriter<Sys>& out,
                 const ParallelPlan& plan)
      : implementation_(implementation),
        out_(out),
        plan_(plan),
        chunks_(sys, fd, plan.chunkBytes) {}

  struct Outcome {
    off_t next;
    std::uint32_t remaining;
    // Threads are not worth trying again on this file: there was no memory
    // for them.
    bool giveUp = false;
  };

  // Decides the lines of [start, size), at most `remaining` of them.
  Outcome run(off_t start, off_t size, std::uint32_t remaining) {
    chunks_.open(start, size);
    start_ = start;
    chunkCount_ = chunks_.count();
    // Fewer workers on a small region (workersFor); the writer may then
    // have a CPU of its own.
    plan_.threads = workersFor(plan_, chunkCount_);
    // The slots' bits (and what each worker needs) are allocated here, in
    // one piece, before any worker runs: a worker's first allocation would
    // set up a heap arena of its own, and workers doing so at once
    // contended for the address space. Left uninitialized: only the words
    // a chunk's lines take are ever touched.
    try {
      slots_ = std::vector<ChunkSlot>(std::max(plan_.chunksInFlight, plan_.threads));
      const std::size_t words = verdictWords(chunks_.mostLines());
      bits_ = std::make_unique_for_overwrite<std::uint64_t[]>(slots_.size() * words);
      for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        slots_[slot].verdicts.useBits(bits_.get() + slot * words, chunks_.mostLines());
      }
      chunks_.prepare(plan_.threads);
    } catch (const std::bad_alloc&) {
      chunks_.close();
      return {start, remaining, true};
    }
    // As many workers as the system gives (a thread takes memory and a
    // system resource); none: the one thread goes on.
    std::vector<std::thread> workers;
    const auto startWorker = [&] {
      try {
        const auto worker = static_cast<unsigned>(workers.size());
        workers.emplace_back([this, worker] { work(worker); });
        return true;
      } catch (const std::system_error&) {
        return false;
      } catch (const std::bad_alloc&) {
        return false;
      }
    };
    while (workers.size() < plan_.threads && startWorker()) {
    }
    started_.store(true, std::memory_order_release);
    started_.notify_all();
    // Idle until the first chunk is decided, the writer faults in its
    // output buffer's pages now rather than between chunks: 1M lines (20
    // MB) on 15 CPUs took 0.78-0.80x of the time of `wc -l` where they took
    // 0.81-0.86x (31 interleaved rounds, three runs, load 4-5).
    out_.touchFreeSpace();
    const Outcome outcome =
        workers.empty() ? Outcome{start, remaining, true} : commitInOrder(remaining);
    stop_.store(true, std::memory_order_release);
    committed_.fetch_add(1, std::memory_order_release);  // wakes those waiting for a slot
    committed_.notify_all();
    for (auto& worker : workers) worker.join();
    chunks_.close();
    return outcome;
  }

 private:
  // Waits until ready() holds: spinning first, since a sleeping virtual CPU
  // was measured to take tens of microseconds to wake, more than a chunk's
  // commit; then sleeping on `word` until it changes from `seen`. The spin
  // is bounded in time, not in steps, whose hint takes 30 ns on Zen 5 and
  // about 1 ns on many ARM cores: 100 us is about what the 4000 pause steps
  // it replaces took on x86-64 (120 us on Zen 5). The writer spins only
  // where it has a CPU of its own, as the workers do: sharing one, its spin
  // took the CPU from the worker whose chunk it waited for. Pinned to 2
  // CPUs (2 workers), 200 MB uniform, 21 interleaved rounds: 1.18-1.19x of
  // the 2-thread pread pass where spinning took 1.55x; 4 CPUs 1.07-1.15x
  // (1.18-1.24x), 8 CPUs 1.19x (1.30x); load 2-3.
  template <class Ready, class Word, class Value>
  void waitFor(Ready ready, const WaitableWord<Word>& word, Value seen) const {
    if (plan_.writerHasCpu() && spinUntil(ready)) return;
    while (!ready()) word.wait(static_cast<Word>(seen), std::memory_order_acquire);
  }

  // Whether ready() came to hold within the spin.
  template <class Ready>
  static bool spinUntil(Ready ready) {
    constexpr auto kSpinTime = std::chrono::microseconds(100);
    constexpr unsigned kStepsPerClockRead = 64;  // a clock read costs about 30 ns
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned step = 1;; ++step) {
      if (ready()) return true;
      isa::spinHint();
      if (step % kStepsPerClockRead != 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if constexpr (!isa::kHasSpinHint) std::this_thread::yield();
    }
  }

  void work(unsigned worker) {
    // Asleep until every worker is started: each start maps a stack, and
    // while the first workers ran (faulting pages in), the rest took 1.6 to
    // 2.5 ms to start on 15 CPUs, 0.3 ms with the first asleep.
    while (!started_.load(std::memory_order_acquire)) {
      started_.wait(false, std::memory_order_acquire);
    }
    for (;;) {
      const std::size_t index = claimed_.fetch_add(1, std::memory_order_relaxed);
      if (index >= chunkCount_) return;
      // Its slot is free once the chunk a round earlier is written: spun
      // for first, as the writer spins for a chunk, so that the writer
      // seldom has a worker to wake; but not where the workers and the
      // writer are more than the CPUs, where a spin takes the CPU from the
      // thread it waits for (2 workers on 2 CPUs took 1.4x the time).
      if (plan_.writerHasCpu()) {
        spinUntil([&] {
          return index < committed_.load(std::memory_order_acquire) + slots_.size() ||
                 stop_.load(std::memory_order_acquire);
        });
      }
      for (std::size_t committed = committed_.load(std::memory_order_acquire);
           index >= committed + slots_.size() && !stop_.load(std::memory_order_acquire);
           committed = committed_.load(std::memory_order_acquire)) {
        committed_.wait(committed, std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_acquire)) return;
      ChunkSlot& slot = slots_[index % slots_.size()];
      chunks_.decide(index, implementation_, slot.verdicts, worker);
      slot.done.store(true, std::memory_order_release);
      slot.done.notify_one();
    }
  }

  // Writes the verdicts of the first `lines` lines of a decided chunk,
  // expanded from its bits into the output buffer, which stays in the
  // cache: flushed when it has no room for a piece, and where it is too
  // small for one (a test's), through a few lines at a time on the stack,
  // kept small since the writer is the main thread, whose frame holds this
  // (no frame of the program may exceed 1 KiB: small stacks).
  void put(const ChunkVerdicts& verdicts, std::uint32_t lines) {
    constexpr std::size_t kPieceLines = 4096;
    constexpr std::size_t kPieceRoom =
        kPieceLines * kMaxVerdictLength + ChunkVerdicts::kVerdictSlack;
    for (std::size_t line = 0; line < lines;) {
      const std::size_t count = std::min<std::size_t>(lines - line, kPieceLines);
      if (out_.space() < kPieceRoom) out_.flush();
      if (out_.space() >= kPieceRoom) {
        char* const at = out_.cursor();
        out_.advance(static_cast<std::size_t>(verdicts.putText(at, line, count) - at));
      } else {
        constexpr std::size_t kFewLines = 16;
        char piece[kFewLines * kMaxVerdictLength + ChunkVerdicts::kVerdictSlack];
        const std::size_t few = std::min(count, kFewLines);
        out_.putText(piece, static_cast<std::size_t>(verdicts.putText(piece, line, few) - piece));
        line += few;
        continue;
      }
      line += count;
    }
  }

  Outcome commitInOrder(std::uint32_t remaining) {
    Outcome outcome{start_, remaining};
    for (std::size_t index = 0; index < chunkCount_ && outcome.remaining != 0; ++index) {
      ChunkSlot& slot = slots_[index % slots_.size()];
      waitFor([&] { return slot.done.load(std::memory_order_acquire); }, slot.done, false);
      const ChunkVerdicts& result = slot.verdicts;
      if (result.lines != 0) {
        const std::uint32_t lines = std::min(result.lines, outcome.remaining);
        off_t end = result.decidedEnd;
        off_t used = result.readEnd;
        // When the count ends inside this chunk, its first lines only: where
        // they end is found before the chunk is confirmed, so that a cut in
        // between is seen by the confirmation.
        if (lines < result.lines) {
          if (!chunks_.endOfLines(result, lines, end)) break;
          used = end;
        }
        if (!chunks_.confirmed(used)) break;
        put(result, lines);
        outcome.remaining -= lines;
        outcome.next = end;
        if (out_.failure()) break;
      }
      if (!result.complete) break;
      slot.done.store(false, std::memory_order_relaxed);
      committed_.store(index + 1, std::memory_order_release);
      committed_.notify_all();
    }
    return outcome;
  }

  const Implementation& implementation_;
  FdWriter<Sys>& out_;
  ParallelPlan plan_;
  ReadChunks<Sys> chunks_;
  off_t start_ = 0;
  std::size_t chunkCount_ = 0;
  std::vector<ChunkSlot> slots_;
  std::unique_ptr<std::uint64_t[]> bits_;    // the slots' verdict bits
  std::atomic<std::size_t> claimed_ = 0;     // chunks handed to workers
  WaitableWord<std::size_t> committed_ = 0;  // chunks written: their slots are free again
  std::atomic<bool> stop_ = false;
  WaitableWord<bool> started_ = false;  // every worker that could be is started
};

}  // namespace cardcheck::detail
