# Project conventions: one static library per subsystem folder.
#
#   qh_library(NAME <name> DIRS <dir>... [EXCLUDE <dir>...] [DEPS <lib>...]
#              [TEST_DEPS <lib>...] [PUBLIC_INCLUDES <dir>...] [PRIVATE_INCLUDES <dir>...]
#              [ACYCLIC_DIRS <dir>...] [TSAN | TSAN_TESTS <regex>])
#
# Sources are every *.cpp below DIRS that is not a *_test.cpp, *_fuzz.cpp or
# under a testdata/ folder. Every *_test.cpp becomes part of one GoogleTest
# binary <name>_tests, discovered by CTest. Every *_fuzz.cpp becomes a
# libFuzzer target <stem>_fuzz when QH_FUZZ is on. TSAN labels the tests
# "tsan", which `./run test tsan` runs under ThreadSanitizer; TSAN_TESTS
# labels only those whose names ("<name>.<Suite>.<Test>") match the regex.
# Files under a testsupport/ folder form <name>_testsupport, linked into the
# tests and fuzz targets (and available to other subsystems' tests).
# PRIVATE_INCLUDES hold the library's internals: they are on its own include
# path and its test support's, so only tests (and what links the test support)
# reach them besides the library itself.
#
# DEPS are the libraries a library may use; TEST_DEPS those its tests and test
# support may use. qh_check_library_graph, run once every library is declared,
# fails configuration on a cycle among them, and the test library_includes
# (scripts/check_includes.py) fails on an #include of a library not reached
# through them. ACYCLIC_DIRS are folders of the library whose own files'
# includes may form no circle among them (the same test checks it).

function(qh_library)
  cmake_parse_arguments(Q "TSAN" "NAME;TSAN_TESTS" "DIRS;EXCLUDE;DEPS;TEST_DEPS;PUBLIC_INCLUDES;PRIVATE_INCLUDES;ACYCLIC_DIRS" ${ARGN})
  set(all_cpp "")
  foreach(d ${Q_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND all_cpp ${found})
  endforeach()
  set(lib_src "")
  set(test_src "")
  set(fuzz_src "")
  set(support_src "")
  foreach(f ${all_cpp})
    set(skip FALSE)
    # A glob under DIRS "." yields "..././sub/..."; compare normalised paths.
    set(normalised "${f}")
    cmake_path(NORMAL_PATH normalised)
    foreach(x ${Q_EXCLUDE})
      if(normalised MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/${x}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip OR f MATCHES "/testdata/")
      continue()
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_src ${f})
    elseif(f MATCHES "/testsupport/")
      list(APPEND support_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  set_property(GLOBAL APPEND PROPERTY QH_LIBRARIES ${Q_NAME})
  set_property(GLOBAL PROPERTY QH_DEPS_${Q_NAME} ${Q_DEPS})
  set_property(GLOBAL PROPERTY QH_TEST_DEPS_${Q_NAME} ${Q_TEST_DEPS})
  foreach(kind DIRS EXCLUDE ACYCLIC_DIRS)
    set(absolute "")
    foreach(d ${Q_${kind}})
      set(abs "${CMAKE_CURRENT_SOURCE_DIR}/${d}")
      cmake_path(NORMAL_PATH abs)
      list(APPEND absolute ${abs})
    endforeach()
    set(abs_${kind} ${absolute})
  endforeach()
  set_property(GLOBAL PROPERTY QH_HOME_${Q_NAME} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY QH_DIRS_${Q_NAME} ${abs_DIRS})
  set_property(GLOBAL PROPERTY QH_EXCLUDE_${Q_NAME} ${abs_EXCLUDE})
  set_property(GLOBAL PROPERTY QH_ACYCLIC_${Q_NAME} ${abs_ACYCLIC_DIRS})
  if(support_src)
    set_property(GLOBAL PROPERTY QH_SUPPORT_${Q_NAME} TRUE)
  endif()

  if(NOT Q_PUBLIC_INCLUDES)
    set(Q_PUBLIC_INCLUDES ${PROJECT_SOURCE_DIR})
  endif()
  set_property(GLOBAL PROPERTY QH_ROOTS_${Q_NAME} ${Q_PUBLIC_INCLUDES} ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY QH_PRIVATE_${Q_NAME} ${Q_PRIVATE_INCLUDES})

  if(lib_src)
    add_library(${Q_NAME} STATIC ${lib_src})
    target_include_directories(${Q_NAME} PUBLIC ${Q_PUBLIC_INCLUDES} ${PROJECT_SOURCE_DIR})
    target_include_directories(${Q_NAME} PRIVATE ${Q_PRIVATE_INCLUDES})
    target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    add_library(${Q_NAME} INTERFACE)
    target_include_directories(${Q_NAME} INTERFACE ${Q_PUBLIC_INCLUDES} ${PROJECT_SOURCE_DIR})
    target_link_libraries(${Q_NAME} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()

  if(support_src)
    add_library(${Q_NAME}_testsupport STATIC ${support_src})
    target_link_libraries(${Q_NAME}_testsupport PUBLIC ${Q_NAME} ${Q_TEST_DEPS} GTest::gtest GTest::gmock)
    target_include_directories(${Q_NAME}_testsupport PUBLIC ${Q_PRIVATE_INCLUDES})
    target_compile_definitions(${Q_NAME}_testsupport PUBLIC
      QH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QH_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(support_lib ${Q_NAME}_testsupport)
  else()
    set(support_lib "")
  endif()

  if(test_src AND NOT QH_FUZZ)
    add_executable(${Q_NAME}_tests ${test_src})
    target_link_libraries(${Q_NAME}_tests PRIVATE ${Q_NAME} ${support_lib} ${Q_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${Q_NAME}_tests PRIVATE ${Q_PRIVATE_INCLUDES})
    target_compile_definitions(${Q_NAME}_tests PRIVATE
      QH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QH_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # The library's name in front keeps test names unique across binaries.
    # A parameter's printed value is no part of a name: for a struct it is
    # its bytes, pointers and all, so the name would change with every build.
    gtest_discover_tests(${Q_NAME}_tests
      TEST_PREFIX "${Q_NAME}."
      NO_PRETTY_VALUES
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${Q_NAME} TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
    # gtest_discover_tests splits list-valued properties, so the second
    # label is set on the discovered tests after they have been added.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${Q_NAME}_tests_labels.cmake)
    if(Q_TSAN)
      file(WRITE ${label_file}
        "if(${Q_NAME}_tests_TESTS)\n"
        "  set_tests_properties(\${${Q_NAME}_tests_TESTS} PROPERTIES LABELS \"${Q_NAME};tsan\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
    elseif(Q_TSAN_TESTS)
      file(WRITE ${label_file}
        "foreach(test IN LISTS ${Q_NAME}_tests_TESTS)\n"
        "  if(test MATCHES \"${Q_TSAN_TESTS}\")\n"
        "    set_tests_properties(\${test} PROPERTIES LABELS \"${Q_NAME};tsan\")\n"
        "  endif()\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
    endif()
    # Tests that cut the power of a loop-mounted disk run one at a time: under load, each one's unmounts and
    # device releases wait on the kernel's work for the others.
    set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${Q_NAME}_tests_locks.cmake)
    file(WRITE ${lock_file}
      "foreach(test IN LISTS ${Q_NAME}_tests_TESTS)\n"
      "  if(test MATCHES \"PowerCut\")\n"
      "    set_tests_properties(\${test} PROPERTIES RESOURCE_LOCK power_cut_disk)\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
  endif()

  if(QH_FUZZ)
    foreach(f ${fuzz_src})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE ${Q_NAME} ${support_lib} -fsanitize=fuzzer)
      target_include_directories(${stem} PRIVATE ${Q_PRIVATE_INCLUDES})
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
      get_filename_component(fdir ${f} DIRECTORY)
      set_property(GLOBAL APPEND PROPERTY QH_FUZZ_TARGETS "${stem}|${fdir}")
    endforeach()
  endif()
endfunction()

# Every project library's link edges, checked once all are declared: a library
# may use only those below it, so a cycle fails configuration. The graph is also
# written out for the test library_includes, which fails when a file includes a
# header of a library its own library does not depend on.
function(qh_check_library_graph)
  get_property(libs GLOBAL PROPERTY QH_LIBRARIES)
  get_property(generated GLOBAL PROPERTY QH_GENERATED_LIBRARIES)
  set(graph_text "")
  foreach(lib ${libs} ${generated})
    set(fields "")
    foreach(kind HOME DIRS EXCLUDE DEPS TEST_DEPS ROOTS PRIVATE ACYCLIC)
      get_property(values GLOBAL PROPERTY QH_${kind}_${lib})
      list(JOIN values "\\;" joined)
      list(APPEND fields "${joined}")
    endforeach()
    list(JOIN fields "|" line)
    string(APPEND graph_text "${lib}|${line}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/library-graph.txt "${graph_text}")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME library_includes
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_includes.py
                   ${PROJECT_BINARY_DIR}/library-graph.txt)
  add_test(NAME library_includes_self_test
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_includes.py --self-test)
  set_tests_properties(library_includes library_includes_self_test PROPERTIES LABELS build)

  # Nodes are the libraries and their test support libraries; a support library
  # links its library and the TEST_DEPS.
  set(nodes "")
  foreach(lib ${libs})
    list(APPEND nodes ${lib})
    get_property(deps GLOBAL PROPERTY QH_DEPS_${lib})
    set(edges_${lib} ${deps})
    get_property(has_support GLOBAL PROPERTY QH_SUPPORT_${lib})
    if(has_support)
      list(APPEND nodes ${lib}_testsupport)
      get_property(test_deps GLOBAL PROPERTY QH_TEST_DEPS_${lib})
      set(edges_${lib}_testsupport ${lib} ${test_deps})
    endif()
  endforeach()
  foreach(node ${nodes})
    set(kept "")
    foreach(dep ${edges_${node}})
      if(dep IN_LIST nodes)
        list(APPEND kept ${dep})
      endif()
    endforeach()
    set(edges_${node} ${kept})
  endforeach()

  # Peel off, round by round, every node whose dependencies are all gone.
  set(left ${nodes})
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    set(next "")
    foreach(node ${left})
      set(blocked FALSE)
      foreach(dep ${edges_${node}})
        if(dep IN_LIST left)
          set(blocked TRUE)
          break()
        endif()
      endforeach()
      if(blocked)
        list(APPEND next ${node})
      else()
        set(changed TRUE)
      endif()
    endforeach()
    set(left ${next})
  endwhile()
  if(NOT left)
    return()
  endif()

  # Every node left has a dependency among the others left: walk them until
  # one repeats, and the walk from its first visit is a cycle.
  list(GET left 0 node)
  set(path "")
  while(NOT node IN_LIST path)
    list(APPEND path ${node})
    foreach(dep ${edges_${node}})
      if(dep IN_LIST left)
        set(node ${dep})
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path ${node} start)
  list(SUBLIST path ${start} -1 cycle)
  list(APPEND cycle ${node})
  list(JOIN cycle " -> " text)
  message(FATAL_ERROR "Library dependency cycle: ${text}\n"
          "A library's DEPS (and its test support's TEST_DEPS) may name only "
          "libraries below it.")
endfunction()

# A Google Benchmark binary in bench/.
function(qh_bench NAME)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${B_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY QH_BENCH_TARGETS ${NAME})
endfunction()

# Lists for ./run: the fuzz targets (name|source folder) and the benchmarks.
function(qh_write_target_lists)
  get_property(fuzz GLOBAL PROPERTY QH_FUZZ_TARGETS)
  get_property(benches GLOBAL PROPERTY QH_BENCH_TARGETS)
  string(REPLACE ";" "\n" fuzz_text "${fuzz}")
  string(REPLACE ";" "\n" bench_text "${benches}")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${fuzz_text}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/bench-targets.txt "${bench_text}\n")
endfunction()
