# Tests of the Python-class node and the conversions from Python: the test-only module
# _corvane_pynode_testing (written beside PyCorvane for the Python tests) and the link of the
# embedded-interpreter unit test tests/cpp/test_python_node_embed.cpp.
if(CORVANE_BUILD_TESTS AND TARGET corvane_python_support)
  pybind11_add_module(_corvane_pynode_testing MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/tests/python/from_python_testing.cpp
                      ${CMAKE_SOURCE_DIR}/tests/python/from_python_testing_xml.cpp)
  target_link_libraries(_corvane_pynode_testing PRIVATE corvane_python_support corvane_cli corvane_core)
  set_target_properties(_corvane_pynode_testing PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PYTHON_OUTPUT_DIR})
  add_dependencies(_corvane_pynode_testing PyCorvane)

  # The unit test embeds the interpreter, so it links libpython.
  find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)

  # Test executables are made after the fragments; link this one then.
  function(corvane_link_python_node_embed_test)
    if(TARGET test_python_node_embed)
      target_link_libraries(test_python_node_embed PRIVATE corvane_python_support corvane_cli pybind11::embed
                                                           Python3::Python)
      target_compile_definitions(test_python_node_embed
                                 PRIVATE CORVANE_PYTHON_TESTS_DIR="${CMAKE_SOURCE_DIR}/tests/python")
    endif()
  endfunction()
  cmake_language(DEFER CALL corvane_link_python_node_embed_test)
endif()
