// The one gate for the operating system, as kernels/target.hpp is for the CPU:
// which I/O backend the program is built with and what that backend does.
// Everything that depends on the system asks here.
//
// - Linux: read(2), write(2) and poll; large files decided by threads
//   (parallel/), as many as the affinity mask and the cgroups allow,
//   reading at offsets; regular files may be mapped, with the SIGBUS
//   handler of io/mapped.hpp, for a plan with more threads than
//   kMostThreadsReadingAtOffsets (none has now); pipes enlarged with
//   F_SETPIPE_SZ.
// - Generic POSIX (macOS, the BSDs; Linux built with
//   CARDCHECK_FORCE_POSIX_BACKEND, so that its tests run here): read(2),
//   write(2) and poll, no call that only Linux has; large files decided by
//   threads that read their chunks with pread(2). Its thread plan counts
//   the CPUs online and, where there is one, the affinity mask.
// - Windows: the standard handles through ReadFile and WriteFile; large
//   files decided by threads that read their chunks with ReadFile at an
//   offset. Its thread plan counts the processors of every group, the
//   process affinity and the job object's limits.
//
// Why only Linux maps files: on one thread a mapped window costs what
// read(2)'s copy costs (README, Figures), so the mapping pays only under
// the threads. Their flat memory rests on MADV_DONTNEED dropping a private
// file mapping's pages at once, which Linux does and Darwin and the BSDs
// take as a hint only; and a file cut under them is survived by replacing
// pages from inside the SIGBUS handler, which POSIX does not promise (mmap
// is not async-signal-safe). Positional reads need neither: each worker
// reads its chunk into a buffer of its own, a short read is the file's
// end, and memory is the buffers in flight. Since the threads read in
// pieces into warm buffers they measure faster than the mapping at every
// count (parallel/plan.hpp, kMostThreadsReadingAtOffsets; docs/internals.md,
// Threads reading at offsets), and Linux reads too.
#pragma once

#if defined(_WIN32)
#define CARDCHECK_BACKEND_WINDOWS 1
#define CARDCHECK_BACKEND_POSIX 0
#define CARDCHECK_BACKEND_LINUX 0
#elif defined(__linux__) && !defined(CARDCHECK_FORCE_POSIX_BACKEND)
#define CARDCHECK_BACKEND_WINDOWS 0
#define CARDCHECK_BACKEND_POSIX 0
#define CARDCHECK_BACKEND_LINUX 1
#else
#define CARDCHECK_BACKEND_WINDOWS 0
#define CARDCHECK_BACKEND_POSIX 1
#define CARDCHECK_BACKEND_LINUX 0
#endif

// Regular files mapped (io/mapped.hpp); without it io/unmapped.hpp stands
// in and every file is read.
#define CARDCHECK_MAPS_FILES CARDCHECK_BACKEND_LINUX

// How the threads of parallel/pipeline.hpp read a large regular file: with
// positional reads into buffers of their own (parallel/chunk_reads.hpp),
// or, where files are mapped and the plan has many threads
// (parallelPlan's threadsMap), over one mapping (parallel/chunks.hpp).
// Every backend shares such a file out among threads.

// sched_getaffinity(2) with the CPU_ALLOC family of <sched.h>: on Linux,
// and wherever else the build found it (CMakeLists.txt tries it; FreeBSD
// is said to have it from 13.1 on, macOS has none, and the macOS build
// finds none). The build asks the system's headers rather than trust a
// version number that no test here runs on.
#if !CARDCHECK_BACKEND_WINDOWS && (defined(__linux__) || defined(CARDCHECK_HAVE_SCHED_GETAFFINITY))
#define CARDCHECK_HAS_AFFINITY_MASK 1
#else
#define CARDCHECK_HAS_AFFINITY_MASK 0
#endif
