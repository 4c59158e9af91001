# Node plug-ins: the plug-in kit (plugins/PluginKit/), the plug-ins of this tree (plugins/<Name>/)
# and the installable kit for plug-ins built outside it.
#
# The plug-ins of this tree build with -DCORVANE_PLUGINS=ON, the default of every tree but a fuzz
# tree of its own: in build/ and in the sanitizer tree, whose Python tests run them under the
# sanitizers (without the fuzzer's coverage there: no harness reaches a plug-in). Each one lands in
# ${CMAKE_BINARY_DIR}/plugins/<Name>/, outside the module's own plug-in folder (python/Nodes), so an
# ordinary test run loads none; a test names the folders it wants in CORVANE_NODE_PATH. The target
# corvane_plugins builds them all. `pip install .` installs them (component plugins) into
# PyCorvane/Nodes/, where the module loads them at import; one marked BESIDE goes into
# PyCorvane/HostNodes/ instead, beside that folder. ${CMAKE_BINARY_DIR}/plugins/plugins.txt lists
# them for the tests: name, install folder, library and source folder, tab-separated, a line each.
#
# The installable kit: the kit's sources, the headers of Common/ and Core/ with the generated schema
# code, and CorvanePluginKitConfig.cmake with the same corvane_add_plugin. Installed as component
# plugin_kit into PyCorvane/PluginKit/, beside the module: `pip install .` installs it with the
# module, and
#   cmake --install build --component plugin_kit --prefix <folder>
# gives the kit of a build tree in <folder>/PyCorvane/PluginKit.
# The plug-ins that reach Python share the pybind11 precompiled header (corvane_share_pch).
include(${CMAKE_SOURCE_DIR}/cmake/precompiled_headers.cmake)

set(CORVANE_PLUGINS_DEFAULT ON)
if(CORVANE_FUZZ AND NOT CORVANE_SANITIZE)
  set(CORVANE_PLUGINS_DEFAULT OFF)
endif()
option(CORVANE_PLUGINS "Build the node plug-ins of plugins/<Name>/ (default: ON but in a fuzz tree of its own)"
       ${CORVANE_PLUGINS_DEFAULT})

# The kit in this tree: its sources from here, its headers from here and the generated schema code.
set(CORVANE_PLUGIN_KIT_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CORVANE_PLUGIN_KIT_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${CORVANE_GENERATED_DIR} ${FLATBUFFERS_INCLUDE_DIR})
set(CORVANE_PLUGIN_KIT_DEPENDS corvane_schema)
set(CORVANE_PLUGIN_KIT_VERSION ${PROJECT_VERSION})
include(${CMAKE_SOURCE_DIR}/plugins/PluginKit/cmake/CorvanePluginKit.cmake)
_corvane_plugin_kit_targets()

# --- the plug-ins of this tree ---
add_custom_target(corvane_plugins)
# Each declares the key tables of its node types, made from its headers by this script (with the
# files the script names beside a plug-in's own: the Python-class node's header for ScriptHost).
set(CORVANE_PLUGIN_KEY_TABLE_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/node_catalogue.py)
set(CORVANE_PLUGIN_KEY_TABLE_SOURCES ${CMAKE_SOURCE_DIR}/python/PythonNode.hpp)
set(CORVANE_PLUGIN_INSTALL_DIR PyCorvane/Nodes)
set(CORVANE_PLUGIN_BESIDE_INSTALL_DIR PyCorvane/HostNodes)
file(GLOB CORVANE_PLUGIN_LISTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/plugins/*/CMakeLists.txt)
foreach(plugin_list ${CORVANE_PLUGIN_LISTS})
  get_filename_component(plugin_dir ${plugin_list} DIRECTORY)
  add_subdirectory(${plugin_dir})
endforeach()
unset(CORVANE_PLUGIN_INSTALL_DIR)
unset(CORVANE_PLUGIN_BESIDE_INSTALL_DIR)
unset(CORVANE_PLUGIN_KEY_TABLE_SCRIPT)
unset(CORVANE_PLUGIN_KEY_TABLE_SOURCES)
get_property(CORVANE_TREE_PLUGINS GLOBAL PROPERTY CORVANE_TREE_PLUGINS)
list(JOIN CORVANE_TREE_PLUGINS "\n" CORVANE_TREE_PLUGIN_LINES)
if(CORVANE_TREE_PLUGIN_LINES)
  string(APPEND CORVANE_TREE_PLUGIN_LINES "\n")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/plugins/plugins.txt CONTENT "${CORVANE_TREE_PLUGIN_LINES}" @ONLY)

# --- the installable kit ---
set(CORVANE_PLUGIN_KIT_DESTINATION PyCorvane/PluginKit)
configure_file(${CMAKE_SOURCE_DIR}/plugins/PluginKit/cmake/CorvanePluginKitConfig.cmake.in
               ${CMAKE_BINARY_DIR}/plugin_kit/CorvanePluginKitConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/plugin_kit/CorvanePluginKitConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/plugin_kit/CorvanePluginKitConfig.cmake
              ${CMAKE_BINARY_DIR}/plugin_kit/CorvanePluginKitConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/plugins/PluginKit/cmake/CorvanePluginKit.cmake
              ${CMAKE_SOURCE_DIR}/plugins/PluginKit/cmake/CorvanePluginInterface.cmake
        DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION} COMPONENT plugin_kit)

# Headers: plug-ins are built with the node base, the exceptions and the schema readers and
# builders, exactly as the core defines them.
foreach(folder Common Core plugins/PluginKit)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${folder}/ DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/include/${folder}
          COMPONENT plugin_kit FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h" PATTERN "cmake" EXCLUDE)
endforeach()
install(FILES ${CORVANE_SCHEMA_HEADER} DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/include/Core/Serialization
        COMPONENT plugin_kit)

# Sources: the kit's one list (CorvanePluginKit.cmake), each under its own path.
foreach(source ${CORVANE_PLUGIN_FRAMEWORK_SOURCES} ${CORVANE_PLUGIN_KIT_SOURCES} ${CORVANE_PLUGIN_KIT_INJECT_SOURCES})
  get_filename_component(folder ${source} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${source} DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/src/${folder}
          COMPONENT plugin_kit)
endforeach()
