# The layers a fuzz target drives (fuzz/*.cmake), built with coverage for it; the
# sign-in reply fuzzer builds the one file of net it drives itself.
set(ZELKO_FUZZED_LAYERS base platform protocol wire ice turn interceptor stack webrtc audio voice)

# zelko_layer(NAME DEPS <public libs> PRIVATE_DEPS <private libs>)
# One static library per layer: every .cpp below src/NAME/.
function(zelko_layer name)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()  # a layer whose first source has not landed yet
  endif()
  add_library(zelko_${name} STATIC ${srcs})
  target_include_directories(zelko_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelko_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(ZELKO_FUZZ AND name IN_LIST ZELKO_FUZZED_LAYERS)
    target_compile_options(zelko_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  zelko_alone(zelko_${name}_alone FLAGS_OF zelko_${name} HEADERS ${hdrs})
endfunction()

# The test programs' own code, not the layers they test, at a cheaper level: the
# Release tests at -O1 (a third less compile time than -O3, the product's code in
# the layers still at -O3). Under the clang sanitizer at -O0, which also keeps the
# tests whose own coroutines hop threads sound (at -O1 clang 16 builds them so that
# a sender's frame is written to after another thread resumed and freed it; gcc, and
# clang at -O0, do not); but the audio tests at -O1, where their signal processing
# runs several times faster.
# The lock annotations fail the build in the layers; in the test programs, first
# checked by clang here, a finding is still only a warning.
function(zelko_test_optimisation target layer)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=thread-safety>)
  endif()
  if(ZELKO_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if(NOT layer STREQUAL "audio")
      target_compile_options(${target} PRIVATE -O0)
    endif()
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# zelko_tests(NAME [RECURSE] DEPS <libs> [SERIAL_SUITES <suites>])
# tests/NAME/*_test.cpp -> zelko_NAME_tests (label unit);
# tests/NAME/*_itest.cpp -> zelko_NAME_itests (label integration: real servers, sockets, processes).
# RECURSE: a layer whose tests mirror its sub-folders takes them from every folder below too.
# SERIAL_SUITES: integration suites that judge the machine's own timing (a sound server's
# wake-ups), so they run with nothing beside them.
function(zelko_tests name)
  cmake_parse_arguments(T "RECURSE" "" "DEPS;SERIAL_SUITES" ${ARGN})
  if(NOT TARGET zelko_${name})
    return()
  endif()
  set(glob GLOB)
  if(T_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(${glob} integ CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
  if(unit)
    add_executable(zelko_${name}_tests ${unit})
    target_link_libraries(zelko_${name}_tests PRIVATE zelko_${name} ${T_DEPS} GTest::gmock_main)
    target_compile_definitions(zelko_${name}_tests PRIVATE
      ZELKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A ctest slot is half a processor (scripts/test.sh runs twice as many as there
    # are processors): a unit test computes all the time and asks for two.
    gtest_discover_tests(zelko_${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit PROCESSORS 2 ENVIRONMENT "ZELKO_NO_IPV6=1")
    zelko_test_optimisation(zelko_${name}_tests ${name})
  endif()
  if(integ AND NOT ZELKO_SANITIZE)  # the sanitizer run covers unit tests only
    add_executable(zelko_${name}_itests ${integ})
    target_link_libraries(zelko_${name}_itests PRIVATE zelko_${name} ${T_DEPS} GTest::gmock_main)
    target_compile_definitions(zelko_${name}_itests PRIVATE
      ZELKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    zelko_test_optimisation(zelko_${name}_itests ${name})
    # Side by side, one slot (half a processor) and one of the run's places for
    # calls each (scripts/test.sh), since they mostly wait on sockets, servers
    # and sound servers: every server, sound server, namespace, folder and port an
    # integration test makes is its own (the pid in the name, or a port the system
    # picks), so nothing but the processors is shared.
    set(side_by_side "*")
    if(T_SERIAL_SUITES)
      list(TRANSFORM T_SERIAL_SUITES APPEND ".*")
      list(JOIN T_SERIAL_SUITES ":" serial)
      set(side_by_side "-${serial}")
      gtest_discover_tests(zelko_${name}_itests DISCOVERY_MODE PRE_TEST TEST_FILTER "${serial}"
        TEST_LIST zelko_${name}_serial_itests
        PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 300 ENVIRONMENT "ZELKO_NO_IPV6=1")
    endif()
    gtest_discover_tests(zelko_${name}_itests DISCOVERY_MODE PRE_TEST TEST_FILTER "${side_by_side}"
      PROPERTIES LABELS integration PROCESSORS 1 TIMEOUT 300 RESOURCE_GROUPS calls:1
                 ENVIRONMENT "ZELKO_NO_IPV6=1")
  endif()
  if(TARGET zelko_${name}_tests)
    file(${glob} hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
    zelko_alone(zelko_${name}_tests_alone FLAGS_OF zelko_${name}_tests HEADERS ${hdrs})
  endif()
endfunction()

# zelko_alone(NAME FLAGS_OF <target> HEADERS <.hpp files>)
# With ZELKO_CHECK_ALONE, target NAME compiles every header by itself (syntax
# only) with the flags of <target>. Unity batches hide a missing #include behind
# the files before it; every source includes its own header first, so a header
# that compiles alone keeps its source honest up to the source's own includes.
# Headers that include the same header of ours (a hub, chosen by alone_hubs.py)
# are checked after it precompiled: the hub and all it includes are among what
# each of them includes anyway, so a missing include still shows, and the hub is
# parsed once instead of once per header. Which header is whose hub follows the
# includes, so every scanned header is a configure dependency.
function(zelko_alone name)
  cmake_parse_arguments(A "" "FLAGS_OF" "HEADERS" ${ARGN})
  if(NOT ZELKO_CHECK_ALONE OR NOT A_HEADERS)
    return()
  endif()
  execute_process(COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/alone_hubs.py ${PROJECT_SOURCE_DIR}/src
                          ${A_HEADERS}
                  OUTPUT_VARIABLE groups RESULT_VARIABLE grouped OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT grouped EQUAL 0)
    message(FATAL_ERROR "cmake/alone_hubs.py failed for ${name}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/alone_hubs.py)
  string(REGEX MATCHALL "[^\n]+" groups "${groups}")
  set(n 0)
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" group "${group}")
    list(POP_FRONT group hub)
    if(hub STREQUAL "scanned")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${group})
      continue()
    endif()
    set(units)
    foreach(header IN LISTS group)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/alone/${rel}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
      list(APPEND units ${unit})
    endforeach()
    set(target ${name})
    if(NOT hub STREQUAL "-")
      set(target ${name}_${n})
      math(EXPR n "${n} + 1")
    endif()
    add_library(${target} OBJECT ${units})
    if(NOT hub STREQUAL "-")
      target_precompile_headers(${target} PRIVATE ${hub})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF
      CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh)
    set(of ${A_FLAGS_OF})
    target_link_libraries(${target} PRIVATE $<TARGET_PROPERTY:${of},LINK_LIBRARIES>)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${of},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${of},COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${of},COMPILE_OPTIONS>)
  endforeach()
endfunction()
