# cardcheck_implementations(<var>): the names of the implementations the
# program lists for this build's target (kImplementations in src/kernels/scan.hpp),
# in its order.
#
# Which implementations a target gets is decided by the preprocessor
# (src/kernels/target.hpp), so it is asked of this build's own compiler rather
# than kept a second time here by processor name: a source that spells the
# list out as a string at compile time is compiled, never run (a cross build
# could not run it), and the string is read back from the library built, as
# CMake itself finds out about a compiler. A new implementation in the list
# needs nothing here.
function(cardcheck_implementations out_var)
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src)
  # The list and its gates; a change to either configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${src}/kernels/scan.hpp ${src}/kernels/target.hpp)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(library ${CMAKE_CURRENT_BINARY_DIR}/implementations${CMAKE_STATIC_LIBRARY_SUFFIX})
  try_compile(compiled
    SOURCE_FROM_CONTENT implementations.cpp [=[
#include <cstddef>
#include <string_view>

#include "kernels/scan.hpp"

// Named, not anonymous: a variable whose type has internal linkage has it
// too, and clang drops it as unused.
namespace implementation_list {

constexpr std::string_view kPrefix = "CARDCHECK_IMPLEMENTATIONS=";

constexpr std::size_t listLength() {
  std::size_t length = kPrefix.size() + 1;
  for (const auto& implementation : cardcheck::kImplementations) {
    length += std::string_view(implementation.name).size() + 1;
  }
  return length;
}

struct List {
  char text[listLength()];
};

constexpr List list() {
  List out{};
  std::size_t at = 0;
  for (const char c : kPrefix) out.text[at++] = c;
  for (const auto& implementation : cardcheck::kImplementations) {
    if (at != kPrefix.size()) out.text[at++] = ',';
    for (const char c : std::string_view(implementation.name)) out.text[at++] = c;
  }
  return out;
}

// External, so that it stays in the library whatever the optimiser does.
extern const List kAll;
const List kAll = list();

}  // namespace implementation_list
]=]
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${src}"
    # Machine code in the library, whose data can be read: an object built
    # with -flto holds only the compiler's intermediate form.
    COMPILE_DEFINITIONS -fno-lto
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    NO_CACHE
    OUTPUT_VARIABLE output
    COPY_FILE ${library})
  if(NOT compiled)
    message(FATAL_ERROR "Could not compile the list of implementations of src/kernels/scan.hpp:\n${output}")
  endif()
  file(STRINGS ${library} found REGEX "^CARDCHECK_IMPLEMENTATIONS=.+")
  file(REMOVE ${library})
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "No single list of implementations in ${library}: \"${found}\"")
  endif()
  string(REPLACE "CARDCHECK_IMPLEMENTATIONS=" "" names "${found}")
  string(REPLACE "," ";" names "${names}")
  foreach(name IN LISTS names)
    # Each name also names a target and a test binary.
    if(NOT name MATCHES "^[a-z0-9_]+$")
      message(FATAL_ERROR "Implementation name \"${name}\" is not a lowercase identifier")
    endif()
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
