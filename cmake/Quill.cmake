# Every test runs with its local data directory (where logs go) inside the build tree, never
# the user's; the Python tests move it on to a temporary directory of their own.
set(QUILL_TEST_ENVIRONMENT "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data-home")

# Helpers shared by every C++ test (tests/support/include/quill_test/support.hpp).
add_library(quill_test_support INTERFACE)
target_include_directories(quill_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support/include)

# quill_add_gtest(<target> LABELS <label>... SOURCES <src>... LIBS <lib>...)
# One GoogleTest executable whose cases ctest runs under the given labels.
function(quill_add_gtest target)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} quill_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 120 ENVIRONMENT "${QUILL_TEST_ENVIRONMENT}")
  # Labels are set by a script of our own: CMake 3.25's discovery splits a
  # list-valued LABELS property and keeps only its first element.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_file}
       "foreach(t IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS};cpp\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# quill_add_pytest(<name> LABELS <label>... PATHS <dir-or-file>...)
# A pytest run by Debian's interpreter, with the built modules and tests/support/python
# importable.
function(quill_add_pytest name)
  cmake_parse_arguments(ARG "" "" "LABELS;PATHS;DEPENDS" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${ARG_PATHS}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS};python"
    TIMEOUT 600
    ENVIRONMENT "PYTHONPATH=${QUILL_PYTHON_DIR}:${CMAKE_SOURCE_DIR}/tests/support/python;QUILL_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;${QUILL_TEST_ENVIRONMENT}")
endfunction()

# quill_python_module(<name> SOURCES <src>... LIBS <lib>...)
# A pybind11 extension with hidden symbols, written to build/python.
function(quill_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(QUILL_SANITIZE OR QUILL_TSAN OR QUILL_FUZZ)
    return()  # a sanitized extension can't load into an uninstrumented interpreter
  endif()
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${QUILL_PYTHON_DIR})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# quill_python_bench(<name> SCRIPT <file.py>)
# A benchmark written in Python: build/bench/<dir>/<name> is a Python script that runs <file.py>
# with Debian's interpreter (started again when another interpreter runs the script, so that
# `python3 build/bench/<dir>/<name>` works too), with the built modules and bench/support
# importable. Needs the quillstore module.
function(quill_python_bench name)
  cmake_parse_arguments(ARG "" "SCRIPT" "" ${ARGN})
  if(NOT TARGET quillstore)
    return()
  endif()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
       CONTENT "#!${Python_EXECUTABLE}
# Made by CMake: runs ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT}.
import os
import sys

PYTHON = \"${Python_EXECUTABLE}\"
if os.path.realpath(sys.executable) != os.path.realpath(PYTHON):
    os.execv(PYTHON, [PYTHON, *sys.argv])
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path[:0] = [\"${QUILL_PYTHON_DIR}\", \"${CMAKE_SOURCE_DIR}/bench/support\"]
SCRIPT = \"${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT}\"
with open(SCRIPT, encoding=\"utf-8\") as source:
    code = compile(source.read(), SCRIPT, \"exec\")
exec(code, {\"__name__\": \"__main__\", \"__file__\": SCRIPT})  # sys.argv[0] stays this file's name
"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_target(${name}_bench_script ALL DEPENDS quillstore)
endfunction()
