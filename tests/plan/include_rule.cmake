# Compiles a source that holds only `#include "HEADER"` with the include directories INCLUDES
# (separated by "|") and checks the outcome against EXPECT:
#   compiles  the compiler accepts it;
#   refused   the compiler stops because it finds no HEADER, and for no other reason.
# Run as cmake -DCOMPILER=... -DINCLUDES=... -DHEADER=... -DEXPECT=... -DSOURCE_DIR=<src>
#              -DWORK=<scratch directory> -P include_rule.cmake
# A refusal of a header that is nowhere would prove nothing.
if(EXPECT STREQUAL "refused" AND NOT EXISTS "${SOURCE_DIR}/${HEADER}")
  message(FATAL_ERROR "${HEADER} is not a header of src/: the case tests nothing")
endif()
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/probe.cpp" "#include \"${HEADER}\"\n")
string(REPLACE "|" ";" directories "${INCLUDES}")
set(flags "")
foreach(directory IN LISTS directories)
  list(APPEND flags "-I${directory}")
endforeach()
execute_process(COMMAND "${COMPILER}" -std=c++20 -fsyntax-only ${flags} "${WORK}/probe.cpp"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)

if(EXPECT STREQUAL "compiles")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" should compile with this room's include path:\n${output}")
  endif()
elseif(EXPECT STREQUAL "refused")
  # g++ says "HEADER: No such file or directory", clang "'HEADER' file not found".
  string(FIND "${output}" "${HEADER}: No such file or directory" gcc_refusal)
  string(FIND "${output}" "'${HEADER}' file not found" clang_refusal)
  if(status EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" compiles with this room's include path, against the plan")
  elseif(gcc_refusal EQUAL -1 AND clang_refusal EQUAL -1)
    message(FATAL_ERROR "\"${HEADER}\" failed for another reason than not being found:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECT is compiles or refused, not \"${EXPECT}\"")
endif()
