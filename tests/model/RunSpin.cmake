# Runs one model check: spin generates the verifier, a C compiler builds it,
# and its verdict is compared with the one expected.
#
#   cmake -DSPIN=... -DCC=... -DMODEL=bqueue.pml -DWORK=dir -DDEFINES=A;B=1
#         -DEXPECT=pass|assertion|deadlock|acceptance [-DLTL=name]
#         [-DBITSTATE=log2-of-bits] -P RunSpin.cmake
#
# pass: spin explores every state and finds nothing; a search that stops
# short (out of memory, or too deep for its stack) fails. The others: spin
# must find that kind of error, a counterexample the check is there to show.
#
# BITSTATE: a partial search instead, spin's bit-state hashing in a table of
# 2^BITSTATE bits: it stores no states, only bits that a state may share with
# others, so it passes over some states it never saw, and a pass means only
# that the states it reached hold no error. Its message says so, with the
# hash factor (bits of the table per state reached; spin wants more than 100
# for a search that passes over few).
cmake_minimum_required(VERSION 3.21)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(model_name "${MODEL}" NAME)
configure_file("${MODEL}" "${WORK}/${model_name}" COPYONLY)

set(spin_defines)
foreach(define IN LISTS DEFINES)
    list(APPEND spin_defines "-D${define}")
endforeach()
# NFAIR: room for the fairness bookkeeping of up to seven processes.
set(pan_flags -m1000000)
if(BITSTATE)
    set(cc_flags -O2 -DBITSTATE -DMEMLIM=2048 -DNFAIR=3 -w)
    list(APPEND pan_flags -w${BITSTATE})
else()
    set(cc_flags -O2 -DCOLLAPSE -DMEMLIM=2048 -DNFAIR=3 -w)
endif()
if(LTL)
    list(APPEND spin_defines -DLIVENESS)
    list(APPEND pan_flags -a -f -N "${LTL}")
else()
    list(APPEND cc_flags -DSAFETY)
endif()

function(run what)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}"
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(output "${out}" PARENT_SCOPE)
    set(status "${status}" PARENT_SCOPE)
endfunction()

run(spin "${SPIN}" ${spin_defines} -a "${model_name}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "spin -a failed:\n${output}")
endif()
run(cc "${CC}" ${cc_flags} -o pan pan.c)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "compiling the verifier failed:\n${output}")
endif()
run(pan "${WORK}/pan" ${pan_flags})
set(pan_output "${output}")

string(REGEX MATCH "errors: ([0-9]+)" found "${pan_output}")
if(NOT found)
    message(FATAL_ERROR "no verdict from the verifier:\n${pan_output}")
endif()
set(errors "${CMAKE_MATCH_1}")
string(REGEX MATCH "([0-9.e+]+) states, stored" found "${pan_output}")
set(states "${CMAKE_MATCH_1}")
string(REGEX MATCH "pan:1: ([^\n]*)" found "${pan_output}")
set(error_line "${CMAKE_MATCH_1}")

set(kind none)
if(error_line MATCHES "^assertion violated")
    set(kind assertion)
elseif(error_line MATCHES "^invalid end state")
    set(kind deadlock)
elseif(error_line MATCHES "^acceptance cycle")
    set(kind acceptance)
endif()

if(EXPECT STREQUAL "pass")
    if(NOT errors EQUAL 0)
        run(trail "${SPIN}" ${spin_defines} -t -p -g "${model_name}")
        message(FATAL_ERROR "spin found an error: ${error_line}\n${pan_output}\n"
            "Counterexample:\n${output}")
    endif()
    if(pan_output MATCHES "max search depth too small|Search not completed|reached -DMEMLIM bound")
        message(FATAL_ERROR "the search did not finish, so it proves nothing:\n${pan_output}")
    endif()
    if(BITSTATE)
        string(REGEX MATCH "hash factor: ([0-9.e+]+)" found "${pan_output}")
        message(STATUS "partial (bit-state) search: ${states} states reached, no error; "
            "hash factor ${CMAKE_MATCH_1}")
    else()
        message(STATUS "${states} states, no error")
    endif()
else()
    if(NOT kind STREQUAL EXPECT)
        message(FATAL_ERROR "expected spin to find an error of kind '${EXPECT}', "
            "it found '${kind}' ${error_line}:\n${pan_output}")
    endif()
    message(STATUS "counterexample found, as expected (${states} states): ${error_line}")
endif()
