# The depth-camera stand-in (Platform/K4a/): the camera's plain-function interface over simulated
# cameras, the project's raw calibration format and the lens model (Platform/K4a/K4aApi.hpp).
#   corvane_k4a         OpenCV-free: devices, captures, images, calibration and transformations;
#                       built wherever something links it (the depth-camera plug-ins in build/,
#                       its unit tests in the sanitizer tree)
#   corvane_k4a_opencv  the scene's OpenCV part (marker cells, the MJPG encoder), an object library
#                       so that its static installer is always linked; only where OpenCV is found
#   corvane_k4abt       the scripted body tracker (Platform/K4a/K4abtApi.hpp): built only for
#                       "depthFeed", in plug-in trees
# Both are compiled for plug-ins: position-independent, hidden symbols, no unique symbols (which
# would bind the copies in two plug-ins to each other).
find_package(nlohmann_json 3 REQUIRED)

function(corvane_plugin_library_settings target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

set(CORVANE_K4A_SOURCES
    ${PROJECT_SOURCE_DIR}/Platform/K4a/CameraModel.cpp
    ${PROJECT_SOURCE_DIR}/Platform/K4a/K4aDevice.cpp
    ${PROJECT_SOURCE_DIR}/Platform/K4a/K4aImages.cpp
    ${PROJECT_SOURCE_DIR}/Platform/K4a/K4aTransformation.cpp
    ${PROJECT_SOURCE_DIR}/Platform/K4a/RawCalibration.cpp
    ${PROJECT_SOURCE_DIR}/Platform/K4a/SimulatedCameras.cpp)
add_library(corvane_k4a STATIC EXCLUDE_FROM_ALL ${CORVANE_K4A_SOURCES})
target_include_directories(corvane_k4a PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvane_k4a PRIVATE nlohmann_json::nlohmann_json PUBLIC Threads::Threads)
corvane_plugin_library_settings(corvane_k4a)

add_library(corvane_k4abt STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/Platform/K4a/K4abtTracker.cpp)
target_link_libraries(corvane_k4abt PUBLIC corvane_k4a)
corvane_plugin_library_settings(corvane_k4abt)
corvane_no_fuzz_coverage(corvane_k4abt)  # no harness reaches it

# OpenCV: the depth-camera plug-ins need it (their dependency call names the Debian package when
# it is missing); a tree without plug-ins looks for it only for the unit tests of the marker code.
# (This file comes before cmake/plugin_kit.cmake, which declares CORVANE_PLUGINS with this default.)
set(CORVANE_OPENCV_COMPONENTS core imgproc imgcodecs calib3d highgui videoio aruco)
if(DEFINED CORVANE_PLUGINS)
  set(corvane_k4a_plugins ${CORVANE_PLUGINS})
elseif(CORVANE_FUZZ AND NOT CORVANE_SANITIZE)
  set(corvane_k4a_plugins OFF)
else()
  set(corvane_k4a_plugins ON)
endif()
if(corvane_k4a_plugins OR (CORVANE_BUILD_TESTS AND CORVANE_BUILD_UNIT_TESTS))
  find_package(OpenCV 4 QUIET COMPONENTS ${CORVANE_OPENCV_COMPONENTS})
endif()
if(OpenCV_FOUND)
  add_library(corvane_k4a_opencv OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/Platform/K4a/SimulatedSceneCodec.cpp)
  target_link_libraries(corvane_k4a_opencv PUBLIC corvane_k4a opencv_core opencv_imgproc opencv_imgcodecs opencv_aruco)
  corvane_plugin_library_settings(corvane_k4a_opencv)
endif()
