# One library per component: include/<component>/ holds the headers, src/ the sources.
#   zv_library(<target> [DEPS <targets...>] [SOURCES <files...> | EXCLUDE <files...>])
# A program of a component, built into <build>/bin.
#   zv_program(<target> SOURCES <files...> [DEPS <targets...>])
# Tests of a component: every tests/*.cpp into one GoogleTest program, which links the shared
# test helpers (support_testing) as well.
#   zv_tests(<target> [DEPS <targets...>])
# Benchmarks: every bench/*.cpp of the component into one Google Benchmark program.
#   zv_benchmarks(<target> [DEPS <targets...>])
# Fuzz targets (fuzz preset only): tests/fuzz/<name>.cpp of the component becomes the libFuzzer
# program fuzz_<name> in <build>/fuzz/<name>/, beside its dictionary (dict), its seed corpus
# (seeds/, each file named by the SHA-1 of its content) and extra libFuzzer flags (options).
#   zv_fuzz(<name> DEPS <targets...> DICT <file> SEEDS <files, directories, globs...>
#           [OPTIONS <flags...>])
# DICT and SEEDS are relative to the project's root; a directory gives every file below it, a
# glob every matching file below its directory.

# A source that is listed (in SOURCES or EXCLUDE, or as a program's) and not there stops the
# configure step, naming it, so that a renamed or misspelled file cannot leave a target short.
function(zv_require_sources what)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${what}: listed source does not exist: ${file}")
    endif()
  endforeach()
endfunction()

function(zv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    zv_require_sources(${target} ${ARG_SOURCES})
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    list(TRANSFORM ARG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    zv_require_sources(${target} ${ARG_EXCLUDE})
    foreach(file IN LISTS ARG_EXCLUDE)
      list(REMOVE_ITEM sources ${file})
    endforeach()
  endif()
  if(NOT sources)
    message(FATAL_ERROR "${target}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

function(zv_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  zv_require_sources(${target} ${ARG_SOURCES})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

function(zv_tests target)
  if(NOT ZV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} support_testing GTest::gtest GTest::gtest_main)
  # Tests find their fixtures and the built programs through these.
  target_compile_definitions(${target} PRIVATE
    ZV_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ZV_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "ZV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(zv_benchmarks target)
  if(NOT ZV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

function(zv_fuzz name)
  if(NOT ZV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DICT" "DEPS;SEEDS;OPTIONS" ${ARGN})
  set(target fuzz_${name})
  set(out ${PROJECT_BINARY_DIR}/fuzz/${name})
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} support_testing)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out})
  add_dependencies(fuzz ${target})

  configure_file(${PROJECT_SOURCE_DIR}/${ARG_DICT} ${out}/dict COPYONLY)
  list(JOIN ARG_OPTIONS " " options)
  file(WRITE ${out}/options "${options}\n")
  file(REMOVE_RECURSE ${out}/seeds)
  foreach(seed IN LISTS ARG_SEEDS)
    set(seed ${PROJECT_SOURCE_DIR}/${seed})
    if(IS_DIRECTORY ${seed})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${seed}/*)
    else()
      file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${seed})
    endif()
    if(NOT files)
      message(FATAL_ERROR "fuzz target ${name}: no seed at ${seed}")
    endif()
    foreach(file IN LISTS files)
      file(SHA1 ${file} hash)
      configure_file(${file} ${out}/seeds/${hash} COPYONLY)
    endforeach()
  endforeach()
endfunction()
