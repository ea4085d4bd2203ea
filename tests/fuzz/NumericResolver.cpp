// Name resolution for the fuzz harnesses: every lookup is made numeric-only,
// so that arbitrary host texts never turn into queries to a name server. The
// parsers under test call getaddrinfo as they do in the programs; only what
// resolves changes, not how their text is taken apart.

#include <dlfcn.h>
#include <netdb.h>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo next_getaddrinfo()
{
    static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    addrinfo numeric{};
    if (hints != nullptr) {
        numeric = *hints;
    }
    numeric.ai_flags |= AI_NUMERICHOST;
    return next_getaddrinfo()(node, service, &numeric, result);
}
