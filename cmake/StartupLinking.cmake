# Linking for a short start-up. Bind-now (above) makes the dynamic linker resolve every
# symbol of every object before main(); its work is the largest part of starting any of the
# programs, and these options cut what it has to do without giving up the hardening.

# tolvan_runtime_libraries_first(target...): the programs list the C++ and C runtimes first
# among the libraries they need. The dynamic linker looks every symbol up in the program and
# then in the libraries in that order; nearly all of those a C++ program binds at start lie
# in the runtimes (the runtimes' own lookups included), so with the SDK stand-in and expat
# linked ahead of them each such lookup would first pass those. The same objects are loaded
# either way, and a plug-in the program loads still shares the program's libraries. Only for
# programs whose other libraries are few: with large ones after them (a TLS library), their
# own lookups would pass the runtimes first instead.
function(tolvan_runtime_libraries_first)
  # The sanitizers' and the fuzzer's runtimes must come first themselves.
  if(SANITIZE OR TOLVAN_FUZZ)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_link_options(${target} PRIVATE
      "SHELL:-Wl,--push-state,--no-as-needed -lstdc++ -l:libm.so.6 -lgcc_s -l:libc.so.6 -Wl,--pop-state")
  endforeach()
endfunction()

# Relative relocations (the pointers inside each object) packed as DT_RELR: a few hundred
# bytes instead of 24 per pointer to read and apply. The linker marks the objects as needing
# a C library that knows the format, so an older one refuses them instead of misloading.
if(NOT CMAKE_VERSION VERSION_LESS 3.18)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" TOLVAN_LINKER_PACKS_RELATIVE)
  if(TOLVAN_LINKER_PACKS_RELATIVE)
    add_link_options(LINKER:-z,pack-relative-relocs)
  endif()
endif()

# Functions and data nobody calls or reads are left out: less code to map, fewer
# relocations, and the code that runs lies closer together (fewer pages to fault in). Not
# under the sanitizers and the fuzzer, whose instrumentation must keep what it adds.
if(NOT SANITIZE AND NOT TOLVAN_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
endif()
