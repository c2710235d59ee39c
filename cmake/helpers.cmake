# quib_test(NAME LABELS <labels...> SOURCES <files...> LIBS <targets...>
#           [ENV <VAR=value...>] [FULL_DISK <gtest filter>] [LAUNCHER <program>])
# One GoogleTest executable registered as one ctest test with the given labels.
# Label "asan" also runs it in the AddressSanitizer build, "tsan" in the
# ThreadSanitizer build. In a sanitizer build only tests with that label are
# built at all.
# A program in which a test skips ends with 77, which ctest reports as
# skipped (tests/common/gtest_main.cpp). FULL_DISK names the tests that need
# root to mount a small full file system: they run as a ctest test of their
# own, NAME_full_disk, so that their skip shows without hiding the others.
# LAUNCHER runs the program through that script, which gets its path.
function(quib_test name)
  cmake_parse_arguments(T "" "FULL_DISK;LAUNCHER" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  if(QUIB_SANITIZE AND NOT QUIB_SANITIZE IN_LIST T_LABELS)
    return()
  endif()
  if(NOT TARGET quib_gtest_main)
    add_library(quib_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/common/gtest_main.cpp)
    target_link_libraries(quib_gtest_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest quib_gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(command ${name})
  if(T_LAUNCHER)
    set(command ${T_LAUNCHER} $<TARGET_FILE:${name}>)
  endif()
  if(T_FULL_DISK)
    add_test(NAME ${name} COMMAND ${command} --gtest_filter=-${T_FULL_DISK})
    add_test(NAME ${name}_full_disk COMMAND ${command} --gtest_filter=${T_FULL_DISK})
    set(tests ${name} ${name}_full_disk)
  else()
    add_test(NAME ${name} COMMAND ${command})
    set(tests ${name})
  endif()
  set(env "CORVANE_DISABLE_TELEMETRY=1;QUIB_REV_BUILD_DIR=${PROJECT_BINARY_DIR};QUIB_REV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_ENV)
    list(APPEND env ${T_ENV})
  endif()
  # The time-out guards against a hang; a program of many end-to-end tests
  # on a loaded machine takes minutes.
  set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}" TIMEOUT 1800
    SKIP_RETURN_CODE 77)
endfunction()

# quib_fuzz_coverage(<targets...>)
# Gives every static library of this project among the targets, and among
# the libraries they link (directly or through others), the coverage
# instrumentation of the fuzz build, so that a fuzz target is guided by the
# branches of the code it drives and not only by its own. Libraries from
# outside (DuckDB, zlib, libdeflate, OpenSSL) stay as they are. In the
# sanitizer build the sanitizer runtime supplies the coverage callbacks to
# the other programs that link these libraries.
function(quib_fuzz_coverage)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo lib)
    if(lib MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(lib ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(covered ${lib} QUIB_FUZZ_COVERAGE)
    if(NOT covered)
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
      set_target_properties(${lib} PROPERTIES QUIB_FUZZ_COVERAGE ON)
    endif()
    get_target_property(linked ${lib} LINK_LIBRARIES)
    if(linked)
      list(APPEND todo ${linked})
    endif()
  endwhile()
endfunction()

# quib_fuzz(NAME SOURCES <files...> LIBS <targets...> [CORPUS dir])
# A libFuzzer target, built only with QUIB_FUZZ, plus a ctest smoke run of
# QUIB_FUZZ_SECONDS labelled "fuzz". The libraries it reaches carry coverage
# instrumentation (quib_fuzz_coverage).
function(quib_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT QUIB_FUZZ)
    return()
  endif()
  quib_fuzz_coverage(${F_LIBS})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(corpus_args)
  if(F_CORPUS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${work})
    set(corpus_args ${work} ${F_CORPUS})
  endif()
  add_test(NAME ${name}_smoke COMMAND ${name} -max_total_time=${QUIB_FUZZ_SECONDS} -print_final_stats=1 ${corpus_args})
  set_tests_properties(${name}_smoke PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()

# Libraries that sanitizer builds need too (decoders, runtime) are ordinary
# targets; nothing special is needed for them.
