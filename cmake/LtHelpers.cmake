# Adds every immediate sub-folder of DIR that has a CMakeLists.txt.
function(lt_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# lt_library(NAME [DEPS lib ...]): a static library of every .cpp in the
# current folder, with src/ on the include path.
function(lt_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY LT_LIBRARIES ${name})
endfunction()

# lt_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS label ...]
#         [WRAPPER command ...]): a GoogleTest binary whose cases are
# registered in ctest as NAME.Suite.Case, each carrying the labels (`ctest -L
# label` runs them) and run through WRAPPER when given.
function(lt_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} lt_testsupport)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_WRAPPER}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    # The cases are only known when ctest runs the discovery; this script
    # runs after it and labels every case found. (A list passed through
    # PROPERTIES loses all but its first label.)
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${label_script}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()
