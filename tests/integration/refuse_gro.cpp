// vorqi-test-refuse-gro PROGRAM [ARG...]: runs the program with coalesced UDP receive refused, as
// a kernel without it refuses: a seccomp filter makes setsockopt(SOL_UDP, UDP_GRO) fail with
// ENOPROTOOPT and lets every other call through. The filter outlives the exec.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#ifndef UDP_GRO
// The program builds a classic BPF filter, installs it on itself and then replaces itself with the
// command it was given, so the refusal is already in force when that command starts.
#define UDP_GRO 104
#endif

namespace {

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this processor"
#endif

// BPF loads 32 bits while each argument is 64 bits wide; on a little-endian machine the low half
// comes first, so argument 1 is read at 16 + 8 = 24.
constexpr unsigned argumentLow(unsigned index)
{
    return static_cast<unsigned>(offsetof(seccomp_data, args) + index * sizeof(__u64));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vorqi-test-refuse-gro PROGRAM [ARG...]\n");
        return 2;
    }
    // Jump counts are relative to the next instruction, so an inserted line means recounting: any
    // call but setsockopt, tested at index 4, skips 5 to the final allow at index 10. The
    // architecture is tested first because call numbers differ between architectures.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentLow(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentLow(2)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, UDP_GRO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after setting no_new_privs, hence this
    // order.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::perror("vorqi-test-refuse-gro: seccomp");
        return 2;
    }
    ::execv(argv[1], argv + 1);
    // Reached only when execv fails.
    std::perror("vorqi-test-refuse-gro: exec");
    return 2;
}
