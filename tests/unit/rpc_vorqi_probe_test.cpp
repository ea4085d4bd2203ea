// Not a test of its own: the library rpc_vorqi_test preloads into the built
// vorqi. Right before vorqi's main runs it records which schema files the
// process's generated descriptor pool holds, and it records every socket and
// connect call of the process, one line each, in the file named by
// VORQI_RPC_PROBE_OUT. Runs on whatever thread makes the call.
#include <google/protobuf/descriptor.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using MainFunction = int (*)(int, char**, char**);
using StartMainFunction = int (*)(MainFunction, int, char**, MainFunction, void (*)(), void (*)(), void*);
using SocketFunction = int (*)(int, int, int);
using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

const char* const kSchemaFiles[] = {"common.proto", "control.proto", "pixelchip.proto", "peripheral.proto",
                                    "daq.proto"};

// Written once by __libc_start_main before main and before any other thread exists.
MainFunction realMain = nullptr;

void record(const std::string& line)
{
    const char* path = std::getenv("VORQI_RPC_PROBE_OUT");
    if (path == nullptr) {
        return;
    }
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int probedMain(int argc, char** argv, char** envp)
{
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* name : kSchemaFiles) {
        const auto* file = pool->FindFileByName(name);
        if (file == nullptr) {
            record(std::string("missing ") + name);
            continue;
        }
        record("registered " + file->name() + " " + file->package() + " " + std::to_string(file->message_type_count()) +
               " messages " + std::to_string(file->enum_type_count()) + " enums " +
               std::to_string(file->service_count()) + " services");
    }
    return realMain(argc, argv, envp);
}

}  // namespace

extern "C" int __libc_start_main(MainFunction main, int argc, char** argv, MainFunction init, void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd)
{
    realMain = main;
    const auto start = next<StartMainFunction>("__libc_start_main");
    return start(probedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    record("socket family " + std::to_string(domain));
    return next<SocketFunction>("socket")(domain, type, protocol);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    record("connect family " + std::to_string(address != nullptr ? address->sa_family : -1));
    return next<ConnectFunction>("connect")(fd, address, length);
}
