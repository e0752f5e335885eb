# Helpers shared by every subsystem's CMakeLists.txt.

set_property(GLOBAL PROPERTY NT_SHARED_LIBS "")

# Helpers every test may use (<ntest/command.h>, <ntest/peer.h>, ...).
add_library(nt_testsupport INTERFACE)
target_include_directories(nt_testsupport INTERFACE ${CMAKE_CURRENT_LIST_DIR}/testsupport/include)

# Adds every subfolder of the current folder that has a CMakeLists.txt.
macro(nt_add_subdirs)
  file(GLOB _nt_subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_nt_d IN LISTS _nt_subdirs)
    if(IS_DIRECTORY ${_nt_d} AND EXISTS ${_nt_d}/CMakeLists.txt)
      add_subdirectory(${_nt_d})
    endif()
  endforeach()
endmacro()

# Builds the linker version script of a shared library from its exports
# list: one exported C name a line; "c++: PATTERN" lines export C++ names
# (extern "C++" patterns such as ntshim::*); '#' starts a comment.
function(_nt_make_version_script target node out)
  set(globals "")
  set(cxx "")
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} lines)
    foreach(l IN LISTS lines)
      string(STRIP "${l}" l)
      if(l STREQUAL "" OR l MATCHES "^#")
        continue()
      endif()
      if(l MATCHES "^c\\+\\+:[ \t]*(.*)$")
        string(APPEND cxx "    ${CMAKE_MATCH_1};\n")
      else()
        string(APPEND globals "    ${l};\n")
      endif()
    endforeach()
  endforeach()
  set(text "${node} {\n  global:\n${globals}")
  if(NOT cxx STREQUAL "")
    string(APPEND text "    extern \"C++\" {\n${cxx}    };\n")
  endif()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}")
endfunction()

# nt_shared_library(<target> [OUTPUT_NAME name] [NO_PREFIX] [PRIVATE_INSTALL]
#                   SOURCES ... | SOURCE_DIRS dir...  EXPORTS file | EXPORT_DIRS dir
#                   [PUBLIC_INCLUDE dir...] [LINKS lib...] [DESCRIPTION text])
# A shared library with hidden default visibility and a version script
# listing exactly what it exports, in the symbol node <NAME>_<major>.
# A public library gets a versioned SONAME, its headers and a pkg-config
# file installed; PRIVATE_INSTALL (the shims) puts it in lib/ntstack/,
# reached by run path, without headers.
function(nt_shared_library target)
  cmake_parse_arguments(A "NO_PREFIX;PRIVATE_INSTALL" "OUTPUT_NAME;DESCRIPTION"
    "SOURCES;SOURCE_DIRS;EXPORTS;EXPORT_DIRS;PUBLIC_INCLUDE;LINKS;PRIVATE_LINKS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d IN LISTS A_SOURCE_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  set(exps ${A_EXPORTS})
  foreach(d IN LISTS A_EXPORT_DIRS)
    file(GLOB e CONFIGURE_DEPENDS ${d}/*.exports)
    list(APPEND exps ${e})
  endforeach()
  list(SORT exps)
  # One exports list per library (a second file in a folder would be a
  # second list to keep in step).
  list(LENGTH exps nexps)
  if(NOT nexps EQUAL 1)
    message(FATAL_ERROR "${target}: one exports list per library, found ${nexps}: ${exps}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${exps})
  add_library(${target} SHARED ${srcs})
  set(name ${target})
  if(A_OUTPUT_NAME)
    set(name ${A_OUTPUT_NAME})
  endif()
  string(TOUPPER "${name}_${PROJECT_VERSION_MAJOR}" node)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  _nt_make_version_script(${target} ${node} ${map} ${exps})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(NOT NT_SANITIZE AND NOT NT_FUZZ AND NOT NT_TSAN)
    target_link_options(${target} PRIVATE "-Wl,-z,defs")
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_NO_PREFIX)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
  foreach(i IN LISTS A_PUBLIC_INCLUDE)
    target_include_directories(${target} PUBLIC ${i})
  endforeach()
  target_link_libraries(${target} PUBLIC ${A_LINKS} PRIVATE ${A_PRIVATE_LINKS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY NT_SHARED_LIBS ${target})
  if(A_PRIVATE_INSTALL)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
    install(TARGETS ${target} LIBRARY DESTINATION ${NT_INSTALL_PRIVATE_LIBDIR})
    return()
  endif()
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                             INSTALL_RPATH "$ORIGIN:$ORIGIN/ntstack")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The headers of the library's include/ folder (other include folders
  # are the build's own).
  foreach(i IN LISTS A_PUBLIC_INCLUDE)
    get_filename_component(leaf ${i} NAME)
    if(leaf STREQUAL "include")
      install(DIRECTORY ${i}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
      # Which library each installed header belongs to, for the check that
      # it declares only what the library exports.
      file(GLOB_RECURSE hdrs RELATIVE ${i} CONFIGURE_DEPENDS ${i}/*.h)
      foreach(h IN LISTS hdrs)
        set_property(GLOBAL APPEND PROPERTY NT_PUBLIC_HEADERS "$<TARGET_FILE_NAME:${target}> ${h}")
      endforeach()
    endif()
  endforeach()
  _nt_pkg_config(${target} ${name} "${A_NO_PREFIX}" "${A_DESCRIPTION}" ${A_LINKS})
endfunction()

# The pkg-config file of a public library, written at install time for the
# prefix given then. Our public libraries it links become Requires.private (a
# caller links the library alone; its headers still find theirs), libtirpc
# and libcrypto too; the shims are found through the library's run path.
function(_nt_pkg_config target name no_prefix description)
  set(requires "")
  foreach(l IN LISTS ARGN)
    if(l STREQUAL "PkgConfig::TIRPC")
      list(APPEND requires libtirpc)
    elseif(l STREQUAL "OpenSSL::Crypto")
      list(APPEND requires libcrypto)
    elseif(TARGET ${l} AND NOT l MATCHES "^ntshim_" AND NOT l MATCHES "::")
      get_target_property(ln ${l} OUTPUT_NAME)
      if(NOT ln)
        set(ln ${l})
      endif()
      list(APPEND requires ${ln})
    endif()
  endforeach()
  list(JOIN requires " " requires)
  if(no_prefix)
    set(libs "\${libdir}/${name}.so")
  else()
    set(libs "-L\${libdir} -l${name}")
  endif()
  if(NOT description)
    set(description "${name}, a library of ntstack")
  endif()
  set(pc "prefix=@NT_PC_PREFIX@\nlibdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\nincludedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n"
         "Name: ${name}\nDescription: ${description}\nVersion: ${PROJECT_VERSION}\n"
         "Requires.private: ${requires}\nLibs: ${libs}\nCflags: -I\${includedir}\n")
  string(REPLACE ";" "" pc "${pc}")
  set(in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.in)
  file(WRITE ${in} "${pc}")
  install(CODE "
    get_filename_component(NT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    configure_file(\"${in}\" \"\${NT_PC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${name}.pc\" @ONLY)
    message(STATUS \"Installing: \${NT_PC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${name}.pc\")")
endfunction()

# nt_require_targets(<target> ...): the folder needs these targets of other
# folders; a missing one fails the configure with a message instead of the
# folder quietly leaving itself out.
function(nt_require_targets)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      message(FATAL_ERROR "${dir} needs the target ${t}, which is not defined (a folder missing, "
                          "or defined after this one)")
    endif()
  endforeach()
endfunction()

# nt_program(<target> SOURCES ... [LINKS ...]): an installed program.
function(nt_program target)
  cmake_parse_arguments(A "" "" "SOURCES;SOURCE_DIRS;LINKS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d IN LISTS A_SOURCE_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_LINKS} Threads::Threads)
  # What --version prints.
  target_compile_definitions(${target} PRIVATE NTSTACK_VERSION="${PROJECT_VERSION}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# nt_program_options_test(<target> <name> [UNKNOWN <option> | UNKNOWN -])
# A test of the program's --help, --version and unknown-option answers.
function(nt_program_options_test target name)
  cmake_parse_arguments(A "" "UNKNOWN" "" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT A_UNKNOWN)
    set(A_UNKNOWN --no-such-option)
  endif()
  add_test(NAME ${target}.Options
           COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/testsupport/program_options_test.sh
                   $<TARGET_FILE:${target}> ${name} ${A_UNKNOWN})
endfunction()

# nt_gtest(<target> SOURCES ... [LINKS ...] [ENV VAR=value ...] [TIMEOUT s] [LABELS ...])
# A GoogleTest program whose cases are registered with CTest one by one.
# LABELS tsan: the program is also built and run under ThreadSanitizer.
function(nt_gtest target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LINKS;ENV;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${target} ${A_SOURCES})
  if(NT_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/testsupport/lsan_fork.cpp)
  endif()
  target_link_libraries(${target} PRIVATE ${A_LINKS} nt_testsupport GTest::gtest GTest::gmock GTest::gtest_main
                                          Threads::Threads)
  # Test properties pass through a generated script that splits lists, so
  # the environment is given through `env` as the test's launcher, and a
  # test carries at most one label.
  if(A_ENV)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env ${A_ENV})
  endif()
  list(LENGTH A_LABELS nlabels)
  if(nlabels GREATER 1)
    message(FATAL_ERROR "nt_gtest(${target}): at most one label")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY NT_TSAN_TARGETS ${target})
  endif()
endfunction()

# nt_bench(<target> SOURCES ... [LINKS ...]): a Google Benchmark program (not run by the tests).
function(nt_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS} nt_testsupport benchmark::benchmark Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench/common)
  set_property(GLOBAL APPEND PROPERTY NT_BENCHES ${target})
endfunction()

# nt_fuzz(<target> SOURCES ... [LINKS ...]): a libFuzzer target, run for a bounded time by `make test`.
function(nt_fuzz target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS} Threads::Threads)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NT_FUZZERS ${target})
endfunction()

# The test that no shared library of ours exports a name that libc, libm,
# libstdc++, libgcc_s or libtirpc also define.
function(nt_add_export_check)
  get_property(libs GLOBAL PROPERTY NT_SHARED_LIBS)
  if(NOT libs)
    return()
  endif()
  set(files "")
  foreach(l IN LISTS libs)
    list(APPEND files $<TARGET_FILE:${l}>)
  endforeach()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME exported_names_do_not_clash
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_exports.py ${files})
endfunction()

find_package(Threads REQUIRED)

# nt_gtests_in(<prefix> DIR dir LINKS ... [ENV ...] [LABELS ...]
#              [OTHER_STEMS stem... OTHER_LINKS ...]): one GoogleTest program per
# dir/*_test.cpp, named <prefix>_<stem>; the stems of OTHER_STEMS link
# OTHER_LINKS instead of LINKS.
function(nt_gtests_in prefix)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LINKS;ENV;LABELS;OTHER_STEMS;OTHER_LINKS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  set(made "")
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(tgt ${prefix}_${stem})
    set(links ${A_LINKS})
    if(stem IN_LIST A_OTHER_STEMS)
      set(links ${A_OTHER_LINKS})
    endif()
    nt_gtest(${tgt} SOURCES ${t} LINKS ${links} ENV ${A_ENV} TIMEOUT ${A_TIMEOUT} LABELS ${A_LABELS})
    list(APPEND made ${tgt})
  endforeach()
  set(NT_LAST_TESTS ${made} PARENT_SCOPE)
endfunction()

# nt_shim(<name> [LINKS ...]): the shim library ntshim_<name> made of the
# folder's *.cpp files, exporting what its one *.exports file lists, with its
# headers under include/ and one test program per tests/*_test.cpp.
function(nt_shim name)
  cmake_parse_arguments(A "" "" "LINKS;TEST_LINKS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  nt_shared_library(ntshim_${name} PRIVATE_INSTALL
    SOURCE_DIRS ${dir}
    EXPORT_DIRS ${dir}
    PUBLIC_INCLUDE ${dir}/include
    LINKS ntshim_root ${A_LINKS})
  nt_gtests_in(ntshim_${name} DIR ${dir}/tests LINKS ntshim_${name} ntshim_testroot ${A_TEST_LINKS})
endfunction()

# nt_rpcgen_library(<target> X <file.x> [SVC_VAR <var>]): the rpcgen codecs of
# a protocol description as a static library <target> (header <name>.h and
# <name>_xdr.c, over libtirpc), for the stand-in peers and the byte-level
# tests. With SVC_VAR, rpcgen's dispatcher source (-m) is also made and its
# path set in <var>. Outputs are removed before each run: rpcgen refuses to
# write over them.
function(nt_rpcgen_library target)
  cmake_parse_arguments(A "" "X;SVC_VAR" "" ${ARGN})
  find_program(NT_RPCGEN rpcgen)
  if(NOT NT_RPCGEN)
    message(FATAL_ERROR "rpcgen not found (Debian package rpcsvc-proto): the stand-in peers need it")
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NT_TIRPC REQUIRED libtirpc)
  get_filename_component(name ${A_X} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${out})
  set(outputs ${out}/${name}.h ${out}/${name}_xdr.c)
  set(svc_cmd "")
  if(A_SVC_VAR)
    list(APPEND outputs ${out}/${name}_svc.c)
    set(svc_cmd COMMAND ${NT_RPCGEN} -m -o ${name}_svc.c ${name}.x)
    set(${A_SVC_VAR} ${out}/${name}_svc.c PARENT_SCOPE)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${outputs}
    COMMAND ${CMAKE_COMMAND} -E copy ${A_X} ${out}/${name}.x
    COMMAND ${NT_RPCGEN} -h -o ${name}.h ${name}.x
    COMMAND ${NT_RPCGEN} -c -o ${name}_xdr.c ${name}.x
    ${svc_cmd}
    WORKING_DIRECTORY ${out}
    DEPENDS ${A_X}
    VERBATIM)
  add_library(${target} STATIC ${out}/${name}_xdr.c ${out}/${name}.h)
  target_include_directories(${target} PUBLIC ${out} ${NT_TIRPC_INCLUDE_DIRS})
  target_link_libraries(${target} PUBLIC ${NT_TIRPC_LINK_LIBRARIES})
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
