# Compiles SOURCE with COMPILER (C++ standard STANDARD, include folders
# INCLUDES separated by '|') and checks that every line marked "// dropped"
# draws a warning that a result was dropped, and that nothing else warns.
string(REPLACE "|" ";" includes "${INCLUDES}")
set(flags)
foreach(dir IN LISTS includes)
    list(APPEND flags "-I${dir}")
endforeach()
execute_process(
    COMMAND "${COMPILER}" -std=c++${STANDARD} -fsyntax-only -Wall -Wextra ${flags} "${SOURCE}"
    RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} did not compile:\n${diagnostics}${output}")
endif()
file(STRINGS "${SOURCE}" dropped REGEX "// dropped$")
list(LENGTH dropped expected)
string(REGEX MATCHALL "[^\n]*warning:[^\n]*" warnings "${diagnostics}")
set(found 0)
foreach(warning IN LISTS warnings)
    if(warning MATCHES "unused-result")
        math(EXPR found "${found} + 1")
    else()
        message(FATAL_ERROR "An unexpected warning:\n${warning}")
    endif()
endforeach()
if(NOT found EQUAL expected)
    message(FATAL_ERROR "${expected} results were dropped and ${found} warnings said so:\n${diagnostics}")
endif()
message(STATUS "${found} dropped results, each with its warning")
