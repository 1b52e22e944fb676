# Sanitizer builds (make test-asan, make test-tsan): TALVINE_SANITIZE=address,undefined or thread puts
# the flags on every target we compile, the SQLCipher amalgamation included, so TSan sees its locks
# and the store's memory as our own code does.
set(TALVINE_SANITIZE "" CACHE STRING "sanitizers to build with: address,undefined or thread; empty for none")
set_property(CACHE TALVINE_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

# GCC 12's own headers warn under sanitizers; those warnings alone stay non-fatal, each only in the
# build whose sanitizer raises it.
set(TALVINE_SANITIZER_WARNINGS "")
if(TALVINE_SANITIZE STREQUAL "address,undefined")
  # Any finding ends the program, so a test cannot pass over one.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # <regex> under ASan: maybe-uninitialized inside std::__detail's matcher. free-nonheap-object in
  # new_allocator.h for the string of an error held by a std::expected that TRY has moved from.
  set(TALVINE_SANITIZER_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=free-nonheap-object)
elseif(TALVINE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # "atomic_thread_fence is not supported with -fsanitize=thread", raised in <atomic> for the fences
  # of Boost.Asio; maybe-uninitialized inside shared_ptr_base.h for a std::optional holding one.
  set(TALVINE_SANITIZER_WARNINGS -Wno-error=tsan -Wno-error=maybe-uninitialized)
elseif(NOT TALVINE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TALVINE_SANITIZE is address,undefined or thread, not ${TALVINE_SANITIZE}")
endif()
# A suite's test may take this long. Instrumented programs run several times slower: a sweep over
# every truncation of a model takes minutes under ASan.
set(TALVINE_TEST_TIMEOUT 300)
if(TALVINE_SANITIZE)
  set(TALVINE_TEST_TIMEOUT 1200)
  # Instrumented at -O2 with full debug information a file takes about two and a half times as long
  # to compile; -O1 with line tables still names every frame of a report, in well under twice.
  add_compile_options(-O1 -g1)
  # Debian's GCC drops its default --as-needed under sanitizers. Without it a program loads every
  # library on its link line, SoundTouch among them, whose loading flushes denormals to zero for
  # the whole process.
  add_link_options(-Wl,--as-needed)
endif()
