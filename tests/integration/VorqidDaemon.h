#pragma once
// A vorqid under test: started on a free loopback port (asked for port 0, it names the port it
// bound) or on a unix socket, with a data root of its own below a temporary base, and the clients
// a test talks to it with: vorqi-ctl, the Daq service and vorqid's typed status. The destructor
// ends the daemon and removes the base. Used from the test's own thread only.

#include "daq.grpc.pb.h"
#include "tests/integration/ChildProcess.h"
#include "vorqid_status.grpc.pb.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varek::test {

// The unit the daemon tests count their streams in.
constexpr std::uint64_t MB = 1000000;

// What a vorqi-ctl run to its end left.
struct CtlRun {
    // Its exit status; none when it did not end in time.
    std::optional<int> exit;
    std::string out;
    std::string err;
    std::string transcript;
};

class VorqidDaemon {
public:
    // Given the data root, what runs before vorqid on its command line and execs it.
    using Wrapper = std::function<std::vector<std::string>(const std::filesystem::path&)>;

    // Starts vorqid on 127.0.0.1 port 0 with --insecure (the tests' clients are this host's own)
    // and the extra arguments, and waits until it listens. `name` names the base, which must
    // differ from that of every other daemon running at once.
    explicit VorqidDaemon(const std::string& name, const std::vector<std::string>& extra = {},
                          const ChildEnvironment& environment = {}, const Wrapper& wrapper = {});
    virtual ~VorqidDaemon();
    VorqidDaemon(const VorqidDaemon&) = delete;
    VorqidDaemon& operator=(const VorqidDaemon&) = delete;

    // vorqid said where it listens (on a unix socket: it was started).
    bool started() const { return !m_address.empty(); }
    const std::filesystem::path& base() const { return m_base; }
    std::filesystem::path root() const { return m_base / "root"; }
    // Empty when vorqid did not come to listen.
    const std::string& address() const { return m_address; }
    ChildProcess& process() { return *m_process; }
    const std::shared_ptr<grpc::Channel>& channel() const { return m_channel; }
    varek::rpc::Daq::Stub& stub() { return *m_daq; }

    // A client context whose call may take 20 s.
    std::unique_ptr<grpc::ClientContext> context() const;
    // vorqid answers GetVersion as itself; fails at once when nothing listens.
    bool answers();
    // The first status of a GetStatus stream.
    varek::rpc::DaqStatus status();
    // The typed status of the run, once.
    vorqid::v1::RunStatus runStatus();
    // Asks the typed status until `reached` holds of it, for `timeout` at most; whether it did.
    bool waitForStatus(const std::function<bool(const vorqid::v1::RunStatus&)>& reached,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // A pipeline in vorqid's JSON form, written to `name`.json in the base: one UDP stream with a
    // ring of `ringMiB` from `port` on loopback to these consumers (JSON objects, comma-separated).
    std::string udpPipeline(const std::string& name, int port, const std::string& consumers,
                            std::uint32_t ringMiB = 16) const;

    // vorqi-ctl with these arguments against this daemon, started.
    std::unique_ptr<ChildProcess> ctl(const std::vector<std::string>& args) const;
    // vorqi-ctl with these arguments run to its end, or for `timeout`.
    CtlRun runCtl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const;

    // Ends vorqid as its service manager would; its exit status.
    std::optional<int> terminate();

protected:
    struct Unstarted {};
    // Makes the base and the data root only, for a daemon whose base must hold something before
    // vorqid starts: start() starts it.
    VorqidDaemon(const std::string& name, Unstarted);
    // Starts vorqid with --listen `listen` and the extra arguments. On 127.0.0.1 port 0 it waits
    // until vorqid names its port; a unix socket ("unix:PATH") is known at once, and whoever
    // started it waits for readiness its own way.
    void start(const std::string& listen, const std::vector<std::string>& extra, const ChildEnvironment& environment,
               const Wrapper& wrapper = {});
    // Ends vorqid at once, before what a subclass holds for it goes.
    void kill() { m_process.reset(); }

private:
    void connect(const std::string& address);

    std::filesystem::path m_base;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_address;
    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<varek::rpc::Daq::Stub> m_daq;
    std::unique_ptr<vorqid::v1::Status::Stub> m_runStatus;
};

}  // namespace varek::test
