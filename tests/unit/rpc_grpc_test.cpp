// A real gRPC exchange over loopback through the generated Daq classes: a
// server overriding two methods, a client using the generated Stub.
#include <gtest/gtest.h>

#include "control.grpc.pb.h"
#include "daq.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// The gRPC, gpr and Abseil libraries of the system are not instrumented, so
// ThreadSanitizer cannot see their locks and reports every hand-over between
// their threads as a race. Reports through their frames are dropped here; the
// test's own objects are handed over only by those libraries.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:grpc\n"
           "race:absl\n";
}
#endif

namespace {

namespace rpc = varek::rpc;

// Bounds every call and also the server's shutdown, so a hang becomes a failure instead of
// blocking the test run.
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr int kStatusUpdates = 3;

// Overrides one unary and one server-streaming method; every other method is
// left to the generated base class.
class TestDaqService final : public rpc::Daq::Service {
public:
    // Leaves build_date unset on purpose of the test: the client must then read the proto3
    // default, an empty string.
    grpc::Status GetVersion(grpc::ServerContext*, const rpc::Empty*, rpc::Version* version) override
    {
        version->set_product("daq-under-test");
        version->set_majr(2);
        version->set_minr(5);
        version->set_commit_info("abc123");
        return grpc::Status::OK;
    }

    grpc::Status GetStatus(grpc::ServerContext*, const rpc::Empty*, grpc::ServerWriter<rpc::DaqStatus>* writer) override
    {
        // Each update differs by its index, so a lost or swapped one is noticed: runtime runs 0,
        // 0.5, 1.0 and received 0, 1000, 2000.
        for (int i = 0; i < kStatusUpdates; ++i) {
            rpc::DaqStatus status;
            status.set_runtime(0.5 * i);
            status.add_stream_stats()->set_received(1000U * i);
            // Write returns false once the stream is broken, after which further updates could not
            // arrive.
            if (!writer->Write(status)) {
                return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
            }
        }
        return grpc::Status::OK;
    }
};

// A ClientContext serves a single call and cannot be copied or moved, hence a fresh one on the
// heap each time. The deadline is an absolute time that starts running here, so create the context
// just before its call.
std::unique_ptr<grpc::ClientContext> boundedContext()
{
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    return context;
}

// Starts a fresh server and channel for each test, so no connection or port is carried from one
// test to the next.
class RpcGrpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free one, so parallel runs do not collide. The chosen
        // number is written to port_ during BuildAndStart, so it must not be read earlier.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        // A fatal failure in SetUp skips the test body but still runs TearDown, which is why
        // TearDown checks server_ for null.
        ASSERT_NE(server_, nullptr) << "server did not start on 127.0.0.1";
        ASSERT_GT(port_, 0) << "no port was picked";

        grpc::ChannelArguments args;
        // Keep the call on loopback even where a proxy is configured.
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
        channel_ =
            grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
    }

    void TearDown() override
    {
        if (server_ != nullptr) {
            // Calls still running at the deadline are cancelled, so shutdown cannot wait for them
            // without limit.
            server_->Shutdown(std::chrono::system_clock::now() + kCallTimeout);
        }
    }

    // Declared before server_ because members are destroyed in reverse order: the server holds a
    // plain pointer to the service and must go first.
    TestDaqService service_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RpcGrpc, UnaryCallReturnsTheServerVersion)
{
    auto stub = rpc::Daq::NewStub(channel_);
    auto context = boundedContext();
    rpc::Version version;
    const grpc::Status status = stub->GetVersion(context.get(), rpc::Empty(), &version);
    ASSERT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    EXPECT_EQ(version.product(), "daq-under-test");
    EXPECT_EQ(version.majr(), 2);
    EXPECT_EQ(version.minr(), 5);
    EXPECT_EQ(version.commit_info(), "abc123");
    EXPECT_TRUE(version.build_date().empty());
}

TEST_F(RpcGrpc, ServerStreamDeliversEveryUpdateInOrder)
{
    auto stub = rpc::Daq::NewStub(channel_);
    auto context = boundedContext();
    auto reader = stub->GetStatus(context.get(), rpc::Empty());
    std::vector<rpc::DaqStatus> updates;
    rpc::DaqStatus update;
    // Allows one read more than expected, at sizes 0 to 3. A server that sends a fourth update is
    // then caught by the size check, and an endless stream cannot keep the loop going.
    while (updates.size() <= kStatusUpdates && reader->Read(&update)) {
        updates.push_back(update);
    }
    // The final status comes after the messages; a failed Read alone does not tell a normal end
    // from an error.
    const grpc::Status status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    ASSERT_EQ(updates.size(), static_cast<size_t>(kStatusUpdates));
    for (int i = 0; i < kStatusUpdates; ++i) {
        EXPECT_DOUBLE_EQ(updates[i].runtime(), 0.5 * i);
        ASSERT_EQ(updates[i].stream_stats_size(), 1);
        EXPECT_EQ(updates[i].stream_stats(0).received(), 1000U * i);
    }
}

// Covers the ways a call can go unserved: a unary and a streaming method left to the base class,
// and a whole service the server never registered.
TEST_F(RpcGrpc, MethodsNotServedAnswerUnimplemented)
{
    auto daq = rpc::Daq::NewStub(channel_);
    auto control = rpc::ControlInfo::NewStub(channel_);
    const std::vector<std::pair<const char*, std::function<grpc::Status(grpc::ClientContext*)>>> calls = {
        {"Daq.IsRunning, not overridden",
         [&](grpc::ClientContext* c) {
             rpc::BoolValue running;
             return daq->IsRunning(c, rpc::Empty(), &running);
         }},
        {"Daq.GetLogging, a stream not overridden",
         [&](grpc::ClientContext* c) {
             auto reader = daq->GetLogging(c, rpc::Empty());
             rpc::LogLine line;
             // Opening the stream reports no error by itself; the refusal shows as a first Read
             // without a message, and its code comes from Finish.
             EXPECT_FALSE(reader->Read(&line));
             return reader->Finish();
         }},
        {"ControlInfo.GetVersion, a service not registered",
         [&](grpc::ClientContext* c) {
             rpc::Version version;
             return control->GetVersion(c, rpc::Empty(), &version);
         }},
    };
    for (const auto& [what, call] : calls) {
        auto context = boundedContext();
        EXPECT_EQ(call(context.get()).error_code(), grpc::StatusCode::UNIMPLEMENTED) << what;
    }
}

}  // namespace
