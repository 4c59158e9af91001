# The Python module PyCorvane (python/) and its command runner (CLI11): the top layer, linking the
# flow reader and every node family. The module is written to ${CMAKE_BINARY_DIR}/python, where the
# Python tests look for it (and for the test-only modules, tests/CMakeLists.txt).
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
if(NOT pybind11_DIR)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -m pybind11 --cmakedir
    OUTPUT_VARIABLE CORVANE_PYBIND11_DIR
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE CORVANE_PYBIND11_RESULT)
  if(NOT CORVANE_PYBIND11_RESULT EQUAL 0)
    message(FATAL_ERROR "pybind11 not found for ${Python3_EXECUTABLE}: pip install pybind11 (scripts/setup.sh does)")
  endif()
  set(pybind11_DIR ${CORVANE_PYBIND11_DIR} CACHE PATH "pybind11's CMake package folder")
endif()
find_package(pybind11 CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

set(CORVANE_PYTHON_OUTPUT_DIR ${CMAKE_BINARY_DIR}/python)

# The command runner: plain C++, used by the module and by its unit test.
add_library(corvane_cli STATIC ${CMAKE_SOURCE_DIR}/python/CommandRunner.cpp)
target_link_libraries(corvane_cli PUBLIC corvane_common PRIVATE CLI11::CLI11)

# Everything of the module except its initialiser, shared with the test-only module.
file(GLOB CORVANE_PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/*.cpp)
list(REMOVE_ITEM CORVANE_PYTHON_SOURCES ${CMAKE_SOURCE_DIR}/python/PyCorvane.cpp
     ${CMAKE_SOURCE_DIR}/python/CommandRunner.cpp)
add_library(corvane_python_support OBJECT ${CORVANE_PYTHON_SOURCES})
target_link_libraries(corvane_python_support PUBLIC corvane_flowfile corvane_nodes corvane_cli pybind11::module)

pybind11_add_module(PyCorvane MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/python/PyCorvane.cpp)
target_link_libraries(PyCorvane PRIVATE corvane_python_support)
target_compile_definitions(PyCorvane PRIVATE CORVANE_PROJECT_VERSION="${PROJECT_VERSION}")
set_target_properties(PyCorvane PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PYTHON_OUTPUT_DIR})

# `pip install .` (scikit-build-core): the module goes into the package folder PyCorvane/, whose
# loader and plug-in folder come from python/package/PyCorvane.
if(SKBUILD)
  install(TARGETS PyCorvane LIBRARY DESTINATION PyCorvane COMPONENT python)
endif()
