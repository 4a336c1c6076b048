# Read by CTest after the discovered tests (see CMakeLists.txt): gives each
# test of VK_TEST_TARGETS ("target=label" entries, whose discovery listed the
# target's tests in <target>_TESTS) its binary's label, plus "root" for
# every e2e test and those VK_ROOT_TESTS names, "slow" for those
# VK_SLOW_TESTS names and "browser" for those VK_BROWSER_TESTS names. An entry names a whole suite ("Launch") or one test
# ("Launch.StopKillsTheCgroup").
cmake_policy(VERSION 3.25)

function(vk_named_in test entries out)
  string(REGEX REPLACE "\\..*" "" suite "${test}")
  if("${test}" IN_LIST entries OR "${suite}" IN_LIST entries)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

foreach(entry IN LISTS VK_TEST_TARGETS)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 label)
  foreach(test IN LISTS ${target}_TESTS)
    set(labels ${label})
    vk_named_in("${test}" "${VK_ROOT_TESTS}" root)
    if(label STREQUAL "e2e" OR root)
      list(APPEND labels root)
    endif()
    vk_named_in("${test}" "${VK_SLOW_TESTS}" slow)
    if(slow)
      list(APPEND labels slow)
    endif()
    vk_named_in("${test}" "${VK_BROWSER_TESTS}" browser)
    if(browser)
      list(APPEND labels browser)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endforeach()
