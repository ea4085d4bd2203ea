# Every outside library of vorqi, found once for the whole tree, each as an imported target that
# carries its own include folders and link flags, so that a folder only names what it links. All
# come from Debian 12's packages (scripts/deps.sh installs them).
find_package(Threads REQUIRED)

# protobuf::libprotobuf and protobuf::protoc (CMake's own module, which Debian's protobuf fits).
find_package(Protobuf REQUIRED)
# gRPC::grpc++, gRPC::grpc++_reflection and the code generator gRPC::grpc_cpp_plugin.
find_package(gRPC CONFIG REQUIRED)
# cppzmq, with libzmq behind it.
find_package(cppzmq CONFIG REQUIRED)
# prometheus-cpp::core (the registry and its text format) and civetweb::civetweb (the web server
# prometheus-cpp's own exposer is made with, which serves the metrics and the status page).
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(civetweb CONFIG REQUIRED)

# The libraries that ship only a pkg-config file: PkgConfig::XXHASH (the recordings' checksums),
# PkgConfig::RDKAFKA (the Kafka consumer), PkgConfig::SYSTEMD (vorqid's notifications) and
# PkgConfig::URING (the recordings' direct writes in flight).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
