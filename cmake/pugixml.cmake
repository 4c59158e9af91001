# XML flow files are read with pugixml (XPath, processing instructions for includes).
find_package(pugixml REQUIRED)
target_link_libraries(corvane_core PUBLIC pugixml::pugixml)
