# CTest entries for a GoogleTest executable: its tests run a few to a process.
#
# Under the sanitizers every process start costs time (loading and mapping a large
# instrumented binary, the leak check at exit), and one process per test made that cost
# most of the test run. Here each suite's tests go into entries of at most
# TESSARY_TESTS_PER_PROCESS tests, named "<Suite>" or "<Suite>[k/n]", each running its
# tests through --gtest_filter; a failure is named by the entry and, in the output, by
# GoogleTest's own "[  FAILED  ]" lines. Small entries keep the slow tests spread
# over the parallel runs instead of queued behind each other.

set(TESSARY_TESTS_PER_PROCESS 4 CACHE STRING "GoogleTest tests run by one CTest entry")
# A suite the cost table does not name is quick: its tests take well under a second each,
# and a process's start and leak check (about half a second of CPU) were most of what its
# entries cost, so it runs more tests to a process.
set(TESSARY_QUICK_TESTS_PER_PROCESS 12 CACHE STRING "GoogleTest tests of a suite without a cost run by one CTest entry")
# Suites whose every test starts whole applications (a window, a real client, an update)
# and takes tens of seconds: one test per entry, so the parallel runs share them out
# instead of one entry running several in a row.
set(TESSARY_ONE_TEST_SUITES Scenarios/SelfTestScenario Clients/RealClientRoad Clients/GeminiTracedTwice
    SelfUpdateRoad SelfUpdateCutOff ProcessRoles WindowShell WindowControls TrayWindow FirstRunWindow NewUserWindow
    MaintenanceReset ResetWorker Ends/WindowSessionEnd Clients/ClientFileRename)
# Suites whose every test runs the application's real window: the web engine's processes
# and its software renderer keep several cores busy, so their entries run one at a time
# (a lock they share), each beside the other tests. A dozen windows started at once on
# eight cores ran about six times slower each than three at a time, and the slowest
# passed their time limit. An entry that took several of CTest's parallel slots instead
# waited until that many were free at once, which on a machine of few cores happened
# only once every other test was done: the windows then ran alone, one after another.
# The first run's walk presses the page with the X pointer where the page said an element
# was; a press that missed because the page moved meanwhile is asked for again, so it too
# only keeps other windows away (run alone, it took 97 s of a two-core run to itself).
set(TESSARY_WINDOW_SUITES Scenarios/SelfTestScenario WindowShell WindowControls TrayWindow NewUserWindow
    Ends/WindowSessionEnd FirstRunWindow)

# What one test of each slow suite (or one named test) takes, in seconds: CTest starts
# the costliest entries first, so on a machine of few cores the long tests do not end up
# last with the others already done. CTest's own timings of an earlier run in the same
# build folder take over once there are some; this table is for the first run.
set(TESSARY_TEST_COSTS "${CMAKE_SOURCE_DIR}/tests/test_costs.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSARY_TEST_COSTS}")

# Gives the tests added with add_test (not GoogleTest entries) their COST from the table.
function(tessary_apply_test_costs)
  file(STRINGS "${TESSARY_TEST_COSTS}" lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) +([0-9]+)$")
      set(name "${CMAKE_MATCH_1}")
      set(seconds "${CMAKE_MATCH_2}")
      if(TEST "${name}")
        set_tests_properties("${name}" PROPERTIES COST ${seconds})
      endif()
    endif()
  endforeach()
endfunction()

# Adds the entries of `target` once it is built; they run with the environment `env`
# (a list of NAME=value).
function(tessary_add_gtest_chunks target env)
  string(REPLACE ";" "," one_test_suites "${TESSARY_ONE_TEST_SUITES}")
  string(REPLACE ";" "," window_suites "${TESSARY_WINDOW_SUITES}")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_chunks.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_chunks_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DEXE=$<TARGET_FILE:${target}>
      -DOUT=${list_file}
      -DPER_PROCESS=${TESSARY_TESTS_PER_PROCESS}
      -DQUICK_PER_PROCESS=${TESSARY_QUICK_TESTS_PER_PROCESS}
      "-DONE_TEST_SUITES=${one_test_suites}"
      "-DWINDOW_SUITES=${window_suites}"
      "-DCOSTS=${TESSARY_TEST_COSTS}"
      -P ${CMAKE_SOURCE_DIR}/cmake/test_chunks_write.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  # The entries are written after the link: a changed cost table or writer links again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${TESSARY_TEST_COSTS}"
                                                             "${CMAKE_SOURCE_DIR}/cmake/test_chunks_write.cmake")
  file(WRITE "${include_file}"
    "set(tessary_test_env [==[${env}]==])\n"
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
