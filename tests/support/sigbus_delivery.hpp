// Whether this system delivers the SIGBUS of a file mapping past the file's
// end the way Linux does, as the program's handler (src/io/mapped.hpp)
// needs it: to the handler, whatever instruction touched the page, marked as
// raised by the kernel (si_code > 0) and with an address in the page that
// faulted. Linux does all of it; qemu-user falls short on some targets, and
// the tests whose pages fault skip there, with the reason, rather than die
// or spin:
// - qemu 10 on s390x ends the process ("QEMU internal SIGBUS") when the
//   fault is raised inside memcpy (MVC, which qemu runs in a helper);
// - qemu 7 and 10 on s390x report every fault with the two 32-bit halves
//   of si_addr exchanged, an address outside the mapping, which the handler
//   takes for a SIGBUS that is not its own;
// - qemu 7 on armhf reports the page after the one that faulted, inside
//   the mapping, so the handler puts zeros in the wrong place and the fault
//   comes back for ever.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace testing_support {

namespace sigbus_probe {

inline constexpr int kMappedPages = 4;
inline char* volatile mapping = nullptr;
inline volatile std::uintptr_t reported = 0;
inline volatile int reportedCode = 0;
inline volatile int faults = 0;
inline std::size_t page = 4096;

// The child's findings, in its exit status.
enum Finding : std::uint8_t {
  kWrongPageInside = 1,   // si_addr in the mapping, not in the page that faulted
  kWrongPageOutside = 2,  // si_addr outside the mapping
  kNoFault = 8,           // nothing faulted: the probe proves nothing
  kNotFromKernel = 16,    // si_code says a process sent it
};
// Exit statuses past the findings: the probe could not tell.
inline constexpr int kSetupFailed = 64;
inline constexpr int kGaveUp = 65;

inline void onSigbus(int, siginfo_t* info, void*) {
  reported = reinterpret_cast<std::uintptr_t>(info->si_addr);
  reportedCode = info->si_code;
  faults = faults + 1;
  if (faults > 8) _exit(kGaveUp);  // zero pages did not help: never spin
  // Zero pages over the whole mapping, wherever the fault is said to be.
  if (::mmap(mapping, kMappedPages * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) == MAP_FAILED) {
    _exit(kGaveUp);
  }
}

// In a child of its own: a fault inside memcpy may kill it.
[[noreturn]] inline void probe() {
  // An emulator that gives up says so on standard error: not in the log.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char path[] = "/tmp/cardcheck-sigbus-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) _exit(kSetupFailed);
  ::unlink(path);
  std::string bytes(page, 'x');  // one page of file under four of mapping
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    _exit(kSetupFailed);
  }
  struct sigaction action = {};
  action.sa_sigaction = onSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, nullptr) != 0) _exit(kSetupFailed);
  const auto map = [&] {
    void* mapped = ::mmap(nullptr, kMappedPages * page, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) _exit(kSetupFailed);
    return static_cast<char*>(mapped);
  };
  // Copied across the file's end, as the program copies the first characters
  // of a line.
  mapping = map();
  char copy[64];
  volatile std::size_t length = sizeof copy;
  std::memcpy(copy, mapping + page - 16, length);
  // Read back, so that the compiler keeps the copy.
  const char copied = *static_cast<volatile char*>(copy + sizeof copy - 1);
  static_cast<void>(copied);
  ::munmap(mapping, kMappedPages * page);
  // One byte read, two pages past the end, in a new mapping.
  faults = 0;
  mapping = map();
  int findings = 0;
  char* const touched = mapping + 2 * page + 123;
  const char seen = *static_cast<volatile char*>(touched);
  static_cast<void>(seen);
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t faulted = reinterpret_cast<std::uintptr_t>(touched) / page * page;
  if (faults == 0) {
    findings |= kNoFault;
  } else if (reportedCode <= 0) {
    findings |= kNotFromKernel;
  } else if (reported < begin || reported >= begin + kMappedPages * page) {
    findings |= kWrongPageOutside;
  } else if (reported / page * page != faulted) {
    findings |= kWrongPageInside;
  }
  _exit(findings);
}

}  // namespace sigbus_probe

// Why the SIGBUS of a mapping past a file's end does not reach the
// program's handler as it needs, or "" when it does. Probed once per
// process.
inline const std::string& sigbusShortfall() {
  static const std::string shortfall = [] {
    const pid_t child = ::fork();
    if (child == 0) sigbus_probe::probe();
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return std::string();
    std::ostringstream reason;
    reason << "this system does not deliver SIGBUS as Linux does (qemu-user on some targets): ";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) {
      reason << "a fault raised inside memcpy ends the process before any handler runs";
      return reason.str();
    }
    if (!WIFEXITED(status)) return std::string();
    const int findings = WEXITSTATUS(status);
    if (findings >= sigbus_probe::kSetupFailed) return std::string();
    if ((findings & sigbus_probe::kWrongPageInside) != 0) {
      reason << "the handler is told another page of the mapping than the one that faulted";
      return reason.str();
    }
    if ((findings & sigbus_probe::kWrongPageOutside) != 0) {
      reason << "the handler is told an address outside the mapping";
      return reason.str();
    }
    if ((findings & sigbus_probe::kNotFromKernel) != 0) {
      reason << "the fault reaches the handler as a signal sent by a process";
      return reason.str();
    }
    return std::string();
  }();
  return shortfall;
}

}  // namespace testing_support

// At the start of a test whose mapped pages fault.
#define CARDCHECK_SKIP_UNLESS_SIGBUS_DELIVERED()                                               \
  if (const std::string& shortfall = testing_support::sigbusShortfall(); !shortfall.empty()) { \
    GTEST_SKIP() << shortfall;                                                                 \
  }
