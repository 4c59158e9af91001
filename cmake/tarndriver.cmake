# The Tarn chip driver (TarnDriver/): corvane_tarndriver, below the node families. It includes Common,
# Platform and ChipInterface (and Core's header-only ForcedUnwind.hpp), never a family.
#
# The microcontroller images the driver uploads are placeholders unless real ones are given here;
# a file of any other length than the image's is refused.
set(CORVANE_TARN_SPI_FIRMWARE "" CACHE FILEPATH "Tarn microcontroller image for chips on SPI (2068 bytes)")
set(CORVANE_TARN_I2C_FIRMWARE "" CACHE FILEPATH "Tarn microcontroller image for chips on I2C (1263 bytes)")

file(GLOB CORVANE_TARNDRIVER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/TarnDriver/*.cpp)
add_library(corvane_tarndriver STATIC ${CORVANE_TARNDRIVER_SOURCES})
target_link_libraries(corvane_tarndriver PUBLIC corvane_chipinterface corvane_platform corvane_common)

# corvane_embed_tarn_image(<file> <size> <macro>): the file's bytes as a C initialiser list in the
# build tree, named to TarnDriver/TarnFirmware.cpp through <macro>.
function(corvane_embed_tarn_image file size macro)
  if(NOT file)
    return()
  endif()
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${macro}: ${file} does not exist")
  endif()
  file(SIZE "${file}" actual)
  if(NOT actual EQUAL size)
    message(FATAL_ERROR "${file} holds ${actual} bytes; the Tarn microcontroller image must hold ${size}")
  endif()
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(TOLOWER "${macro}" name)
  set(output ${CMAKE_BINARY_DIR}/generated/TarnDriver/${name}.inc)
  file(WRITE ${output} "${bytes}\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  target_compile_definitions(corvane_tarndriver PRIVATE ${macro}="${output}")
endfunction()
corvane_embed_tarn_image("${CORVANE_TARN_SPI_FIRMWARE}" 2068 CORVANE_TARN_SPI_FIRMWARE_BYTES)
corvane_embed_tarn_image("${CORVANE_TARN_I2C_FIRMWARE}" 1263 CORVANE_TARN_I2C_FIRMWARE_BYTES)
