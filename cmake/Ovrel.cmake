# Warnings are errors in our own code only; system headers stay outside (-isystem).
# g++'s warnings are the ones that fail a build: clang in the fuzz build (OVREL_FUZZ) warns of more in code that
# g++ accepts, and there only shows them.
function(ovrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(OVREL_FUZZ)
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
endfunction()

# ovrel_program(<target>): a program a user runs, built into bin/ beside the recorder.
function(ovrel_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OVREL_BIN_DIR})
endfunction()

# ovrel_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#                 [TEST_PREFIX <prefix>] [CHILD_SUITES <suites...>] [SERIAL])
# One test executable; every GoogleTest case becomes its own CTest test so ctest can run them in parallel.
# CHILD_SUITES are suites the executable runs in a child process of its own tests; they are not tests.
# SERIAL tests measure live timing (audio against video, say) and run alone, not beside a loaded machine's others.
function(ovrel_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;LABELS;CHILD_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  ovrel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(filter "")
  if(ARG_CHILD_SUITES)
    list(TRANSFORM ARG_CHILD_SUITES APPEND ".*")
    list(JOIN ARG_CHILD_SUITES ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  gtest_discover_tests(${name}
    ${filter}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${ARG_TEST_PREFIX}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_SERIAL} LABELS "${ARG_LABELS}")
endfunction()

# ovrel_library_targets(<out var> <folder>): the library targets with sources (static, shared, module and
# object libraries) made in <folder> and the folders below it, for what is done to each of them once the whole
# tree is configured.
function(ovrel_library_targets out folder)
  set(found)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child ${folders})
    ovrel_library_targets(below ${child})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# ovrel_thread_safety_cases(TARGET <target> SOURCE <file> ACCEPTED <test> REJECTED <test prefix>
#                           CASES <NAME|complaint>...)
# With OVREL_THREAD_SAFETY on, tests that the clang check (ovrel_thread_safety_flags) reads <file> as <target>
# sees it: accepted as it is, and rejected with the complaint once VIOLATION_<NAME> is defined. A case passes
# on its complaint only; -Werror=thread-safety makes that complaint a failed compile.
function(ovrel_thread_safety_cases)
  cmake_parse_arguments(ARG "" "TARGET;SOURCE;ACCEPTED;REJECTED" "CASES" ${ARGN})
  if(NOT OVREL_THREAD_SAFETY)
    return()
  endif()
  ovrel_thread_safety_flags(command ${ARG_TARGET})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  add_test(NAME ${ARG_ACCEPTED} COMMAND ${command} ${source} COMMAND_EXPAND_LISTS)
  foreach(violation ${ARG_CASES})
    string(REPLACE "|" ";" parts "${violation}")
    list(GET parts 0 name)
    list(GET parts 1 complaint)
    add_test(NAME ${ARG_REJECTED}${name} COMMAND ${command} -DVIOLATION_${name} ${source} COMMAND_EXPAND_LISTS)
    set_tests_properties(${ARG_REJECTED}${name} PROPERTIES PASS_REGULAR_EXPRESSION "${complaint}")
  endforeach()
endfunction()

# ovrel_platform_library(<name> [DEPS <targets...>])
# A platform framework folder: public headers in include/<name>/, sources in src/ (picked up as they are
# added), tests in tests/. Without sources yet it is a header-only target.
function(ovrel_platform_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    ovrel_warnings(${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
endfunction()

# ovrel_public_include(<target> <folder>): the folder on the include path of the target and of its users.
function(ovrel_public_include target folder)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${folder})
  else()
    target_include_directories(${target} PUBLIC ${folder})
  endif()
endfunction()

# ovrel_include_root(<target> <prefix> <folder>)
# Gives the target an include root of its own in the build tree, where <prefix> (a path such as "media" or
# "media/muxer") names <folder>: "<prefix>/X.h" then finds the target's headers and nothing else of the tree,
# so a target sees on its include path only what it links.
function(ovrel_include_root target prefix folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${prefix})
    file(CREATE_LINK ${folder} ${root}/${prefix} SYMBOLIC)
  endif()
  ovrel_public_include(${target} ${root})
endfunction()

# ovrel_include_files(<target> <prefix> <headers...>)
# As ovrel_include_root, for a target that shares its folder with others: "<prefix>/X.h" finds only the headers
# named, so each of the targets of one folder shows on its include path what it owns and nothing else.
function(ovrel_include_files target prefix)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root}/${prefix})
  foreach(header ${ARGN})
    get_filename_component(leaf ${header} NAME)
    if(NOT IS_SYMLINK ${root}/${prefix}/${leaf})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${prefix}/${leaf} SYMBOLIC)
    endif()
  endforeach()
  ovrel_public_include(${target} ${root})
endfunction()

# ovrel_module_library(<name> SOURCES <files...> [PREFIX <include prefix>] [HEADERS <files...>] [DEPS <targets...>])
# A system-code module: headers and sources side by side in the folder, included by module path
# ("media/HlsEncoder.h", "ZovovereZuv/PrintWithPrepend.h"); the prefix defaults to the folder's name. Without
# sources it is a header-only target. HEADERS, for a folder of several targets, names the headers this one owns;
# without it the whole folder is the target's.
function(ovrel_module_library name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(NOT ARG_PREFIX)
    get_filename_component(ARG_PREFIX ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    ovrel_warnings(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(ARG_HEADERS)
    ovrel_include_files(${name} ${ARG_PREFIX} ${ARG_HEADERS})
  else()
    ovrel_include_root(${name} ${ARG_PREFIX} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# ovrel_fuzz_target(<name> SOURCES <files...> LIBS <targets...> FAULT <text> [SEEDS <folder>] [DICT <file>]
#                   [OPTIONS <libFuzzer options...>])
# A libFuzzer target of the fuzz build (OVREL_FUZZ, see the top CMakeLists.txt), linked with the real targets it
# exercises, which that build compiles instrumented. scripts/fuzz-all runs it from fuzz/targets.txt in the build
# tree: <name> is what it is called there, FAULT the fault the target itself checks for ("failed round trip"),
# SEEDS its seed inputs, DICT its dictionary and OPTIONS its own libFuzzer options (-max_len=2048).
function(ovrel_fuzz_target name)
  cmake_parse_arguments(ARG "" "FAULT;SEEDS;DICT" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT OVREL_FUZZ)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "fuzz_${name}" target)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(ovrel_fuzz ${target})
  foreach(path SEEDS DICT)
    if(ARG_${path})
      get_filename_component(ARG_${path} ${ARG_${path}} ABSOLUTE)
    endif()
  endforeach()
  list(JOIN ARG_OPTIONS " " options)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt
       "${name}|${CMAKE_BINARY_DIR}/fuzz/${target}|${ARG_FAULT}|${ARG_SEEDS}|${ARG_DICT}|${options}\n")
endfunction()
