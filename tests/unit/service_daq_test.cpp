// The Daq service in-process, through a real gRPC server and channel: no Start once shutdown has
// begun, a run's final status kept for every later Stop and GetStatus until the next Start,
// capped status and log subscribers that leave the other calls served, and followers that end at
// shutdown with the final status and a refusal that says why.

#include "service/Access.h"
#include "service/DaqService.h"
#include "tests/FirstStatus.h"
#include "tests/FreePort.h"
#include "service/LogHub.h"
#include "service/StatusService.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::service {
namespace {

namespace fs = std::filesystem;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;

// Puts the Daq and the typed status service behind one real server and hands out a stub for each.
// The members are destroyed in reverse of their declaration, so the stubs go first, then the
// server, then the status service before the Daq service it refers to, and the log hub after both;
// keep that order when adding a member.
class Served {
public:
    // The directory carries the process id, so test processes running side by side do not share
    // one. Tests within one process reuse the path, which works because each Served removes it
    // again.
    explicit Served(int maxSubscribers = DaqService::DEFAULT_MAX_SUBSCRIBERS)
        : m_root(fs::temp_directory_path() / ("service_daq_" + std::to_string(::getpid())))
        , m_hub(m_echo)
    {
        // A process that died earlier under the same id may have left its directory behind, and
        // its runs would then collide with the numbers used here.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_service = std::make_unique<DaqService>(m_root, "", m_hub, maxSubscribers);
        m_statusService = std::make_unique<StatusService>(*m_service);
        grpc::ServerBuilder builder;
        builder.RegisterService(m_service.get());
        builder.RegisterService(m_statusService.get());
        // No listening port is added to the builder: the channel made below reaches the server
        // inside the process, so no TCP port has to be free.
        m_server = builder.BuildAndStart();
        const auto channel = m_server->InProcessChannel(grpc::ChannelArguments());
        m_stub = rpc::Daq::NewStub(channel);
        m_statusStub = vorqid::v1::Status::NewStub(channel);
    }
    ~Served()
    {
        // The service is shut down before the server so that open followers are ended by the
        // service itself; the server then gives remaining calls two seconds before it cancels
        // them. Tests that have already called shutdown reach it here a second time, so it must
        // bear being repeated. The directory goes last, when no handler is left to use it.
        m_service->shutdown();
        m_server->Shutdown(std::chrono::system_clock::now() + 2s);
        m_server->Wait();
        fs::remove_all(m_root);
    }

    // A gRPC client context serves a single call, so each call takes a new one. The deadline of 20
    // s turns a call that would hang into a failed one.
    static std::unique_ptr<grpc::ClientContext> context()
    {
        auto context = std::make_unique<grpc::ClientContext>();
        context->set_deadline(std::chrono::system_clock::now() + 20s);
        return context;
    }
    grpc::Status configureUdp()
    {
        rpc::PipelineConfig pipeline;
        rpc::Receiver* receiver = pipeline.add_streams()->mutable_receiver();
        receiver->mutable_xgbe_address()->set_host("127.0.0.1");
        receiver->mutable_xgbe_address()->set_port(static_cast<std::uint32_t>(freeUdpPort()));
        receiver->set_buffer_size(4);
        rpc::Empty empty;
        // The temporary context lives until the end of this full expression, and the synchronous
        // call has returned by then. A streaming call could not use it this way, because its
        // reader outlives the statement.
        return m_stub->ConfigPipeline(context().get(), pipeline, &empty);
    }
    grpc::Status start(std::uint32_t run)
    {
        rpc::RunProperties properties;
        properties.set_run_no(run);
        rpc::RunProperties answer;
        return m_stub->Start(context().get(), properties, &answer);
    }
    grpc::Status stop(rpc::DaqStatus& final) { return m_stub->Stop(context().get(), rpc::Empty(), &final); }
    // GetStatus is a stream that goes on, so only its first message is taken here. The context
    // factory is handed over uncalled or called according to what firstStatus expects, one context
    // for the one call.
    rpc::DaqStatus status()
    {
        return varek::test::firstStatus(*m_stub, Served::context());
    }

    DaqService& service() { return *m_service; }
    rpc::Daq::Stub& stub() { return *m_stub; }
    vorqid::v1::Status::Stub& statusStub() { return *m_statusStub; }

private:
    fs::path m_root;
    // The echo stream must be declared before the hub, which is constructed with it.
    std::ostringstream m_echo;
    LogHub m_hub;
    std::unique_ptr<DaqService> m_service;
    std::unique_ptr<StatusService> m_statusService;
    std::unique_ptr<grpc::Server> m_server;
    std::unique_ptr<rpc::Daq::Stub> m_stub;
    std::unique_ptr<vorqid::v1::Status::Stub> m_statusStub;
};

// Trailing metadata arrives with the end of a call, so ask only after a unary call has returned or
// a reader's Finish has. The map can hold a key several times; the comparison with 1 also fails on
// a marker sent twice.
bool markedShuttingDown(const grpc::ClientContext& context)
{
    return context.GetServerTrailingMetadata().count(SHUTTING_DOWN) == 1;
}

TEST(DaqService, StartIsRefusedOnceShutdownHasBegun)
{
    Served served;
    ASSERT_TRUE(served.configureUdp().ok());
    ASSERT_TRUE(served.start(1).ok());
    // Only the service is shut down, while run 1 is still going. The server keeps answering, so
    // the refusal below comes from the service and not from a closed connection.
    served.service().shutdown();
    // Kept in a variable, unlike in the helper, because the marker is read from the context after
    // the call.
    auto context = Served::context();
    rpc::RunProperties properties;
    properties.set_run_no(2);
    rpc::RunProperties answer;
    const grpc::Status refused = served.stub().Start(context.get(), properties, &answer);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
    EXPECT_TRUE(markedShuttingDown(*context)) << "the refusal does not say that it is vorqid's own";
    // False shows two things at once: shutdown ended run 1, and the refused Start left no run 2
    // behind.
    rpc::BoolValue running;
    ASSERT_TRUE(served.stub().IsRunning(Served::context().get(), rpc::Empty(), &running).ok());
    EXPECT_FALSE(running.value()) << "a run was started during shutdown";
}

TEST(DaqService, FinalStatusStaysUntilTheNextStart)
{
    Served served;
    ASSERT_TRUE(served.configureUdp().ok());
    ASSERT_TRUE(served.start(1).ok());
    rpc::DaqStatus final;
    ASSERT_TRUE(served.stop(final).ok());
    EXPECT_TRUE(final.stopping());
    ASSERT_EQ(final.stream_stats_size(), 1);

    rpc::DaqStatus again;
    // No run is going any more, yet Stop answers OK with the kept status. An equal runtime shows
    // that it is the value from the end of the run and not one that went on counting.
    ASSERT_TRUE(served.stop(again).ok()) << "a second Stop lost the final status";
    EXPECT_EQ(again.runtime(), final.runtime());
    const rpc::DaqStatus after = served.status();
    EXPECT_EQ(after.runtime(), final.runtime()) << "GetStatus after the run does not show its end";
    EXPECT_EQ(after.stream_stats_size(), 1);

    // The second run takes number 2, as number 1 is used up. Its first status must not be marked
    // as stopping, which the kept one was.
    ASSERT_TRUE(served.start(2).ok());
    EXPECT_FALSE(served.status().stopping()) << "the new run's status still shows the old one";
    ASSERT_TRUE(served.stop(final).ok());
}

// A run's number names it in the status, the log and the metrics: a second Start of the same
// number is refused while the run goes on and after it has ended, and the next number starts.
TEST(DaqService, ARunNumberIsNotTakenTwice)
{
    Served served;
    ASSERT_TRUE(served.configureUdp().ok());
    ASSERT_TRUE(served.start(1).ok());
    // The Stop at the end of the first pass is what makes the second pass see an ended run. In the
    // second pass that Stop finds no run going and is answered with the kept final status.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "while it runs" : "after it ended");
        const grpc::Status again = served.start(1);
        EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS) << again.error_message();
        EXPECT_EQ(again.error_message(), "run 1 exists already: a new run needs a number of its own");
        rpc::DaqStatus final;
        ASSERT_TRUE(served.stop(final).ok());
    }
    EXPECT_TRUE(served.start(2).ok());
    rpc::DaqStatus final;
    EXPECT_TRUE(served.stop(final).ok());
}

TEST(DaqService, SubscribersAreCappedAndOtherCallsAreStillServed)
{
    // Two status and two log subscribers are all admitted with a cap of 2, so the cap counts each
    // kind by itself and four streams are open in total.
    constexpr int cap = 2;
    Served served(cap);
    ASSERT_TRUE(served.configureUdp().ok());
    ASSERT_TRUE(served.start(1).ok());
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<rpc::DaqStatus>>> statusReaders;
    std::vector<std::unique_ptr<grpc::ClientReader<rpc::LogLine>>> logReaders;
    // The contexts alternate: 0 and 2 belong to the status readers, 1 and 3 to the log readers.
    // Reading one message from each stream proves that the service has admitted it; creating the
    // reader alone would not, and the refusals below could then hit the wrong subscriber.
    for (int i = 0; i < cap; ++i) {
        contexts.push_back(Served::context());
        statusReaders.push_back(served.stub().GetStatus(contexts.back().get(), rpc::Empty()));
        rpc::DaqStatus first;
        ASSERT_TRUE(statusReaders.back()->Read(&first));
        contexts.push_back(Served::context());
        logReaders.push_back(served.stub().GetLogging(contexts.back().get(), rpc::Empty()));
        rpc::LogLine line;
        ASSERT_TRUE(logReaders.back()->Read(&line));
    }
    {
        // The third status subscriber gets no message at all: Read fails at once and the reason
        // comes with Finish. The block destroys the reader before its context, which the reader
        // needs.
        auto context = Served::context();
        rpc::DaqStatus status;
        auto reader = served.stub().GetStatus(context.get(), rpc::Empty());
        EXPECT_FALSE(reader->Read(&status));
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    {
        auto context = Served::context();
        rpc::LogLine line;
        auto reader = served.stub().GetLogging(context.get(), rpc::Empty());
        EXPECT_FALSE(reader->Read(&line));
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    // Both calls are made while the four subscribers still hold their streams, which shows that
    // these do not use up what other calls need.
    rpc::Version version;
    EXPECT_TRUE(served.stub().GetVersion(Served::context().get(), rpc::Empty(), &version).ok());
    rpc::DaqStatus final;
    EXPECT_TRUE(served.stop(final).ok());

    // A subscriber that leaves frees its place, once the service has seen it go.
    contexts[0]->TryCancel();
    // Finish returns on the client's side as soon as the cancel has taken effect there; the
    // service may notice later, hence the retries. A hundred attempts with 20 ms between them
    // allow about two seconds.
    statusReaders[0]->Finish();
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        auto context = Served::context();
        auto reader = served.stub().GetStatus(context.get(), rpc::Empty());
        rpc::DaqStatus status;
        admitted = reader->Read(&status);
        // An attempt that was admitted holds a place too, so it is cancelled and finished like the
        // others before its context goes.
        context->TryCancel();
        reader->Finish();
        if (!admitted) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(admitted) << "the place of a subscriber that left was not freed";
    // Index 0 was cancelled and finished above. The rest are cancelled before the first Finish,
    // which on a live stream would wait for it to end.
    for (std::size_t i = 1; i < contexts.size(); ++i) {
        contexts[i]->TryCancel();
    }
    for (std::size_t i = 1; i < statusReaders.size(); ++i) {
        statusReaders[i]->Finish();
    }
    for (auto& log : logReaders) {
        log->Finish();
    }
}

// Every follower, of the log, of the Daq status and of the typed status, goes on through the
// run's drain and ends at shutdown after the run's final status (or the log's last line), with
// UNAVAILABLE marked as vorqid's own; a single typed status is one message and OK.
TEST(DaqService, FollowersEndAtShutdownWithTheFinalStatusAndARefusal)
{
    Served served;
    ASSERT_TRUE(served.configureUdp().ok());
    ASSERT_TRUE(served.start(1).ok());
    {
        auto context = Served::context();
        vorqid::v1::RunStatusRequest once;
        auto reader = served.statusStub().GetRunStatus(context.get(), once);
        vorqid::v1::RunStatus status;
        ASSERT_TRUE(reader->Read(&status));
        EXPECT_EQ(status.run_no(), 1u);
        EXPECT_EQ(status.state(), vorqid::v1::RUN_STATE_RUNNING);
        // Without follow the server closes the stream after one message, which the client sees as
        // a failed Read followed by an OK status.
        EXPECT_FALSE(reader->Read(&status)) << "a single status came twice";
        EXPECT_TRUE(reader->Finish().ok());
    }
    auto typedContext = Served::context();
    vorqid::v1::RunStatusRequest follow;
    follow.set_follow(true);
    auto typed = served.statusStub().GetRunStatus(typedContext.get(), follow);
    auto daqContext = Served::context();
    auto daq = served.stub().GetStatus(daqContext.get(), rpc::Empty());
    auto logContext = Served::context();
    auto log = served.stub().GetLogging(logContext.get(), rpc::Empty());
    vorqid::v1::RunStatus typedLast;
    // One message is read from each follower before shutdown begins, so all three are known to be
    // subscribed while the run is still going.
    ASSERT_TRUE(typed->Read(&typedLast));
    rpc::DaqStatus daqLast;
    ASSERT_TRUE(daq->Read(&daqLast));
    rpc::LogLine line;
    ASSERT_TRUE(log->Read(&line));

    // Shutdown runs on a thread of its own so that this one can read the followers during the
    // drain. No ASSERT may stand between here and the join: it would return from the test and
    // destroy a thread that is still joinable, which terminates the process.
    std::thread shutdown([&served] { served.service().shutdown(); });
    // The loop ends when the stream does, and the variable then holds the last message that was
    // read, the one checked below.
    while (typed->Read(&typedLast)) {
    }
    while (daq->Read(&daqLast)) {
    }
    std::string lines;
    while (log->Read(&line)) {
        lines += line.text() + "\n";
    }
    shutdown.join();
    EXPECT_EQ(typedLast.state(), vorqid::v1::RUN_STATE_ENDED) << typedLast.DebugString();
    EXPECT_TRUE(daqLast.stopping()) << "the Daq follower's last status is not the final one";
    EXPECT_NE(lines.find("Run 1 ended"), std::string::npos) << lines;
    // Finish gives the final status only after the reads have run out, as they have here. Each
    // status is paired with its context because the marker travels in that call's trailing
    // metadata.
    const std::pair<grpc::Status, grpc::ClientContext*> ends[] = {
        {typed->Finish(), typedContext.get()}, {daq->Finish(), daqContext.get()}, {log->Finish(), logContext.get()}};
    for (const auto& [status, context] : ends) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        EXPECT_EQ(status.error_message(), "vorqid is shutting down");
        EXPECT_TRUE(markedShuttingDown(*context));
    }
    // Still served until the server itself goes: one status, the final one, and the refusal.
    auto late = Served::context();
    // A follower that comes after shutdown is not turned away empty-handed: the first Read brings
    // the ended run, the second fails, and the refusal follows.
    auto after = served.statusStub().GetRunStatus(late.get(), follow);
    vorqid::v1::RunStatus final;
    ASSERT_TRUE(after->Read(&final));
    EXPECT_EQ(final.state(), vorqid::v1::RUN_STATE_ENDED);
    EXPECT_FALSE(after->Read(&final));
    EXPECT_EQ(after->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace varek::service
