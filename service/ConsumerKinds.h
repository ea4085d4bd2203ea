#pragma once
// vorqid's table of consumer kinds. Each case of a configured consumer (ExtendedConsumer.target
// in vorqid_pipeline.proto) is described once: its name, its default lag policy on a stream that is
// recorded and on one that is not, what a running one takes from the host, whether it records
// files, its check, where its bytes go and how its plan is made. Every part of vorqid that treats
// consumers by kind reads this table; a new kind is its own source pair and one entry here.
// Constant; any thread.

#include "net/Status.h"
#include "pipeline/Pipeline.h"
#include "pipeline/StreamKinds.h"
#include "service/CheckPolicy.h"
#include "vorqid_pipeline.pb.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>

namespace varek::service {

// What a consumer's check needs beside the consumer.
struct ConsumerCheck {
    // The path of the consumer's target field ("streams[0].consumers[1].zmqPush").
    std::string field;
    const std::filesystem::path& dataRoot;
    std::size_t stream;
    std::size_t index;
    // The ZeroMQ endpoints that consumers checked before this one bind.
    std::set<std::string>& endpoints;
    const CheckPolicy& policy;
};

// What a consumer's plan needs beside the consumer.
struct ConsumerBuild {
    const std::filesystem::path& dataRoot;
    const CheckPolicy& policy;
    std::uint32_t run;
    // The run's start date as file names carry it.
    const std::string& startDate;
    std::size_t stream;
    std::size_t index;
    varek::LogSource log;
};

struct ConsumerKind {
    using Make = decltype(varek::Pipeline::ConsumerPlan::make);

    vorqid::v1::ExtendedConsumer::TargetCase target;
    // The consumer's class, as status, metrics and the "Started" line name it.
    const char* name;
    varek::LagPolicy defaultLag;
    // Its default on a stream that a consumer of a recording kind also records, where a feed that
    // falls behind can read back from the files what it let go of.
    varek::LagPolicy recordedDefaultLag;
    // A preview: it drops what a viewer cannot take at once, and no other lag policy fits it.
    bool dropsOnly;
    // Its threads beside the consumer's own, and its descriptors under the policy.
    std::uint64_t extraThreads;
    std::uint64_t (*descriptors)(const CheckPolicy& policy);
    // It writes files below the data root: a run of it needs free space there and has a manifest.
    bool records;
    varek::Status (*check)(const vorqid::v1::ExtendedConsumer& consumer, ConsumerCheck& context);
    // Where the consumer's bytes go, as configured ("host:port", a basename, an endpoint).
    std::string (*place)(const vorqid::v1::ExtendedConsumer& consumer);
    // How a checked consumer is made; a refusal when its place has gone since it was checked.
    varek::StatusOr<Make> (*plan)(const vorqid::v1::ExtendedConsumer& consumer, const ConsumerBuild& build);
};

std::span<const ConsumerKind> consumerKinds();
// The kind of a target case; null for a consumer with no target.
const ConsumerKind* consumerKind(vorqid::v1::ExtendedConsumer::TargetCase target);
// The kind's target field as the pipeline file (JSON) names it ("zmqPush"), from the schema.
std::string fieldName(const ConsumerKind& kind);

}  // namespace varek::service
