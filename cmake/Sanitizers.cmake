# Sanitizer and fuzzing builds. Each goes into a build folder of its own (scripts/test --sanitize,
# scripts/test --tsan, scripts/fuzz), so the ordinary build stays as it is.
if(DEPOT_TSAN AND (DEPOT_SANITIZE OR DEPOT_FUZZ))
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
endif()
if(DEPOT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DEPOT_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  set(DEPOT_SANITIZE ON)
endif()

set(DEPOT_SANITIZER_SOURCES "")
if(DEPOT_SANITIZE OR DEPOT_TSAN)
  if(DEPOT_SANITIZE)
    set(DEPOT_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
    # The sanitizer must see every coroutine stack switch, which only Boost.Context's ucontext
    # switch reports; the fcontext assembly switch leaves it confused about which stack is live.
    set(DEPOT_SANITIZER_DEFINITIONS BOOST_USE_ASAN BOOST_USE_UCONTEXT)
  else()
    set(DEPOT_SANITIZER_FLAGS -fsanitize=thread)
    set(DEPOT_SANITIZER_DEFINITIONS BOOST_USE_TSAN BOOST_USE_UCONTEXT)
  endif()
  add_compile_options(${DEPOT_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${DEPOT_SANITIZER_FLAGS})
  add_compile_definitions(${DEPOT_SANITIZER_DEFINITIONS})
  # Debian builds libboost_context with the fcontext switch only; the ucontext switch needs the
  # per-thread record it keeps in the library.
  set(DEPOT_SANITIZER_SOURCES ${CMAKE_SOURCE_DIR}/cmake/boost_context_ucontext.cpp)
endif()
if(DEPOT_FUZZ)
  # Coverage feedback for libFuzzer everywhere; the fuzzer's main is linked into the targets only.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# libbacktrace's header ships inside gcc's own include folder, which clang does not search and
# must not search wholesale; give clang that one header.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  file(GLOB DEPOT_GCC_BACKTRACE_HEADERS /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/*/include/backtrace.h)
  if(DEPOT_GCC_BACKTRACE_HEADERS)
    list(GET DEPOT_GCC_BACKTRACE_HEADERS -1 DEPOT_GCC_BACKTRACE_HEADER)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/gcc-backtrace)
    file(CREATE_LINK ${DEPOT_GCC_BACKTRACE_HEADER} ${CMAKE_BINARY_DIR}/gcc-backtrace/backtrace.h SYMBOLIC)
    include_directories(SYSTEM ${CMAKE_BINARY_DIR}/gcc-backtrace)
  endif()
endif()
