# Compiler cache, linker and sanitizer set-up.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # CCACHE_BASEDIR makes paths relative, so a clone in another folder still hits the cache.
  # The sloppiness lets it cache the test programs' compiles, which use a precompiled header
  # (those hit in the same folder only: the header's path is part of what it hashes).
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Line tables are enough for backtraces, gdb's stepping and sanitizer reports; full debug
# information makes the Boost-heavy units a third slower to build.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_compile_options(-g1)
endif()
if(HOVAR_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Boost 1.81's ssl_stream declares async_teardown twice with a constraint clang reads as two
  # templates, which makes Beast's WebSocket teardown over TLS ambiguous; unconstrained they agree.
  add_compile_definitions(BOOST_BEAST_ASYNC_TPARAM1=typename)
endif()

if(HOVAR_SANITIZE STREQUAL "address")
  # Unoptimised, with line tables only: the optimiser's inlining is what the checks multiply, so
  # this build compiles in about a sixth less CPU than at -O1, and its suite takes no more (its
  # CPU is the simulated chip's encoder and the peers', which are not instrumented).
  # The alignment and null checks are left out: they triple the compile time of
  # template-heavy files, ASan already reports a null dereference, and x86 and
  # the board's ARM core both load unaligned words.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null
                      -fno-omit-frame-pointer -O0 -g1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=alignment,null)
  # GCC and clang do not agree on a macro that tells the code it runs sanitized.
  add_compile_definitions(HOVAR_SANITIZE_ADDRESS=1)
  # The sanitizers' checks make GCC see uninitialised reads where there are
  # none (in std::regex and std::function, for one); the plain build keeps it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # Linked into every target made after this line, executables included; the
  # copies that land in static libraries are never pulled in again.
  add_library(hovar_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  link_libraries(hovar_sanitizer_defaults)
elseif(HOVAR_SANITIZE STREQUAL "thread")
  # -O1 as in the AddressSanitizer build: a quarter less to compile than -O2, and still the
  # optimiser's reorderings that races hide behind.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(HOVAR_SANITIZE_THREAD=1)
  # Boost.Asio's atomics use std::atomic_thread_fence, which GCC warns ThreadSanitizer cannot see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_library(hovar_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  link_libraries(hovar_sanitizer_defaults)
elseif(NOT HOVAR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HOVAR_SANITIZE must be address, thread or empty")
endif()

if(HOVAR_PLATFORM STREQUAL "host")
  add_compile_definitions(HOVAR_PLATFORM_HOST=1)
elseif(HOVAR_PLATFORM STREQUAL "board")
  add_compile_definitions(HOVAR_PLATFORM_BOARD=1)
else()
  message(FATAL_ERROR "HOVAR_PLATFORM must be host or board")
endif()
