// Card lines of a regular file decided by several threads at once: the rest
// of the file is cut into chunks, mapped in one piece where files are mapped
// (parallel/chunks.hpp) and read at offsets into each worker's buffer
// elsewhere (parallel/chunk_reads.hpp); workers decide chunks into slots;
// the calling thread confirms each chunk against the file and writes the
// chunks in order, so the output is byte for byte the single thread's. It
// stops at the count, at a failed write, or at the first chunk whose bytes
// are no longer all in the file, and hands back the file offset just past
// the last line it wrote. The only file with atomics. Uses parallel/chunks.hpp
// or parallel/chunk_reads.hpp, parallel/plan.hpp and io/; called by the
// driver.
//
// A region's chunks (Chunks below) give: open(start, size), false when the
// region cannot be had; prepare(workers), what each worker needs of its own
// (may throw std::bad_alloc); count() and initialText(); decide(index,
// implementation, verdicts, worker), from any worker; confirmed(until) and
// endOfLines(verdicts, lines, end), from the writer; written(chunks), once
// the first `chunks` are written; close(), once the workers are joined.
//
// Invariants:
// - Chunk i is decided into slot i % slots, and only once chunk
//   i - slots has been written (committed_ > i - slots): a worker waits for
//   that before touching the slot, and the writer never reads a slot before
//   its `done` (release by the worker, acquire by the writer).
// - The writer alone writes output and clears `done`; it takes chunks
//   strictly in order, so what it writes is a prefix of the one thread's.
// - Nothing is written from a chunk before its bytes are confirmed: mapped,
//   no fault recorded at or before what it used, and the file still that
//   long; read at offsets, every byte it used came back from a read and
//   the file, asked after the chunk's reads, still that long.
// - Workers are joined before the region's bytes go (the mapping unmapped,
//   the readers closed): after stop_, no worker claims a chunk, and a
//   waiting worker is woken by the last committed_ change.
// - A page of a slot's text that went to the output pipe by reference is
//   never written again: the pipe, or whoever it hands the page on to, may
//   read it long after. The writer puts fresh pages in its place before it
//   frees the slot (committed_), so the worker that decides into the slot
//   next writes those; a text whose pages could not be replaced is never
//   freed, and its slot gets new memory. What the pipe holds of ours is at
//   most its size (1 MiB, io/posix_sys.hpp), as it holds of its own pages
//   when written to.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "io/platform.hpp"
#include "io/spliced.hpp"
#include "io/writer.hpp"
#include "kernels/scan.hpp"
#include "kernels/target.hpp"
#include "parallel/chunk_reads.hpp"
#include "parallel/chunk_verdicts.hpp"
#include "parallel/plan.hpp"

#if CARDCHECK_MAPS_FILES
#include "parallel/chunks.hpp"
#endif

namespace cardcheck::detail {

// How a region's bytes reach the threads unless the caller says: mapped
// where files are mapped, otherwise read at offsets (the driver chooses as
// the plan says, io/platform.hpp).
#if CARDCHECK_MAPS_FILES
template <class Sys>
using RegionChunks = MappedChunks<Sys>;
#else
template <class Sys>
using RegionChunks = ReadChunks<Sys>;
#endif

// The threads from which the verdicts go to a pipe by reference
// (FdWriter::putTextGivingPages). With many workers the writer's copy into
// the pipe is what the run waits for, and handing the pages over takes it
// away; with few, the workers are, and the fresh pages each text then
// needs (a fault and a zeroed page per 4 KiB, and a TLB flush on every
// CPU when the old ones are replaced) slow them more than the copy saves.
// Measured on 15 CPUs with `cardcheck < f | cat` (10 million lines, both
// pinned to the same CPUs), against the copy: 27% slower on 2 CPUs, 19% on
// 4, 16% faster on 6 and 15% on 8. Eight, the most a plan has, keeps well
// clear of where it stops paying, whatever the machine.
inline constexpr unsigned kMinThreadsGivingPages = 8;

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
// asleep. Those who sleep take the mutex, and whoever changes the word only
// when someone sleeps. Each side says so with a read-modify-write of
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
    if constexpr (kAtomicWaitTrusted) {
      word_.wait(seen, order);
    } else {
      sleepers_.fetch_add(1, std::memory_order_acq_rel);
      {
        std::unique_lock lock(mutex_);
        while (word_.load(order) == seen) changed_.wait(lock);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void notify_all() {
    if constexpr (kAtomicWaitTrusted) {
      word_.notify_all();
    } else {
      if (sleepers_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
      // Taken and let go: a sleeper that saw the old value is inside its
      // wait by then, and so is woken.
      mutex_.lock();
      mutex_.unlock();
      changed_.notify_all();
    }
  }

  void notify_one() {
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

template <class Sys, class Chunks = RegionChunks<Sys>>
class ParallelRegion {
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
    // for them, or its lines are too short for the slots.
    bool giveUp = false;
    // The region could be had (mapped, where it is mapped): false leaves
    // everything as it was, for another source of chunks to try.
    bool opened = true;
  };

  // Decides the lines of [start, size), at most `remaining` of them.
  Outcome run(off_t start, off_t size, std::uint32_t remaining) {
    if (!chunks_.open(start, size)) return {start, remaining, false, false};
    start_ = start;
    chunkCount_ = chunks_.count();
    // The slots' text (and what each worker needs) is allocated here,
    // before any worker runs: a worker's first allocation would set up a
    // heap arena of its own, and workers doing so at once contended for the
    // address space.
    try {
      slots_ = std::vector<ChunkSlot>(std::max(plan_.chunksInFlight, plan_.threads));
      for (auto& slot : slots_) slot.verdicts.grow(chunks_.initialText());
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
  // it replaces took on x86-64 (120 us on Zen 5).
  template <class Ready, class Word, class Value>
  static void waitFor(Ready ready, const WaitableWord<Word>& word, Value seen) {
    constexpr auto kSpinTime = std::chrono::microseconds(100);
    constexpr unsigned kStepsPerClockRead = 64;  // a clock read costs about 30 ns
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned step = 1;; ++step) {
      if (ready()) return;
      isa::spinHint();
      if (step % kStepsPerClockRead != 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) break;
      if constexpr (!isa::kHasSpinHint) std::this_thread::yield();
    }
    while (!ready()) word.wait(static_cast<Word>(seen), std::memory_order_acquire);
  }

  void work(unsigned worker) {
    for (;;) {
      const std::size_t index = claimed_.fetch_add(1, std::memory_order_relaxed);
      if (index >= chunkCount_) return;
      // Its slot is free once the chunk a round earlier is written.
      for (std::size_t committed = committed_.load(std::memory_order_acquire);
           index >= committed + slots_.size() && !stop_.load(std::memory_order_acquire);
           committed = committed_.load(std::memory_order_acquire)) {
        committed_.wait(committed, std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_acquire)) return;
      ChunkSlot& slot = slots_[index % slots_.size()];
      try {
        slot.verdicts.failed = false;
        chunks_.decide(index, implementation_, slot.verdicts, worker);
      } catch (const std::bad_alloc&) {
        slot.verdicts.failed = true;  // the one thread takes it from here
      }
      slot.done.store(true, std::memory_order_release);
      slot.done.notify_one();
    }
  }

  // Where the first `lines` lines of a decided chunk end, in its text and in
  // the file; false when the file is found cut meanwhile.
  bool firstLines(const ChunkVerdicts& result, std::uint32_t lines, std::size_t& bytes,
                  off_t& end) const {
    bytes = 0;
    for (std::uint32_t line = 0; line < lines; ++line) {
      // The text holds one LF per line decided.
      bytes = static_cast<std::size_t>(static_cast<const char*>(std::memchr(
                                           result.text.get() + bytes, '\n', result.used - bytes)) -
                                       result.text.get() + 1);
    }
    return chunks_.endOfLines(result, lines, end);
  }

  // Writes the first `bytes` of a slot's text. False when the slot is left
  // without memory for its next chunk: its pages went to the pipe and
  // could not be replaced, and there was no memory for new ones.
  bool put(ChunkSlot& slot, std::size_t bytes) {
    ChunkVerdicts& verdicts = slot.verdicts;
    if (plan_.threads < kMinThreadsGivingPages) {
      out_.putText(verdicts.text.get(), bytes);
      return true;
    }
    if (out_.putTextGivingPages(verdicts.text.get(), bytes)) return true;
    keepForever(std::move(verdicts.text));
    verdicts.capacity = 0;
    verdicts.used = 0;
    try {
      verdicts.grow(chunks_.initialText());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  Outcome commitInOrder(std::uint32_t remaining) {
    Outcome outcome{start_, remaining};
    for (std::size_t index = 0; index < chunkCount_ && outcome.remaining != 0; ++index) {
      ChunkSlot& slot = slots_[index % slots_.size()];
      waitFor([&] { return slot.done.load(std::memory_order_acquire); }, slot.done, false);
      const ChunkVerdicts& result = slot.verdicts;
      if (result.failed) {
        outcome.giveUp = true;
        break;
      }
      if (result.lines != 0) {
        std::size_t bytes = result.used;
        off_t end = result.decidedEnd;
        off_t used = result.readEnd;
        // When the count ends inside this chunk, its first lines only: they
        // are found before the chunk is confirmed, so that a cut in between
        // is seen by the confirmation.
        if (result.lines > outcome.remaining) {
          if (!firstLines(result, outcome.remaining, bytes, end)) break;
          used = end;
        }
        if (!chunks_.confirmed(used)) break;
        const bool kept = put(slot, bytes);
        outcome.remaining -= std::min(result.lines, outcome.remaining);
        outcome.next = end;
        if (out_.failure()) break;
        if (!kept) {
          outcome.giveUp = true;
          break;
        }
      }
      if (!result.complete) {
        outcome.giveUp = result.textFull;
        break;
      }
      slot.done.store(false, std::memory_order_relaxed);
      chunks_.written(index + 1);
      committed_.store(index + 1, std::memory_order_release);
      committed_.notify_all();
    }
    return outcome;
  }

  const Implementation& implementation_;
  FdWriter<Sys>& out_;
  ParallelPlan plan_;
  Chunks chunks_;
  off_t start_ = 0;
  std::size_t chunkCount_ = 0;
  std::vector<ChunkSlot> slots_;
  std::atomic<std::size_t> claimed_ = 0;     // chunks handed to workers
  WaitableWord<std::size_t> committed_ = 0;  // chunks written: their slots are free again
  std::atomic<bool> stop_ = false;
};

}  // namespace cardcheck::detail
