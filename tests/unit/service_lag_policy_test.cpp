#include "tests/FreePort.h"
#include "service/PipelineCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varek::service {
namespace {

// One UDP stream with the one consumer that `set` makes.
vorqid::v1::ExtendedPipelineConfig oneConsumer(const std::function<void(vorqid::v1::ExtendedConsumer&)>& set)
{
    vorqid::v1::ExtendedPipelineConfig config;
    vorqid::v1::ExtendedStream* stream = config.add_streams();
    stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
    stream->mutable_receiver()->mutable_xgbe_address()->set_port(freeUdpPort());
    stream->mutable_receiver()->set_buffer_size(1);
    set(*stream->add_consumers());
    return config;
}

void udp(vorqid::v1::ExtendedConsumer& consumer)
{
    consumer.mutable_udp_address()->set_host("127.0.0.1");
    consumer.mutable_udp_address()->set_port(9);
}

void pub(vorqid::v1::ExtendedConsumer& consumer)
{
    consumer.mutable_zmq_pub()->set_endpoint("tcp://127.0.0.1:" + std::to_string(freeUdpPort()));
}

// Only a recording holds the ring unless told otherwise; a preview keeps its rule of dropping.
TEST(ServiceLagPolicy, EachKindHasItsDefaultAndAnExplicitPolicyWins)
{
    struct Case {
        std::string what;
        std::function<void(vorqid::v1::ExtendedConsumer&)> set;
        varek::LagPolicy expected;
    };
    const std::vector<Case> cases = {
        {"file", [](auto& c) { c.mutable_file_destination()->set_basename("x"); }, varek::LagPolicy::hold},
        {"udp", udp, varek::LagPolicy::detach},
        {"zmq_push", [](auto& c) { c.mutable_zmq_push()->set_endpoint("tcp://127.0.0.1:*"); },
         varek::LagPolicy::detach},
        {"zmq_pub", pub, varek::LagPolicy::drop},
        {"kafka", [](auto& c) { c.mutable_kafka()->set_topic("t"); }, varek::LagPolicy::detach},
        {"udp told to hold",
         [](auto& c) {
             udp(c);
             c.set_lag_policy(vorqid::v1::LAG_POLICY_HOLD);
         },
         varek::LagPolicy::hold},
        {"file told to detach",
         [](auto& c) {
             c.mutable_file_destination()->set_basename("x");
             c.set_lag_policy(vorqid::v1::LAG_POLICY_DETACH);
         },
         varek::LagPolicy::detach},
        {"udp told to drop",
         [](auto& c) {
             udp(c);
             c.set_lag_policy(vorqid::v1::LAG_POLICY_DROP);
         },
         varek::LagPolicy::drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorqid::v1::ExtendedConsumer consumer;
        c.set(consumer);
        EXPECT_EQ(lagPolicyOf(consumer), c.expected);
    }
}

TEST(ServiceLagPolicy, TheCheckRefusesAPolicyThatDoesNotFitNamingTheField)
{
    struct Case {
        std::string what;
        std::function<void(vorqid::v1::ExtendedConsumer&)> set;
        std::string refusal;
    };
    const std::string field = "streams[0].consumers[0].lagPolicy: ";
    const std::vector<Case> cases = {
        {"no such policy",
         [](auto& c) {
             udp(c);
             c.set_lag_policy(static_cast<vorqid::v1::LagPolicy>(7));
         },
         field + "7 is none of LAG_POLICY_DEFAULT, LAG_POLICY_HOLD, LAG_POLICY_DROP, LAG_POLICY_DETACH or LAG_POLICY_CATCH_UP"},
        {"a preview that holds",
         [](auto& c) {
             pub(c);
             c.set_lag_policy(vorqid::v1::LAG_POLICY_HOLD);
         },
         field + "a zmqPub consumer drops what a viewer cannot take at once: only LAG_POLICY_DROP fits it"},
        {"a preview that detaches",
         [](auto& c) {
             pub(c);
             c.set_lag_policy(vorqid::v1::LAG_POLICY_DETACH);
         },
         field + "a zmqPub consumer drops what a viewer cannot take at once: only LAG_POLICY_DROP fits it"},
        {"a forward that detaches",
         [](auto& c) {
             udp(c);
             c.set_lag_policy(vorqid::v1::LAG_POLICY_DETACH);
         },
         ""},
        {"a preview that drops",
         [](auto& c) {
             pub(c);
             c.set_lag_policy(vorqid::v1::LAG_POLICY_DROP);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const varek::Status status = checkPipeline(oneConsumer(c.set), std::filesystem::temp_directory_path());
        if (c.refusal.empty()) {
            EXPECT_TRUE(status.ok()) << status.message();
        } else {
            EXPECT_EQ(status.code(), varek::StatusCode::invalidArgument);
            EXPECT_EQ(status.message(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace varek::service
