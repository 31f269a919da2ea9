// Win32 handles for the Windows suites: an anonymous pipe and a temporary
// file, each closed with its object.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace testing_support {

// An anonymous pipe; either end may be closed early.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // A buffer of `size` bytes, or the system's own size for 0.
  explicit Pipe(DWORD size = 0) { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, size)); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read != nullptr) CloseHandle(read);
    read = nullptr;
  }
  void closeWrite() {
    if (write != nullptr) CloseHandle(write);
    write = nullptr;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A file of the test's own, deleted once its last handle closes.
struct TemporaryFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit TemporaryFile(const std::string& content) {
    char directory[MAX_PATH];
    char path[MAX_PATH];
    EXPECT_NE(GetTempPathA(MAX_PATH, directory), 0U);
    EXPECT_NE(GetTempFileNameA(directory, "cc", 0, path), 0U);
    handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    for (std::size_t at = 0; at < content.size();) {
      DWORD put = 0;
      const auto size = static_cast<DWORD>(std::min<std::size_t>(content.size() - at, 1 << 20));
      EXPECT_TRUE(WriteFile(handle, content.data() + at, size, &put, nullptr));
      at += put;
    }
    seek(0);
  }
  ~TemporaryFile() { CloseHandle(handle); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void seek(LONGLONG to) const {
    LARGE_INTEGER distance{};
    distance.QuadPart = to;
    SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN);
  }
  LONGLONG offset() const {
    LARGE_INTEGER zero{};
    LARGE_INTEGER now{};
    SetFilePointerEx(handle, zero, &now, FILE_CURRENT);
    return now.QuadPart;
  }
};

}  // namespace testing_support
