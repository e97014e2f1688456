# One module = one folder = one static library `tolv_<name>`.
#
#   tolv_module(<name> [ASIO] [UNITY] [SUBFOLDERS] [DEPS targets...] [TEST_DEPS targets...]
#               [EXCLUDE files...] [NO_UNITY files...] [OWN_TEST <part> files... [<part> files...]...])
#
# Sources are the folder's *.cpp files, and with SUBFOLDERS those of its direct
# sub-folders that are no library of their own (a module cut by concern); *_test.cpp files form the module's test binary
# (`tolv_<name>_test`, GoogleTest, registered with CTest) and *_bench.cpp files its
# benchmark binary (`tolv_<name>_bench`, Google Benchmark, not run by CTest).
# With -DTOLV_PCH=ON, ASIO gives the library and its benchmark the one precompiled
# Boost.Asio header (tolv_asio_pch below), built once for the whole tree, and every test
# binary reuses a precompiled GoogleTest and GoogleMock, with Asio for ASIO modules
# (tolv_test_pch, tolv_asio_test_pch).
# UNITY (or the module's name in TOLV_UNITY_MODULES below) compiles the library, the test
# and the benchmark in batches of up to TOLV_UNITY_BATCH files per translation unit, so
# that the standard library, Asio and GoogleTest are parsed once per batch, not per file. Names with internal
# linkage (anonymous namespaces, `static`, namespace-scope consts) and macros of one
# file are visible to the next file of its batch, so cmake/unity_names.py reads each
# file's internal names and never puts two files that share one into the same batch; a
# new file joins the first batch it fits. A file the scan misreads can be taken out with
# NO_UNITY <files...>; -DTOLV_UNITY_BUILD=OFF compiles every file on its own.
# OWN_TEST <part> <files...> puts those test files in a binary of their own,
# `tolv_<name>_<part>_test`, with the module's label, so that a sanitizer build can build
# the tests it runs without the rest of the module's. Each word that is no .cpp file
# starts another part.

# One root per tree, so that every header has one include path: the service's modules
# ("util/...", "state/..."), components ("platform/...", "client/measurement/..."),
# shared ("networking/...") and the project folder ("proto/...").
set(TOLV_INCLUDE_ROOTS
  ${CMAKE_SOURCE_DIR}/components/client/service/src
  ${CMAKE_SOURCE_DIR}/components
  ${CMAKE_SOURCE_DIR}/shared
  ${CMAKE_SOURCE_DIR}
)

set(TOLV_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's false positive on Asio's coroutine frames: inlined, the frame's operator new
  # is Asio's recycling allocator (aligned_alloc), and the frame's operator delete (free
  # underneath) reads as its mismatch. The benchmarks' counting operator new/delete
  # (malloc and free) read the same way.
  list(APPEND TOLV_WARNINGS -Wno-mismatched-new-delete)
  # ThreadSanitizer does not model fences, and GCC says so at each one: the store-fence-load
  # handshakes of rt::Select, the log writer and the config-events task.
  if(TOLV_SANITIZE STREQUAL "thread")
    list(APPEND TOLV_WARNINGS -Wno-tsan)
  endif()
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's stable_sort calls the library's own deprecated get_temporary_buffer, and
  # clang reports it at every use.
  list(APPEND TOLV_WARNINGS -Wno-deprecated-declarations)
endif()
option(TOLV_WERROR "Fail the build on a warning in our code" OFF)
if(TOLV_WERROR)
  list(APPEND TOLV_WARNINGS -Werror)
endif()

function(tolv_apply_common target)
  target_compile_options(${target} PRIVATE ${TOLV_WARNINGS})
  target_compile_definitions(${target} PUBLIC
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_DISABLE_BOOST_COROUTINE)
endfunction()

# Precompiled headers are off by default: measured per translation unit (GCC 12, -O2), a
# file of an ASIO module compiles in less CPU time without the 150 MB Asio header than
# with it (most of those files no longer include Asio at all), test files take about
# the same either way, and the sanitizer builds compiled one per target.
option(TOLV_PCH "Precompile <boost/asio.hpp> and GoogleTest for the targets that use them" OFF)

# The precompiled <boost/asio.hpp>, built once and reused by every ASIO target. A
# precompiled header only serves compiles with the same flags and macros, so it gets
# the same common settings as the modules. TSan builds keep one per target: tolv_proto
# hands its users -U__SANITIZE_THREAD__, which libstdc++'s headers read.
if(TOLV_PCH)
  add_library(tolv_asio_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/asio_pch.cpp)
  target_link_libraries(tolv_asio_pch PRIVATE Boost::headers Threads::Threads)
  tolv_apply_common(tolv_asio_pch)
  target_precompile_headers(tolv_asio_pch PRIVATE <boost/asio.hpp>)
endif()

function(tolv_apply_asio_pch target)
  if(NOT TOLV_PCH)
    return()
  elseif(TOLV_SANITIZE STREQUAL "thread")
    target_precompile_headers(${target} PRIVATE <boost/asio.hpp>)
  else()
    target_precompile_headers(${target} REUSE_FROM tolv_asio_pch)
  endif()
endfunction()

# Test binaries parse GoogleTest and GoogleMock once too. A file takes one precompiled
# header, so ASIO tests get one with Asio as well and the others one without.
set(TOLV_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
if(TOLV_PCH)
  add_library(tolv_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(tolv_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  tolv_apply_common(tolv_test_pch)
  target_precompile_headers(tolv_test_pch PRIVATE ${TOLV_TEST_PCH_HEADERS})
  add_library(tolv_asio_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(tolv_asio_test_pch PRIVATE Boost::headers GTest::gtest GTest::gmock Threads::Threads)
  tolv_apply_common(tolv_asio_test_pch)
  target_precompile_headers(tolv_asio_test_pch PRIVATE <boost/asio.hpp> ${TOLV_TEST_PCH_HEADERS})
endif()

function(tolv_apply_test_pch target asio)
  if(NOT TOLV_PCH)
    return()
  elseif(asio)
    set(_pch tolv_asio_test_pch)
    set(_headers <boost/asio.hpp> ${TOLV_TEST_PCH_HEADERS})
  else()
    set(_pch tolv_test_pch)
    set(_headers ${TOLV_TEST_PCH_HEADERS})
  endif()
  if(TOLV_SANITIZE STREQUAL "thread")
    target_precompile_headers(${target} PRIVATE ${_headers})
  else()
    target_precompile_headers(${target} REUSE_FROM ${_pch})
  endif()
endfunction()

# Test code compiles at -O0 in the plain Release build: a fifth less compile time than -O1
# for GoogleTest's macros, while the code under test is the libraries', which stay optimised. The
# sanitizer builds compile everything at -O0 already.
function(tolv_apply_test_optimization target)
  if(TOLV_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
  endif()
endfunction()

# Each test case is its own CTest test by default, so that `ctest -R` picks single cases.
# TOLV_TEST_PER_BINARY registers a test binary as one test running all its cases in one
# process instead: under AddressSanitizer a process start costs more than most cases.
option(TOLV_TEST_PER_BINARY "Register each test binary as one CTest test" OFF)
function(tolv_add_gtests target label environment)
  set(_properties LABELS "${label}")
  if(environment)
    list(APPEND _properties ENVIRONMENT "${environment}")
  endif()
  if(TOLV_TEST_PER_BINARY)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ${_properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${_properties})
  endif()
endfunction()

option(TOLV_UNITY_BUILD "Compile the files of the modules that opt in in batches" ON)
# Modules seen to build batched; a module joins once its batched build and tests pass.
set(TOLV_UNITY_MODULES
  util main_routines platform proto_codec proto_json proto_session_telemetry overlay_protocol probing
  connection_quality probe_runtime measurement control_plane control_plane_api
  control_plane_test_support bypass client_preferences delayed_send_lateness desktop_auth
  desktop_messaging grpc discovery logging overlay_socket
  forwarding_policy grpc_h2 interceptor live_session_reporter loss_mitigation main
  measurement_snapshot nf_ffi overlay_estimate overlay_probe packet_analysis perf
  probe_observability probe_runners probe_runners_active_route_quality
  probe_runners_active_route_quality_probe_loop probe_runners_individual_paths probe_runners_destination_prediction
  probe_runners_destination_probe probe_runners_first_mile probe_runners_manual_measurement
  probe_runners_waiting_measurement
  route_analytics routing rt runtime runtime_transport session_report session_telemetry
  session_telemetry_db sqlite startup_preferences state tls transport tray
  pendra_bridge interaction_analytics gns_feature_flag game_launch_reminder ui_data cs2_console error_monitoring
  gns_wire_stats gns_wire_stats_worker packet_analysis_storage session_cqs)
set(TOLV_UNITY_BATCH 8 CACHE STRING "Most files per unity translation unit")
find_package(Python3 COMPONENTS Interpreter)
# The batches are read once per target at configure time. A version manager's shim starts
# a shell script on every call (seconds on a busy machine), so call the interpreter itself.
set(TOLV_PYTHON ${Python3_EXECUTABLE})
if(Python3_Interpreter_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE _tolv_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND EXISTS "${_tolv_python}")
    set(TOLV_PYTHON ${_tolv_python})
  endif()
endif()

function(tolv_apply_unity target no_unity)
  if(NOT TOLV_UNITY_BUILD OR NOT Python3_Interpreter_FOUND)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_batchable "")
  foreach(f IN LISTS _sources)
    get_filename_component(_fname ${f} NAME)
    if(f MATCHES "\\.cpp$" AND NOT _fname IN_LIST no_unity)
      list(APPEND _batchable ${f})
    endif()
  endforeach()
  list(LENGTH _batchable _count)
  if(_count LESS 2)
    return()
  endif()
  execute_process(
    COMMAND ${TOLV_PYTHON} ${TOLV_UNITY_NAMES} ${TOLV_UNITY_BATCH} ${_batchable}
    OUTPUT_VARIABLE _batches RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(WARNING "${target}: could not batch its files (${_rc}); compiling them one by one")
    return()
  endif()
  while(_batches)
    list(POP_FRONT _batches _file _batch)
    set_source_files_properties(${_file} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP ${target}_${_batch})
  endwhile()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC flags anonymous-namespace types used by a type it sees outside the main file, as
  # every batched .cpp is; meant for headers, it is noise here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
set(TOLV_UNITY_NAMES ${CMAKE_CURRENT_LIST_DIR}/unity_names.py)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLV_UNITY_NAMES})
if(Python3_Interpreter_FOUND)
  add_test(NAME unity_names COMMAND ${TOLV_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/unity_names_test.py)
  set_tests_properties(unity_names PROPERTIES LABELS build)
  add_test(NAME check_layers COMMAND ${TOLV_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check_layers_test.py)
  set_tests_properties(check_layers PROPERTIES LABELS build)
endif()

function(tolv_module name)
  cmake_parse_arguments(M "ASIO;UNITY;SUBFOLDERS" "" "DEPS;TEST_DEPS;EXCLUDE;NO_UNITY;OWN_TEST" ${ARGN})
  set(_own_parts "")
  set(_own_files "")
  foreach(_item IN LISTS M_OWN_TEST)
    if(NOT _item MATCHES "\\.cpp$")
      set(_own_part ${_item})
      list(APPEND _own_parts ${_own_part})
      set(_own_files_${_own_part} "")
      set(_own_sources_${_own_part} "")
    elseif(NOT _own_parts)
      message(FATAL_ERROR "tolv_${name}: OWN_TEST names a file before its part")
    else()
      list(APPEND _own_files ${_item})
      list(APPEND _own_files_${_own_part} ${_item})
    endif()
  endforeach()
  if(name IN_LIST TOLV_UNITY_MODULES)
    set(M_UNITY TRUE)
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(M_SUBFOLDERS)
    file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(child IN LISTS _children)
      if(IS_DIRECTORY ${child} AND NOT EXISTS ${child}/CMakeLists.txt)
        file(GLOB _nested CONFIGURE_DEPENDS ${child}/*.cpp)
        list(APPEND _all ${_nested})
      endif()
    endforeach()
    list(SORT _all)
  endif()
  set(_lib_sources "")
  set(_test_sources "")
  set(_bench_sources "")
  set(_own_found 0)
  foreach(f IN LISTS _all)
    get_filename_component(_fname ${f} NAME)
    if(_fname IN_LIST M_EXCLUDE)
      continue()
    elseif(_fname IN_LIST _own_files)
      foreach(_part IN LISTS _own_parts)
        if(_fname IN_LIST _own_files_${_part})
          list(APPEND _own_sources_${_part} ${f})
        endif()
      endforeach()
      math(EXPR _own_found "${_own_found} + 1")
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _test_sources ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND _bench_sources ${f})
    else()
      list(APPEND _lib_sources ${f})
    endif()
  endforeach()

  set(lib tolv_${name})
  # Asio and Beast are compiled in tolv_boost_impl only: every module may need it, and a
  # binary takes from it only what it calls.
  if(NOT name STREQUAL "boost_impl")
    list(APPEND M_DEPS tolv_boost_impl)
  endif()
  if(_lib_sources)
    add_library(${lib} STATIC ${_lib_sources})
    target_include_directories(${lib} PUBLIC ${TOLV_INCLUDE_ROOTS})
    target_link_libraries(${lib} PUBLIC ${M_DEPS} Threads::Threads)
    tolv_apply_common(${lib})
    if(M_ASIO)
      tolv_apply_asio_pch(${lib})
    endif()
    if(M_UNITY)
      tolv_apply_unity(${lib} "${M_NO_UNITY}")
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${TOLV_INCLUDE_ROOTS})
    target_link_libraries(${lib} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  list(LENGTH _own_files _own_wanted)
  if(NOT _own_wanted EQUAL _own_found)
    message(FATAL_ERROR "${lib}: OWN_TEST names files that are not in the folder")
  endif()
  set(_test_targets "")
  if(_test_sources)
    add_executable(${lib}_test ${_test_sources})
    list(APPEND _test_targets ${lib}_test)
  endif()
  foreach(_part IN LISTS _own_parts)
    add_executable(${lib}_${_part}_test ${_own_sources_${_part}})
    list(APPEND _test_targets ${lib}_${_part}_test)
  endforeach()
  foreach(_test IN LISTS _test_targets)
    target_link_libraries(${_test} PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest_main GTest::gmock)
    tolv_apply_common(${_test})
    tolv_apply_test_pch(${_test} "${M_ASIO}")
    if(M_UNITY)
      tolv_apply_unity(${_test} "${M_NO_UNITY}")
    endif()
    tolv_apply_test_optimization(${_test})
    tolv_add_gtests(${_test} "${name}" "TOLV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()

  if(_bench_sources AND TOLV_BUILD_BENCHMARKS)
    add_executable(${lib}_bench ${_bench_sources})
    target_link_libraries(${lib}_bench PRIVATE ${lib} ${M_TEST_DEPS} benchmark::benchmark_main)
    tolv_apply_common(${lib}_bench)
    if(M_ASIO)
      tolv_apply_asio_pch(${lib}_bench)
    endif()
    if(M_UNITY)
      tolv_apply_unity(${lib}_bench "${M_NO_UNITY}")
    endif()
  endif()
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(tolv_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(child IN LISTS _children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
