/*
 * Runs one vorqid per object in a temporary directory and reaches it through two gRPC stubs and
 * vorqi-ctl. start() builds the command line, launches the child and hands its address to
 * connect(), which sets the address, the channel and the stubs together. Until then the address is
 * empty and the stubs are null, so a test has to check started() before it makes a call. The calls
 * made here carry a deadline, so a hung daemon does not block a test for good.
 */
#include "tests/integration/VorqidDaemon.h"

#include "tests/FirstStatus.h"

#include <grpcpp/create_channel.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <fstream>

namespace varek::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string LOOPBACK = "127.0.0.1:0";
const std::string LISTENING = "vorqid listening on 127.0.0.1:";

}  // namespace

VorqidDaemon::VorqidDaemon(const std::string& name, const std::vector<std::string>& extra,
                           const ChildEnvironment& environment, const Wrapper& wrapper)
    : VorqidDaemon(name, Unstarted{})
{
    start(LOOPBACK, extra, environment, wrapper);
}

VorqidDaemon::VorqidDaemon(const std::string& name, Unstarted)
    : m_base(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid())))
{
    // The process id keeps concurrent test processes apart; ids are reused, though, so leftovers
    // of an earlier run go first.
    fs::remove_all(m_base);
    fs::create_directories(root());
}

VorqidDaemon::~VorqidDaemon()
{
    // The child must be gone before its directory is removed, or it could still write there.
    m_process.reset();
    fs::remove_all(m_base);
}

void VorqidDaemon::start(const std::string& listen, const std::vector<std::string>& extra,
                         const ChildEnvironment& environment, const Wrapper& wrapper)
{
    // Only this exact text selects the insecure start and the wait for a port; other addresses are
    // passed on as given.
    const bool loopback = listen == LOOPBACK;
    std::vector<std::string> argv;
    if (wrapper) {
        argv = wrapper(root());
    }
    argv.insert(argv.end(), {binary("vorqid"), "--listen", listen});
    if (loopback) {
        argv.emplace_back("--insecure");
    }
    argv.insert(argv.end(), {"--data-root", root().string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_process = std::make_unique<ChildProcess>(argv, environment);
    if (!loopback) {
        connect(listen);
        return;
    }
    if (!m_process->waitForOutput(LISTENING, 20s)) {
        // ADD_FAILURE() records the failure but does not throw, so the object lives on with an
        // empty address.
        ADD_FAILURE() << "vorqid did not start:\n" << m_process->transcript();
        return;
    }
    connect("127.0.0.1:" + std::to_string(portsAfter(m_process->out(), LISTENING).at(0)));
}

void VorqidDaemon::connect(const std::string& address)
{
    m_address = address;
    // Creating a channel does not connect it; the first call does, so this also works before a
    // unix socket exists.
    m_channel = grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials());
    m_daq = varek::rpc::Daq::NewStub(m_channel);
    m_runStatus = vorqid::v1::Status::NewStub(m_channel);
}

std::unique_ptr<grpc::ClientContext> VorqidDaemon::context() const
{
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 20s);
    return context;
}

bool VorqidDaemon::answers()
{
    varek::rpc::Version version;
    // The temporary context lives until the end of the full expression and so outlasts the
    // blocking call.
    return m_daq->GetVersion(context().get(), varek::rpc::Empty(), &version).ok() && version.product() == "vorqid";
}

varek::rpc::DaqStatus VorqidDaemon::status()
{
    return firstStatus(*m_daq, context());
}

vorqid::v1::RunStatus VorqidDaemon::runStatus()
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = m_runStatus->GetRunStatus(&context, vorqid::v1::RunStatusRequest());
    vorqid::v1::RunStatus status;
    EXPECT_TRUE(reader->Read(&status));
    reader->Finish();
    return status;
}

bool VorqidDaemon::waitForStatus(const std::function<bool(const vorqid::v1::RunStatus&)>& reached,
                                 std::chrono::milliseconds timeout)
{
    // The sleep is the loop's step, so the first question is asked at once; with a timeout of zero
    // none is asked.
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        if (reached(runStatus())) {
            return true;
        }
    }
    return false;
}

std::string VorqidDaemon::udpPipeline(const std::string& name, int port, const std::string& consumers,
                                      std::uint32_t ringMiB) const
{
    const std::filesystem::path file = m_base / (name + ".json");
    // The consumers are pasted in as raw JSON. The temporary stream is closed at the end of the
    // statement, so the file is written out before its path is returned.
    std::ofstream(file) << R"({"streams": [{"receiver": {"xgbeAddress": {"host": "127.0.0.1", "port": )" << port
                        << R"(}, "bufferSize": )" << ringMiB << R"(}, "consumers": [)" << consumers << "]}]}";
    return file.string();
}

std::unique_ptr<ChildProcess> VorqidDaemon::ctl(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {binary("vorqi-ctl"), "--address", m_address};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv);
}

CtlRun VorqidDaemon::runCtl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const
{
    const auto client = ctl(args);
    CtlRun run;
    // On a timeout exit stays empty and the texts hold what was captured so far; the client is
    // ended when this function returns.
    run.exit = client->waitForExit(timeout);
    run.out = client->out();
    run.err = client->err();
    run.transcript = client->transcript();
    return run;
}

std::optional<int> VorqidDaemon::terminate()
{
    m_process->signal(SIGTERM);
    return m_process->waitForExit(20s);
}

}  // namespace varek::test
