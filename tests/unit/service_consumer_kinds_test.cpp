// vorqid's table of consumer kinds: every target of the schema has its entry, and the check's
// refusals name fields as the pipeline file spells them; the names of a run's files.

#include "service/ConsumerKinds.h"
#include "service/DataPaths.h"
#include "service/PipelineCheck.h"
#include "tests/FreePort.h"

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace varek::service {
namespace {

namespace pb = google::protobuf;

// Matches table and schema in both directions: the loop finds a target without an entry, and the
// equal sizes, together with distinct names, rule out an entry left over for a target that is
// gone.
TEST(ConsumerKinds, EveryTargetOfTheSchemaHasOneEntry)
{
    const pb::OneofDescriptor* target = vorqid::v1::ExtendedConsumer::descriptor()->FindOneofByName("target");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(consumerKinds().size(), static_cast<std::size_t>(target->field_count()));
    std::set<std::string> names;
    for (int i = 0; i < target->field_count(); ++i) {
        const pb::FieldDescriptor* field = target->field(i);
        SCOPED_TRACE(field->name());
        // The values of a oneof's case enum are its field numbers, which makes this cast valid.
        const ConsumerKind* kind = consumerKind(static_cast<vorqid::v1::ExtendedConsumer::TargetCase>(field->number()));
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(fieldName(*kind), field->json_name());
        EXPECT_TRUE(names.insert(kind->name).second) << "two kinds are named " << kind->name;
    }
    // TARGET_NOT_SET is 0, which is no field number, so the lookup has to answer null.
    EXPECT_EQ(consumerKind(vorqid::v1::ExtendedConsumer::TARGET_NOT_SET), nullptr);
}

// The field a refusal names, walked through the schema by the names of its JSON form; false when
// a step names no field.
bool isJsonPath(const std::string& path)
{
    // Holds the message type in which the next step is looked up. For
    // "streams[0].receiver.bufferSize" it moves from the pipeline to the stream to the receiver,
    // and becomes null after the scalar bufferSize.
    const pb::Descriptor* at = vorqid::v1::ExtendedPipelineConfig::descriptor();
    std::size_t from = 0;
    while (at != nullptr && from < path.size()) {
        const std::size_t end = path.find('.', from);
        std::string step = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        // Drops an index such as "[0]", since the schema knows only the field; the index itself is
        // not checked.
        step = step.substr(0, step.find('['));
        const pb::FieldDescriptor* field = nullptr;
        for (int i = 0; i < at->field_count() && field == nullptr; ++i) {
            field = at->field(i)->json_name() == step ? at->field(i) : nullptr;
        }
        if (field == nullptr) {
            return false;
        }
        at = field->message_type();
        from = end == std::string::npos ? path.size() : end + 1;
        // The path goes on after a scalar field, which has no fields of its own.
        if (at == nullptr && from < path.size()) {
            return false;
        }
    }
    return true;
}

// "fileDestination, udpAddress, ... or kafka": every target the pipeline file may give a consumer.
std::string targetsOfTheSchema()
{
    const pb::OneofDescriptor* target = vorqid::v1::ExtendedConsumer::descriptor()->FindOneofByName("target");
    std::string names;
    for (int i = 0; i < target->field_count(); ++i) {
        // Nothing goes before the first name, " or " before the last and a comma before those
        // between, so three targets read "a, b or c".
        names += (i == 0 ? "" : i + 1 == target->field_count() ? " or " : ", ") + target->field(i)->json_name();
    }
    return names;
}

// Each case breaks one thing in an otherwise acceptable stream and expects the whole message. The
// part before the colon is then walked through the schema, so a misspelt field fails even if the
// expected text repeats the mistake.
TEST(ConsumerKinds, RefusalsNameTheFieldAsThePipelineFileSpellsIt)
{
    struct Case {
        std::string what;
        std::function<void(vorqid::v1::ExtendedStream&)> set;
        std::string refusal;
    };
    // Gives the stream a usable source, so that the check gets past the receiver and the case's
    // own fault is the one reported.
    const auto udpSource = [](vorqid::v1::ExtendedStream& s) {
        s.mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
        s.mutable_receiver()->mutable_xgbe_address()->set_port(freeUdpPort());
    };
    const std::vector<Case> cases = {
        {"a ring too large",
         [&](auto& s) {
             udpSource(s);
             // One above the limit: 32768 + 1 gives the 32769 in the refusal.
             s.mutable_receiver()->set_buffer_size(varek::PipelineLimits::MAX_RING_MIB + 1);
         },
         "streams[0].receiver.bufferSize: 32769 MiB is above 32768"},
        {"no source", [](auto& s) { s.mutable_receiver()->set_buffer_size(1); },
         "streams[0].receiver: neither xgbeAddress nor pciChannel is set"},
        {"a receiver's port 0", [](auto& s) { s.mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1"); },
         "streams[0].receiver.xgbeAddress: port 0 is not 1 to 65535"},
        {"a consumer without a target",
         [&](auto& s) {
             udpSource(s);
             s.add_consumers();
         },
         "streams[0].consumers[0]: none of " + targetsOfTheSchema() + " is set"},
        {"a forward to port 0",
         [&](auto& s) {
             udpSource(s);
             // Only the host is set, so the port keeps its proto3 default of 0.
             s.add_consumers()->mutable_udp_address()->set_host("127.0.0.1");
         },
         "streams[0].consumers[0].udpAddress: port 0 is not 1 to 65535"},
        {"files too small",
         [&](auto& s) {
             udpSource(s);
             varek::rpc::FileDestination* file = s.add_consumers()->mutable_file_destination();
             // Sets a basename as well, leaving the file size as the fault to report.
             file->set_basename("run");
             file->set_max_file_size(1);
         },
         "streams[0].consumers[0].fileDestination.maxFileSize: 1 is below 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorqid::v1::ExtendedPipelineConfig config;
        // The config is new for each case and gets one stream, hence streams[0] in the refusals.
        c.set(*config.add_streams());
        const varek::Status status = checkPipeline(config, std::filesystem::temp_directory_path());
        EXPECT_EQ(status.code(), varek::StatusCode::invalidArgument);
        EXPECT_EQ(status.message(), c.refusal);
        EXPECT_TRUE(isJsonPath(status.message().substr(0, status.message().find(':'))));
    }
}

// The run number is padded to six digits, 42 to "000042", and noDate drops the date part. Consumer
// 0 adds nothing to the stream's "s0", while consumer 2 of stream 3 gives "s3c2".
TEST(RunFileNames, DataFilesAndTheManifestShareTheRunsPartAndTheLongestIsCountedRight)
{
    const RunFileNames names{"20270104-115805", 42};
    EXPECT_EQ(names.dataPrefix("chip", false, 0, 0), "chip_20270104-115805_run000042_s0");
    EXPECT_EQ(names.dataPrefix("chip", true, 3, 2), "chip_run000042_s3c2");
    EXPECT_EQ(names.manifest("chip", false), "chip_20270104-115805_run000042.json");
    EXPECT_EQ(names.manifest("chip", true), "chip_run000042.json");
    // The largest run number, 4294967295, has ten digits and outgrows the padding, so it makes the
    // longest name.
    const RunFileNames largest{"20270104-115805", std::numeric_limits<std::uint32_t>::max()};
    for (const bool noDate : {false, true}) {
        // Covers no consumer suffix, a one-digit suffix and a two-digit suffix.
        for (const std::size_t consumer : {0u, 1u, 15u}) {
            // 4 is the length of "chip". The computed length must equal that of the longest real
            // name, not just bound it.
            EXPECT_EQ(RunFileNames::longestDataPrefix(4, noDate, 123, consumer),
                      largest.dataPrefix("chip", noDate, 123, consumer).size());
            EXPECT_GE(RunFileNames::longestDataPrefix(4, noDate, 123, consumer),
                      names.dataPrefix("chip", noDate, 123, consumer).size());
        }
    }
}

}  // namespace
}  // namespace varek::service
