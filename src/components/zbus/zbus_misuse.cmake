# cmake -DCXX=... -DSOURCE=... -DINCLUDES="a;b" -P zbus_misuse.cmake
# Compiles SOURCE once as it is, which must succeed, and once per misuse case,
# each of which must fail to compile.
set(cases INT_FOR_PORT INT_FOR_STREAM_TYPE TEXT_FOR_FLAG MISSING_ARGUMENT EXTRA_ARGUMENT
  WRONG_WRITER WRONG_ANSWER_TYPE WRONG_HANDLER_PARAMETER WRONG_HANDLER_ANSWER)
set(flags -std=c++20 -fsyntax-only)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the well-formed uses do not compile:\n${err}")
endif()
set(compiled "")
foreach(case ${cases})
  execute_process(COMMAND ${CXX} ${flags} -D${case} ${SOURCE} RESULT_VARIABLE rc
    OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    list(APPEND compiled ${case})
  endif()
endforeach()
if(compiled)
  message(FATAL_ERROR "these misuses compile: ${compiled}")
endif()
list(LENGTH cases n)
message(STATUS "${n} misuses refused by the compiler")
