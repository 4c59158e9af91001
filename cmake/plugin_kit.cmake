# The installable plug-in kit: what a node plug-in built outside this tree needs (the kit's
# sources, the headers of Common/ and Core/ with the generated schema code, and
# CorvanePluginKitConfig.cmake with corvane_add_plugin). Installed as component plugin_kit into
# PyCorvane/PluginKit/, beside the module: `pip install .` installs it with the module, and
#   cmake --install build --component plugin_kit --prefix <folder>
# gives the kit of a build tree in <folder>/PyCorvane/PluginKit.
set(CORVANE_PLUGIN_KIT_DESTINATION PyCorvane/PluginKit)

configure_file(${CMAKE_SOURCE_DIR}/plugins/PluginKit/cmake/CorvanePluginKitConfig.cmake.in
               ${CMAKE_BINARY_DIR}/plugin_kit/CorvanePluginKitConfig.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/plugin_kit/CorvanePluginKitConfig.cmake
        DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION} COMPONENT plugin_kit)

# Headers: plug-ins are built with the node base, the exceptions and the schema readers and
# builders, exactly as the core defines them.
foreach(folder Common Core plugins/PluginKit)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${folder}/ DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/include/${folder}
          COMPONENT plugin_kit FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h" PATTERN "cmake" EXCLUDE)
endforeach()
install(FILES ${CORVANE_SCHEMA_HEADER} DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/include/Core/Serialization
        COMPONENT plugin_kit)

install(FILES ${CMAKE_SOURCE_DIR}/plugins/PluginKit/PluginKit.cpp ${CMAKE_SOURCE_DIR}/plugins/PluginKit/PluginKitInject.cpp
        DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/src/plugins/PluginKit COMPONENT plugin_kit)
install(FILES ${CMAKE_SOURCE_DIR}/Common/LogLevel.cpp ${CMAKE_SOURCE_DIR}/Common/EnvironmentVariables.cpp
        DESTINATION ${CORVANE_PLUGIN_KIT_DESTINATION}/src/Common COMPONENT plugin_kit)
