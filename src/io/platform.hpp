// The one gate for the operating system, as kernels/target.hpp is for the CPU:
// which I/O backend the program is built with and what that backend does.
// Everything that depends on the system asks here.
//
// - Linux: read(2), write(2) and poll; large files decided by threads
//   (parallel/), as many as the affinity mask and the cgroups allow,
//   reading at offsets; pipes enlarged with F_SETPIPE_SZ.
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
// No backend maps files. On one thread read(2) into a warm buffer was
// faster than mapped windows on every batch shape (src/a.cpp), and the
// threads' positional reads, a piece at a time into warm buffers, faster
// than one mapping of the file at every CPU count and region size measured
// (docs/internals.md, Threads reading at offsets). They need no signal
// handler for a file cut under them (a short read is the file's end) and
// no pages given back: memory is the buffers in flight.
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
