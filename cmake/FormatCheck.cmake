# The format check: a test that fails when a C++ source of the project differs
# from what clang-format makes of it (with the .clang-format at the top).
# Fix a failure with: clang-format -i <the files it names>.
find_program(CLANG_FORMAT_PROGRAM clang-format)
add_test(NAME format_check
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCLANG_FORMAT=${CLANG_FORMAT_PROGRAM}
    -P ${CMAKE_CURRENT_LIST_DIR}/check-format.cmake)
set_tests_properties(format_check PROPERTIES LABELS format TIMEOUT 120)
