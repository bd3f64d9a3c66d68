# Unity builds of the modules: each module's sources compiled as one translation unit.
#
# Most of the program's sources include Boost.Asio or Beast, and each of them parses those
# headers again and compiles again, at full optimisation, the same inline functions of
# Asio's scheduler and reactor. Compiled together, a module does that work once: a clean
# build of the program takes well under half the processor time it took file by file.
# The compiler, the flags and the definitions are the same; what changes is only which
# sources are compiled together, and with it what the compiler inlines across files: the
# connection loop measured about 250 more instructions per request (bench/instructions)
# than built file by file. So it is off by default, and scripts/run-local, where the
# first answer matters more, turns it on for its own build folder.
#
# What it asks of the sources: names at file scope (anonymous namespaces, static
# functions and constants) are unique within their module, and every source includes
# what it uses itself rather than living on what an earlier source of the module
# included. -DLIFTPASS_UNITY=OFF (the default) compiles file by file, which
# shows a missing include.

option(LIFTPASS_UNITY "Compile each module of the program as one translation unit" OFF)

function(liftpass_unity target)
  if(NOT LIFTPASS_UNITY)
    return()
  endif()
  # One batch per module: which sources share a unit does not move when one is added.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # GCC takes the sources included into the unit for headers and reports their file-local
  # types inside coroutine frames as if a header leaked them into other units; the unit is
  # the only one that sees them.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
