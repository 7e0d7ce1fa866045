# lane_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABEL <label>] [LABELS <labels...>]
#               [TIMEOUT <seconds>])
#
# Builds one QtTest executable and registers it with ctest, labelled LABEL (its folder) and LABELS (its own, such
# as "slow"). Every test runs through run-test.sh, which gives it a fresh temporary HOME, XDG_CONFIG_HOME and
# working directory, so user-scope settings and relative files never touch the machine's.
#
# lane_label_cases(<test> LABELS <labels...> CASES <test functions...>)
#
# Gives some test functions of a registered test labels of their own: they run as a ctest test of their own,
# "<test>.<first label>", with the test's labels and these, and the test itself runs the rest. A case that must
# wait seconds by nature can so carry "slow" without an executable of its own (ctest -LE slow leaves it out).
set(LANE_TEST_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run-test.sh)

# ctest's time limit is the one that ends a hang; QtTest's own five minutes for one test function would cut a long
# table short on a busy machine, so it is set past any test's limit.

function(_lane_register_test name target labels timeout)
    add_test(NAME ${name} COMMAND ${LANE_TEST_RUNNER} $<TARGET_FILE:${target}> ${ARGN})
    set_tests_properties(${name} PROPERTIES
        LABELS "${labels}"
        TIMEOUT ${timeout}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=1200000;LC_ALL=C.UTF-8;LANG=C.UTF-8;LANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
endfunction()

function(lane_add_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        # Generous: a busy CI machine runs the suite several times slower than a quiet one; the limit only ends a hang.
        set(ARG_TIMEOUT 600)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ${ARG_LIBS})
    set(_labels ${ARG_LABEL} ${ARG_LABELS})
    _lane_register_test(${name} ${name} "${_labels}" ${ARG_TIMEOUT})
endfunction()

function(lane_label_cases test)
    cmake_parse_arguments(ARG "" "" "LABELS;CASES" ${ARGN})
    if(NOT ARG_LABELS OR NOT ARG_CASES)
        message(FATAL_ERROR "lane_label_cases(${test}) needs LABELS and CASES")
    endif()
    get_test_property(${test} LABELS _labels)
    get_test_property(${test} TIMEOUT _timeout)
    list(GET ARG_LABELS 0 _first)
    list(APPEND _labels ${ARG_LABELS})
    _lane_register_test(${test}.${_first} ${test} "${_labels}" ${_timeout} ${ARG_CASES})
    # The test's own run leaves these cases out; run-test.sh reads the list.
    get_test_property(${test} ENVIRONMENT _environment)
    get_test_property(${test} LANE_SKIPPED_CASES _skipped)
    if(NOT _skipped)
        set(_skipped "")
    endif()
    list(APPEND _skipped ${ARG_CASES})
    list(JOIN _skipped " " _skippedText)
    list(FILTER _environment EXCLUDE REGEX "^LANE_TEST_SKIP=")
    list(APPEND _environment "LANE_TEST_SKIP=${_skippedText}")
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${_environment}" LANE_SKIPPED_CASES "${_skipped}")
endfunction()

# Registers every tst_*.cpp of the calling folder as a test labelled after the folder.
function(lane_add_tests_in_dir label)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(_src IN LISTS _tests)
        get_filename_component(_name ${_src} NAME_WE)
        lane_add_test(${_name} SOURCES ${_src} LIBS ${ARG_LIBS} LABEL ${label})
    endforeach()
endfunction()
