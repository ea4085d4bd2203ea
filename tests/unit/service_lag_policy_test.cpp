/*
 * Checks how a consumer's lag policy and catch-up limit are chosen, and which combinations a
 * pipeline check refuses. Small functions each fill in one kind of consumer, and wrappers add a
 * policy or limits on top, so a table row can describe a whole case in one expression. The first
 * two tests call the mapping functions directly. The other two place the consumer in a one-stream
 * pipeline and compare the check's complete message. Nothing is run or connected: only
 * configurations are built and judged.
 */
#include "service/PipelineCheck.h"
#include "tests/FreePort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varek::service {
namespace {

using SetConsumer = std::function<void(vorqid::v1::ExtendedConsumer&)>;

// Serves both as a consumer under test and as the recording that oneConsumer puts in front of
// another.
void file(vorqid::v1::ExtendedConsumer& consumer)
{
    consumer.mutable_file_destination()->set_basename("lag");
}

// One UDP stream of a 4 MiB ring with the consumer that `set` makes, after a recording of the
// stream when `recorded`.
vorqid::v1::ExtendedPipelineConfig oneConsumer(const SetConsumer& set, bool recorded = false)
{
    // The consumer under test has index 0 when alone and index 1 behind a recording, and the
    // expected field names below depend on that.
    vorqid::v1::ExtendedPipelineConfig config;
    vorqid::v1::ExtendedStream* stream = config.add_streams();
    stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
    stream->mutable_receiver()->mutable_xgbe_address()->set_port(freeUdpPort());
    // In MiB: the cases on the smallest catch-up limit are measured against this ring of 4194304
    // bytes.
    stream->mutable_receiver()->set_buffer_size(4);
    if (recorded) {
        file(*stream->add_consumers());
    }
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

void push(vorqid::v1::ExtendedConsumer& consumer)
{
    // The star leaves the choice of the port to ZeroMQ, so no free one has to be found first.
    consumer.mutable_zmq_push()->set_endpoint("tcp://127.0.0.1:*");
}

void kafka(vorqid::v1::ExtendedConsumer& consumer)
{
    // A topic and the servers are all that the check needs from a Kafka consumer here, as the
    // accepted Kafka case shows.
    consumer.mutable_kafka()->set_topic("t");
    (*consumer.mutable_kafka()->mutable_properties())["bootstrap.servers"] = "127.0.0.1:9";
}

// `set`, then the policy.
SetConsumer with(const SetConsumer& set, vorqid::v1::LagPolicy policy)
{
    // Both are captured by value because the returned function outlives the arguments of this
    // call. The wrappers can be nested: limited(with(udp, ...), 0, 5) sets the address, then the
    // policy, then the limits.
    return [set, policy](vorqid::v1::ExtendedConsumer& c) {
        set(c);
        c.set_lag_policy(policy);
    };
}

// `set`, then the limits of a catch-up.
SetConsumer limited(const SetConsumer& set, std::uint64_t bytes, std::uint32_t seconds)
{
    // Both fields are written each time, and 0 stands for no limit: a case with 0 bytes and 60
    // seconds is refused for its seconds alone.
    return [set, bytes, seconds](vorqid::v1::ExtendedConsumer& c) {
        set(c);
        c.set_catch_up_limit_bytes(bytes);
        c.set_catch_up_limit_seconds(seconds);
    };
}

// Only a recording holds the ring unless told otherwise; a preview keeps its rule of dropping; a
// feed that a recording stands beside reads back from it rather than lose what it let go of.
TEST(ServiceLagPolicy, EachKindHasItsDefaultOnARecordedStreamOrNotAndAnExplicitPolicyWins)
{
    // Two expected policies for one consumer: on a stream without a recording and on one with it.
    struct Case {
        std::string what;
        SetConsumer set;
        varek::LagPolicy alone;
        varek::LagPolicy recorded;
    };
    using P = varek::LagPolicy;
    // Only zmq_push and kafka change with a recording, from detaching to catching up; udp goes on
    // detaching. An explicit policy gives the same in both columns, even a catch-up without a
    // recording: the mapping judges nothing, and refusing that is left to the check.
    const std::vector<Case> cases = {
        {"file", file, P::hold, P::hold},
        {"udp", udp, P::detach, P::detach},
        {"zmq_push", push, P::detach, P::catchUp},
        {"zmq_pub", pub, P::drop, P::drop},
        {"kafka", kafka, P::detach, P::catchUp},
        {"udp told to hold", with(udp, vorqid::v1::LAG_POLICY_HOLD), P::hold, P::hold},
        {"file told to detach", with(file, vorqid::v1::LAG_POLICY_DETACH), P::detach, P::detach},
        {"udp told to drop", with(udp, vorqid::v1::LAG_POLICY_DROP), P::drop, P::drop},
        {"udp told to catch up", with(udp, vorqid::v1::LAG_POLICY_CATCH_UP), P::catchUp, P::catchUp},
        {"zmq_push told to detach", with(push, vorqid::v1::LAG_POLICY_DETACH), P::detach, P::detach},
        {"kafka told to hold", with(kafka, vorqid::v1::LAG_POLICY_HOLD), P::hold, P::hold},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorqid::v1::ExtendedConsumer consumer;
        c.set(consumer);
        EXPECT_EQ(lagPolicyOf(consumer, false), c.alone);
        EXPECT_EQ(lagPolicyOf(consumer, true), c.recorded);
    }
}

TEST(ServiceLagPolicy, AStreamIsRecordedWhenAFileConsumerOfItIsThereAndTheLimitIsMappedAsGiven)
{
    const vorqid::v1::ExtendedPipelineConfig recorded = oneConsumer(push, true);
    const vorqid::v1::ExtendedPipelineConfig alone = oneConsumer(push);
    EXPECT_TRUE(streamRecorded(recorded.streams(0)));
    EXPECT_FALSE(streamRecorded(alone.streams(0)));
    EXPECT_TRUE(recordsFiles(recorded));
    EXPECT_FALSE(recordsFiles(alone));

    vorqid::v1::ExtendedConsumer consumer;
    // The wrapper returns a function, which is called on the consumer at once. 5 MiB and 90
    // seconds must come out unchanged.
    limited(push, 5 * MEBIBYTE, 90)(consumer);
    const varek::CatchUpLimit limit = catchUpLimitOf(consumer);
    EXPECT_EQ(limit.bytes, 5 * MEBIBYTE);
    EXPECT_EQ(limit.time, std::chrono::seconds(90));
    // A consumer with no limit set yields zeros, the same values that stand for no limit in the
    // configuration.
    const varek::CatchUpLimit none = catchUpLimitOf(vorqid::v1::ExtendedConsumer());
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_EQ(none.time, std::chrono::seconds(0));
}

TEST(ServiceLagPolicy, TheCheckRefusesAPolicyThatDoesNotFitNamingTheField)
{
    // An empty refusal means that the pipeline has to pass.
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
             // The setter takes a number that the enum does not have, so the check has to catch it
             // itself and can only name it by its number.
             c.set_lag_policy(static_cast<vorqid::v1::LagPolicy>(7));
         },
         field + "7 is none of LAG_POLICY_DEFAULT, LAG_POLICY_HOLD, LAG_POLICY_DROP, LAG_POLICY_DETACH or "
                 "LAG_POLICY_CATCH_UP"},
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
            // The messages are compared in full, so a change of wording in the check has to be
            // made here too.
            EXPECT_EQ(status.message(), c.refusal);
        }
    }
}

// A catch-up needs a recording of its stream to read back from and cannot be that recording; its
// limit fits only a consumer that catches up, by its own word or by its kind's default.
TEST(ServiceLagPolicy, TheCheckRefusesACatchUpWithoutARecordingAndALimitThatDoesNotFit)
{
    // The flag decides whether a recording stands in front of the consumer, and so whether the
    // refusal starts with index 0 or 1.
    struct Case {
        std::string what;
        SetConsumer set;
        bool recorded;
        std::string refusal;
    };
    const std::string at = "streams[0].consumers[0].";
    // Behind the recording.
    const std::string behind = "streams[0].consumers[1].";
    const std::string notCatchingUp = "a limit of LAG_POLICY_CATCH_UP, which this consumer does not run with";
    const auto catchUp = vorqid::v1::LAG_POLICY_CATCH_UP;
    // The limits are tried on both sides of their bounds. With a ring of 4 MiB, 4194303 bytes are
    // refused and 4194304 pass; 30 days are 2592000 seconds, which pass, and one more is refused.
    // A limit on a consumer that detaches is refused whether the detaching was asked for or is the
    // default, which for udp holds even beside a recording.
    const std::vector<Case> cases = {
        {"a pusher without a recording", with(push, catchUp), false,
         at + "lagPolicy: LAG_POLICY_CATCH_UP reads back from the stream's recording, and no fileDestination "
              "consumer records streams[0]"},
        {"a forward without a recording", with(udp, catchUp), false,
         at + "lagPolicy: LAG_POLICY_CATCH_UP reads back from the stream's recording, and no fileDestination "
              "consumer records streams[0]"},
        {"a second recording", with(file, catchUp), true,
         behind + "lagPolicy: a fileDestination consumer is the recording that others catch up from: "
                  "LAG_POLICY_CATCH_UP does not fit it"},
        {"a preview", with(pub, catchUp), true,
         behind + "lagPolicy: a zmqPub consumer drops what a viewer cannot take at once: only LAG_POLICY_DROP fits it"},
        {"a limit of a detaching pusher", limited(with(push, vorqid::v1::LAG_POLICY_DETACH), 8 * MEBIBYTE, 0), true,
         behind + "catchUpLimitBytes: " + notCatchingUp},
        {"a limit of a pusher that detaches by default", limited(push, 0, 60), false,
         at + "catchUpLimitSeconds: " + notCatchingUp},
        {"a limit of a forward", limited(udp, 8 * MEBIBYTE, 0), true, behind + "catchUpLimitBytes: " + notCatchingUp},
        {"a limit below the ring", limited(push, 4 * MEBIBYTE - 1, 0), true,
         behind + "catchUpLimitBytes: 4194303 B is below the stream's ring of 4 MiB: a feed falls half a ring behind "
                  "before it reads back at all"},
        {"a limit over a month", limited(kafka, 0, 30 * 24 * 3600 + 1), true,
         behind + "catchUpLimitSeconds: 2592001 s is above 2592000 (30 days)"},
        {"a pusher that catches up by default, limited", limited(push, 4 * MEBIBYTE, 30 * 24 * 3600), true, ""},
        {"a forward told to catch up, limited", limited(with(udp, catchUp), 0, 5), true, ""},
        {"kafka told to catch up, unlimited", with(kafka, catchUp), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recording is added only where the case asks for it, so the same pusher detaches by
        // default in one row and catches up in another.
        const varek::Status status =
            checkPipeline(oneConsumer(c.set, c.recorded), std::filesystem::temp_directory_path());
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
