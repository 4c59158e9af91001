# The connections to a radar target beside the BA22 one, and the USB layer under one of them:
#   corvane_usb             Platform/Usb/: shared objects over libusb-1.0 (Debian libusb-1.0-0-dev),
#                           and simulated buses (CORVANE_SIM_USB), whose "qlrpc" set-up runs the
#                           QLRPC target core of corvane_simulated
#   corvane_sim_connection  Service/Connection/Sim/: CorvaneSimConnection, QLRPC over TCP to a target
#                           simulator on this machine (Boost.Asio)
#   corvane_usb_connection  Service/Connection/USB/: USBConnection, QLRPC over USB bulk endpoints
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVANE_LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
add_library(corvane_usb STATIC ${PROJECT_SOURCE_DIR}/Platform/Usb/Usb.cpp ${PROJECT_SOURCE_DIR}/Platform/Usb/SimulatedUsb.cpp)
target_link_libraries(corvane_usb PUBLIC corvane_platform corvane_simulated PRIVATE PkgConfig::CORVANE_LIBUSB)

file(GLOB CORVANE_SIM_CONNECTION_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Service/Connection/Sim/*.cpp)
add_library(corvane_sim_connection STATIC ${CORVANE_SIM_CONNECTION_SOURCES})
target_link_libraries(corvane_sim_connection PUBLIC corvane_connection corvane_wren_driver Boost::headers Threads::Threads)
corvane_share_core_pch(corvane_sim_connection)

file(GLOB CORVANE_USB_CONNECTION_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Service/Connection/USB/*.cpp)
add_library(corvane_usb_connection STATIC ${CORVANE_USB_CONNECTION_SOURCES})
target_link_libraries(corvane_usb_connection PUBLIC corvane_connection corvane_usb)
