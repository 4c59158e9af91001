# corvane_firmware_bytes(<cache variable> <size> <output variable>): the bytes of the firmware image
# that the cache variable names (a file given on the command line), as a C initialiser list
# "0x12,0x34,..." in <output variable>. A missing file or one of another length than <size> fails
# the configuration, naming the variable; changing the file configures again. The Tarn driver's
# microcontroller images and TarnBench's controller image are embedded this way.
function(corvane_firmware_bytes setting size output)
  set(file "${${setting}}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${setting}: no file ${file}")
  endif()
  file(SIZE "${file}" actual)
  if(NOT actual EQUAL size)
    message(FATAL_ERROR "${setting}: ${file} holds ${actual} bytes; the image must hold ${size}")
  endif()
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set(${output} "${bytes}" PARENT_SCOPE)
endfunction()
