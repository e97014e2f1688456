# One module = one folder = one static library `tolv_<name>`.
#
#   tolv_module(<name> [ASIO] [DEPS targets...] [TEST_DEPS targets...] [EXCLUDE files...])
#
# Sources are the folder's *.cpp files; *_test.cpp files form the module's test binary
# (`tolv_<name>_test`, GoogleTest, registered with CTest) and *_bench.cpp files its
# benchmark binary (`tolv_<name>_bench`, Google Benchmark, not run by CTest).
# ASIO gives the library, its test and its benchmark the one precompiled Boost.Asio
# header (tolv_asio_pch below), built once for the whole tree.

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

function(tolv_apply_common target)
  target_compile_options(${target} PRIVATE ${TOLV_WARNINGS})
  target_compile_definitions(${target} PUBLIC
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_DISABLE_BOOST_COROUTINE)
endfunction()

# The precompiled <boost/asio.hpp>, built once and reused by every ASIO target. A
# precompiled header only serves compiles with the same flags and macros, so it gets
# the same common settings as the modules. TSan builds keep one per target: tolv_proto
# hands its users -U__SANITIZE_THREAD__, which libstdc++'s headers read.
add_library(tolv_asio_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/asio_pch.cpp)
target_link_libraries(tolv_asio_pch PRIVATE Boost::headers Threads::Threads)
tolv_apply_common(tolv_asio_pch)
target_precompile_headers(tolv_asio_pch PRIVATE <boost/asio.hpp>)

function(tolv_apply_asio_pch target)
  if(TOLV_SANITIZE STREQUAL "thread")
    target_precompile_headers(${target} PRIVATE <boost/asio.hpp>)
  else()
    target_precompile_headers(${target} REUSE_FROM tolv_asio_pch)
  endif()
endfunction()

function(tolv_module name)
  cmake_parse_arguments(M "ASIO" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_lib_sources "")
  set(_test_sources "")
  set(_bench_sources "")
  foreach(f IN LISTS _all)
    get_filename_component(_fname ${f} NAME)
    if(_fname IN_LIST M_EXCLUDE)
      continue()
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _test_sources ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND _bench_sources ${f})
    else()
      list(APPEND _lib_sources ${f})
    endif()
  endforeach()

  set(lib tolv_${name})
  if(_lib_sources)
    add_library(${lib} STATIC ${_lib_sources})
    target_include_directories(${lib} PUBLIC ${TOLV_INCLUDE_ROOTS})
    target_link_libraries(${lib} PUBLIC ${M_DEPS} Threads::Threads)
    tolv_apply_common(${lib})
    if(M_ASIO)
      tolv_apply_asio_pch(${lib})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${TOLV_INCLUDE_ROOTS})
    target_link_libraries(${lib} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  if(_test_sources)
    add_executable(${lib}_test ${_test_sources})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest_main GTest::gmock)
    tolv_apply_common(${lib}_test)
    if(M_ASIO)
      tolv_apply_asio_pch(${lib}_test)
    endif()
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${name}" ENVIRONMENT "TOLV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()

  if(_bench_sources AND TOLV_BUILD_BENCHMARKS)
    add_executable(${lib}_bench ${_bench_sources})
    target_link_libraries(${lib}_bench PRIVATE ${lib} ${M_TEST_DEPS} benchmark::benchmark_main)
    tolv_apply_common(${lib}_bench)
    if(M_ASIO)
      tolv_apply_asio_pch(${lib}_bench)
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
