# The plug-in kit's build: what every node plug-in compiles in, and the functions that build one.
# One file for both places a plug-in is built: this source tree (cmake/plugin_kit.cmake includes
# it) and a project of its own against the installed kit (CorvanePluginKitConfig.cmake includes
# the installed copy). The including file sets
#   CORVANE_PLUGIN_KIT_SOURCE_DIR    the folder the paths below are relative to
#   CORVANE_PLUGIN_KIT_INCLUDE_DIRS  include folders of the kit's headers (the source root and the
#                                    generated schema code) and of the flatbuffers headers
#   CORVANE_PLUGIN_KIT_DEPENDS       targets to build before the kit (optional: the schema code)
#   CORVANE_PLUGIN_KIT_VERSION       the kit's release, which every plug-in records
# and finds Boost (Boost::headers) and Threads first.
#
#   corvane_add_plugin(<target> SOURCES <source>... [LINK <target>...] [DEFINITIONS <definition>...]
#                      [NO_INJECT] [BESIDE] [OUTPUT_DIRECTORY <folder>] [OUTPUT_NAME <name>])
#
# builds <OUTPUT_NAME, default target>.so in OUTPUT_DIRECTORY (default: the current binary folder).
# The sources register their node types with CORVANE_PLUGIN_NODE (plugins/PluginKit/PluginKit.hpp).
# LINK: further libraries; they must be PIC, and a static one is best built with hidden visibility.
# NO_INJECT leaves out the exports through which the host hands over its log and frame converters
# (the plug-in then logs nothing and reads no record whose native form is newer). BESIDE: when this
# tree installs the plug-in, it goes beside the module's plug-in folder, never inside (a plug-in the
# module must not load at import). Inside this source tree with -DCORVANE_PLUGINS=OFF the call
# defines nothing: use `if(TARGET <target>)` for anything done to the target afterwards.
#
#   corvane_plugin_dependency(<plug-in> <Debian package> FIND_PACKAGE <find_package arguments>...)
#   corvane_plugin_dependency(<plug-in> <Debian package> PKG_CONFIG <prefix> <module>...)
#
# finds what a plug-in needs (a macro: the package's variables and targets land in the caller's
# scope; PKG_CONFIG gives the target PkgConfig::<prefix>). Not found: configuring fails, naming
# the Debian package and -DCORVANE_PLUGINS=OFF. With -DCORVANE_PLUGINS=OFF it looks for nothing.

# Compiled into every plug-in, relative to CORVANE_PLUGIN_KIT_SOURCE_DIR. The framework pieces go
# into one static library per build tree, from which each plug-in takes only what it uses: the
# reporting level and environment access, the count of dropped data (DropReport), the frame
# record's reading and writing steps, and the schema readers and builders.
set(CORVANE_PLUGIN_FRAMEWORK_SOURCES
    Common/DropReport.cpp
    Common/EnvironmentVariables.cpp
    Common/LogLevel.cpp
    Core/FrameRecord.cpp
    Core/Serialization/ApartLayout.cpp
    Core/Serialization/LegacyFlatbufferHelpers.cpp
    Core/Serialization/ParameterHelper_flatbuffers.cpp
    Core/Serialization/Schema.cpp
    Core/Serialization/SignalFrameHelper_flatbuffers.cpp
    Core/Serialization/VariantData.cpp)
# The kit's own pieces, linked whole into every plug-in: the kit's stamp, node-type map and
# FactoryFunctions export, the type names and declared key tables with their exports, log outputter
# and converter lookup through the host; and the inject exports.
set(CORVANE_PLUGIN_KIT_SOURCES plugins/PluginKit/PluginKit.cpp)
set(CORVANE_PLUGIN_KIT_INJECT_SOURCES plugins/PluginKit/PluginKitInject.cpp)

# What every kit target and plug-in is compiled with. In this source tree's sanitizer tree with the
# fuzz harnesses, without the fuzzer's coverage: no harness reaches a plug-in.
function(_corvane_plugin_kit_settings target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON
                                             CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(COMMAND corvane_no_fuzz_coverage)
    corvane_no_fuzz_coverage(${target})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Unique symbols would bind across plug-ins despite RTLD_LOCAL and keep a library from unloading.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

# The kit's targets, made once per build tree: corvane_plugin_kit_framework (static),
# corvane_plugin_kit and corvane_plugin_kit_inject (object libraries, linked whole). Built only
# when a plug-in needs them.
function(_corvane_plugin_kit_targets)
  if(TARGET corvane_plugin_kit_framework)
    return()
  endif()
  if(NOT CORVANE_PLUGIN_KIT_VERSION)
    message(FATAL_ERROR "CorvanePluginKit: CORVANE_PLUGIN_KIT_VERSION (the kit's release) is not set")
  endif()
  list(TRANSFORM CORVANE_PLUGIN_FRAMEWORK_SOURCES PREPEND ${CORVANE_PLUGIN_KIT_SOURCE_DIR}/ OUTPUT_VARIABLE framework)
  list(TRANSFORM CORVANE_PLUGIN_KIT_SOURCES PREPEND ${CORVANE_PLUGIN_KIT_SOURCE_DIR}/ OUTPUT_VARIABLE kit)
  list(TRANSFORM CORVANE_PLUGIN_KIT_INJECT_SOURCES PREPEND ${CORVANE_PLUGIN_KIT_SOURCE_DIR}/ OUTPUT_VARIABLE inject)
  add_library(corvane_plugin_kit_framework STATIC EXCLUDE_FROM_ALL ${framework})
  target_include_directories(corvane_plugin_kit_framework PUBLIC ${CORVANE_PLUGIN_KIT_INCLUDE_DIRS})
  target_link_libraries(corvane_plugin_kit_framework PUBLIC Boost::headers Threads::Threads)
  add_library(corvane_plugin_kit OBJECT EXCLUDE_FROM_ALL ${kit})
  target_link_libraries(corvane_plugin_kit PUBLIC corvane_plugin_kit_framework)
  target_compile_definitions(corvane_plugin_kit PRIVATE CORVANE_PLUGIN_KIT_VERSION="${CORVANE_PLUGIN_KIT_VERSION}")
  add_library(corvane_plugin_kit_inject OBJECT EXCLUDE_FROM_ALL ${inject})
  target_link_libraries(corvane_plugin_kit_inject PUBLIC corvane_plugin_kit_framework)
  foreach(target corvane_plugin_kit_framework corvane_plugin_kit corvane_plugin_kit_inject)
    _corvane_plugin_kit_settings(${target})
    if(CORVANE_PLUGIN_KIT_DEPENDS)
      add_dependencies(${target} ${CORVANE_PLUGIN_KIT_DEPENDS})
    endif()
  endforeach()
endfunction()

# A plug-in needs RTTI: the module tells node types apart by it, and the loader refuses a plug-in
# whose sources were compiled without it. Checked once the directory is read, in the flags CMake
# knows of (the build type's, the target's and its sources' options); a flag added behind CMake's
# back (a compiler wrapper) the loader still finds.
function(_corvane_plugin_check_flags target)
  set(flags ${CMAKE_CXX_FLAGS})
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
    list(APPEND flags ${CMAKE_CXX_FLAGS_${type}})
  endif()
  foreach(property COMPILE_OPTIONS COMPILE_FLAGS)
    get_target_property(value ${target} ${property})
    if(value)
      list(APPEND flags ${value})
    endif()
  endforeach()
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    foreach(property COMPILE_OPTIONS COMPILE_FLAGS)
      get_source_file_property(value ${source} ${property})
      if(value)
        list(APPEND flags ${value})
      endif()
    endforeach()
  endforeach()
  string(REPLACE ";" " " flags " ${flags} ")
  if(flags MATCHES " -fno-rtti ")
    message(FATAL_ERROR "corvane_add_plugin(${target}): compiled with -fno-rtti, but a plug-in needs RTTI (the module "
                        "tells node types apart by it and refuses a plug-in built without it)")
  endif()
endfunction()

function(corvane_add_plugin target)
  cmake_parse_arguments(ARG "NO_INJECT;BESIDE" "OUTPUT_DIRECTORY;OUTPUT_NAME" "SOURCES;LINK;DEFINITIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvane_add_plugin(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "corvane_add_plugin(${target}): no SOURCES")
  endif()
  if(DEFINED CORVANE_PLUGINS AND NOT CORVANE_PLUGINS)
    return()
  endif()
  if(DEFINED CORVANE_PLUGIN_KIT_CXX_COMPILER_ID AND
     (NOT CMAKE_CXX_COMPILER_ID STREQUAL CORVANE_PLUGIN_KIT_CXX_COMPILER_ID OR
      NOT CMAKE_CXX_COMPILER_VERSION VERSION_EQUAL CORVANE_PLUGIN_KIT_CXX_COMPILER_VERSION))
    message(WARNING "corvane_add_plugin(${target}): the module was built with ${CORVANE_PLUGIN_KIT_CXX_COMPILER_ID} "
                    "${CORVANE_PLUGIN_KIT_CXX_COMPILER_VERSION}, this plug-in is built with ${CMAKE_CXX_COMPILER_ID} "
                    "${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  _corvane_plugin_kit_targets()

  # The plug-ins of this source tree declare the key tables of their node types from the parameter
  # tables atop their headers (scripts/node_catalogue.py --emit-plugin-keys; cmake/plugin_kit.cmake
  # names the script). A plug-in built elsewhere declares its own (CORVANE_PLUGIN_KEY_TABLES) or none.
  set(key_tables)
  if(CORVANE_PLUGIN_KEY_TABLE_SCRIPT AND CORVANE_PLUGIN_INSTALL_DIR)
    set(key_tables ${CMAKE_CURRENT_BINARY_DIR}/${target}_key_tables.cpp)
    file(GLOB_RECURSE table_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_custom_command(
      OUTPUT ${key_tables}
      COMMAND ${Python3_EXECUTABLE} ${CORVANE_PLUGIN_KEY_TABLE_SCRIPT} --root ${CMAKE_SOURCE_DIR} --emit-plugin-keys
              ${key_tables} --plugin-dir ${CMAKE_CURRENT_SOURCE_DIR}
      DEPENDS ${CORVANE_PLUGIN_KEY_TABLE_SCRIPT} ${table_sources} ${CORVANE_PLUGIN_KEY_TABLE_SOURCES}
      COMMENT "Key tables of the plug-in ${target}")
  endif()

  add_library(${target} MODULE ${ARG_SOURCES} ${key_tables})
  _corvane_plugin_kit_settings(${target})
  target_link_libraries(${target} PRIVATE corvane_plugin_kit ${ARG_LINK})
  if(NOT ARG_NO_INJECT)
    target_link_libraries(${target} PRIVATE corvane_plugin_kit_inject)
  endif()
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_plugin_check_flags [[${target}]])")
  # Everything a plug-in uses must be inside it or in a library it links: the host exports nothing.
  # Only the kit's data exports are visible (Core/PluginProxies.hpp lists them).
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${ARG_OUTPUT_NAME}
                                             LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})

  # The plug-ins of this source tree (plugins/<Name>/, cmake/plugin_kit.cmake sets these): built by
  # the target corvane_plugins, installed with the module and listed for the tests.
  if(CORVANE_PLUGIN_INSTALL_DIR)
    set(destination ${CORVANE_PLUGIN_INSTALL_DIR})
    if(ARG_BESIDE)
      set(destination ${CORVANE_PLUGIN_BESIDE_INSTALL_DIR})
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION ${destination} COMPONENT plugins)
    add_dependencies(corvane_plugins ${target})
    set_property(GLOBAL APPEND PROPERTY CORVANE_TREE_PLUGINS
                 "${target}\t${destination}\t${ARG_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.so\t${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

macro(corvane_plugin_dependency _cpd_plugin _cpd_package)
  cmake_parse_arguments(_cpd "" "" "FIND_PACKAGE;PKG_CONFIG" ${ARGN})
  if(NOT DEFINED CORVANE_PLUGINS OR CORVANE_PLUGINS)
    if(_cpd_FIND_PACKAGE)
      list(GET _cpd_FIND_PACKAGE 0 _cpd_name)
      find_package(${_cpd_FIND_PACKAGE} QUIET)
      set(_cpd_found ${${_cpd_name}_FOUND})
      set(_cpd_what "find_package(${_cpd_FIND_PACKAGE})")
    elseif(_cpd_PKG_CONFIG)
      find_package(PkgConfig QUIET)
      list(GET _cpd_PKG_CONFIG 0 _cpd_prefix)
      list(SUBLIST _cpd_PKG_CONFIG 1 -1 _cpd_modules)
      set(_cpd_found FALSE)
      if(PKG_CONFIG_FOUND)
        pkg_check_modules(${_cpd_prefix} QUIET IMPORTED_TARGET ${_cpd_modules})
        set(_cpd_found ${${_cpd_prefix}_FOUND})
      endif()
      set(_cpd_what "pkg-config ${_cpd_modules}")
    else()
      message(FATAL_ERROR "corvane_plugin_dependency(${_cpd_plugin} ${_cpd_package}): "
                          "FIND_PACKAGE or PKG_CONFIG is needed")
    endif()
    if(NOT _cpd_found)
      message(FATAL_ERROR "Plug-in ${_cpd_plugin} needs the Debian package ${_cpd_package} (${_cpd_what} found "
                          "nothing): install it (apt-get install ${_cpd_package}; scripts/setup.sh installs "
                          "APT_PACKAGES), or configure with -DCORVANE_PLUGINS=OFF to build no plug-ins.")
    endif()
  endif()
endmacro()
