# clone_program(<target> [LAYER]): what every program of the system starts
# with. The program entry ignores SIGPIPE from the process's first
# instruction on (a closed peer or pipe is an error, never the end of the
# program). With LAYER, for programs on the Windows layer, a machine
# description that cannot be used ends the program at start with exit code 1
# and the file and the reason on standard error.
include_guard(GLOBAL)

function(clone_program target)
  cmake_parse_arguments(ARG "LAYER" "" "" ${ARGN})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/program/program_entry.cpp)
  if(ARG_LAYER)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/program/machine_check.cpp)
    target_link_libraries(${target} PRIVATE platform)
  endif()
endfunction()
