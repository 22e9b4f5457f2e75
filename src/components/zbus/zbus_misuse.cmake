# cmake -DCXX=... -DSOURCE=... -DINCLUDES="a;b" -DWORK=... -P zbus_misuse.cmake
# Compiles SOURCE once as it is, which must succeed, and once per misuse case,
# each of which must fail to compile.
set(cases INT_FOR_PORT INT_FOR_STREAM_TYPE TEXT_FOR_FLAG MISSING_ARGUMENT EXTRA_ARGUMENT
  WRONG_WRITER WRONG_ANSWER_TYPE WRONG_HANDLER_PARAMETER WRONG_HANDLER_ANSWER)
set(flags -std=c++20)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

# Two thirds of each compile went to parsing the same two headers: they are parsed once
# into a precompiled header that every compile below includes. A compiler that cannot use it
# reads the header itself, so the verdicts do not depend on it. The folder is this run's own
# (the header is large, and several runs of the test may share a build folder).
string(RANDOM LENGTH 10 tag)
set(pch_dir ${WORK}/zbus-misuse-${tag})
file(MAKE_DIRECTORY ${pch_dir})
macro(fail text)
  file(REMOVE_RECURSE ${pch_dir})
  message(FATAL_ERROR "${text}")
endmacro()
file(WRITE ${pch_dir}/uses.h
  "#include \"interfaces/bus_commands.h\"\n#include \"interfaces/media_exchange.h\"\n")
execute_process(COMMAND ${CXX} ${flags} -x c++-header ${pch_dir}/uses.h -o ${pch_dir}/uses.h.gch
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("the bus headers do not compile:\n${err}")
endif()
list(APPEND flags -fsyntax-only -include ${pch_dir}/uses.h)

execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("the well-formed uses do not compile:\n${err}")
endif()
# Three cases at a time (execute_process runs its commands side by side).
set(compiled "")
set(left ${cases})
while(left)
  set(group "")
  set(commands "")
  foreach(i RANGE 2)
    if(left)
      list(POP_FRONT left case)
      list(APPEND group ${case})
      list(APPEND commands COMMAND ${CXX} ${flags} -D${case} ${SOURCE})
    endif()
  endforeach()
  execute_process(${commands} RESULTS_VARIABLE results OUTPUT_QUIET ERROR_QUIET)
  foreach(case rc IN ZIP_LISTS group results)
    if(rc EQUAL 0)
      list(APPEND compiled ${case})
    endif()
  endforeach()
endwhile()
file(REMOVE_RECURSE ${pch_dir})
if(compiled)
  message(FATAL_ERROR "these misuses compile: ${compiled}")
endif()
list(LENGTH cases n)
message(STATUS "${n} misuses refused by the compiler")
