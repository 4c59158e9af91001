# File I/O nodes: memory-mapped recordings (Boost.Iostreams), directory scans with Perl-syntax
# patterns (Boost.Regex) and the RadarFrame schema of the "radarframe" recording format.
find_package(Boost 1.74 REQUIRED COMPONENTS iostreams filesystem regex)
target_link_libraries(corvane_core PUBLIC Boost::iostreams Boost::filesystem Boost::regex)

set(CORVANE_RADARFRAME_SCHEMA ${CMAKE_SOURCE_DIR}/Nodes/FileIO/RadarFrame.fbs)
set(CORVANE_RADARFRAME_HEADER ${CORVANE_GENERATED_DIR}/Nodes/FileIO/RadarFrame_generated.h)
add_custom_command(
  OUTPUT ${CORVANE_RADARFRAME_HEADER}
  COMMAND ${FLATC} --cpp --scoped-enums --keep-prefix -I ${CMAKE_SOURCE_DIR}
          -o ${CORVANE_GENERATED_DIR}/Nodes/FileIO ${CORVANE_RADARFRAME_SCHEMA}
  DEPENDS ${CORVANE_RADARFRAME_SCHEMA} ${CORVANE_SCHEMA}
  COMMENT "Generating flatbuffers code from RadarFrame.fbs")
target_sources(corvane_core PRIVATE ${CORVANE_RADARFRAME_HEADER})
