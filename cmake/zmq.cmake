# libzmq (Debian libzmq3-dev) with the header-only C++ binding cppzmq (cppzmq-dev), for the ZeroMQ
# nodes of Nodes/NetworkIO. The packaged library is built without libzmq's draft API, so the nodes
# poll with zmq_poll.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVANE_LIBZMQ REQUIRED IMPORTED_TARGET libzmq)
add_library(corvane_zmq INTERFACE)
target_link_libraries(corvane_zmq INTERFACE PkgConfig::CORVANE_LIBZMQ)
