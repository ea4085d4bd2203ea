/*
 * Builds the protobuf status of a run from a pipeline snapshot and from what the caller knows of
 * the run. make() first has RunManifest::recordStreams() turn the same snapshot into a manifest
 * record, then hands stream() three views of each stream: its live figures, its configuration if
 * there is one, and its record. These are matched by position alone, so all three must list
 * streams and consumers in the same order. Once the run is over, the finished record is also what
 * the verdict is judged on.
 */
#include "service/RunStatusReport.h"

#include "service/ConsumerKinds.h"
#include "service/RunLosses.h"

namespace varek::service {

// catchUp leaves the switch so that the last return serves it; a value outside the enumerators
// ends there too and is reported as CATCH_UP.
vorqid::v1::LagPolicy RunStatusReport::policy(varek::LagPolicy policy)
{
    switch (policy) {
    case varek::LagPolicy::hold:
        return vorqid::v1::LAG_POLICY_HOLD;
    case varek::LagPolicy::drop:
        return vorqid::v1::LAG_POLICY_DROP;
    case varek::LagPolicy::detach:
        return vorqid::v1::LAG_POLICY_DETACH;
    case varek::LagPolicy::catchUp:
        break;
    }
    return vorqid::v1::LAG_POLICY_CATCH_UP;
}

// Whatever is not a PCI channel is read as an address. Protobuf getters give defaults for a field
// that is not set, so a receiver without a source still yields a text.
std::string RunStatusReport::source(const varek::rpc::Receiver& receiver)
{
    if (receiver.source_case() == varek::rpc::Receiver::kPciChannel) {
        return "pci " + std::to_string(receiver.pci_channel());
    }
    return receiver.xgbe_address().host() + ":" + std::to_string(receiver.xgbe_address().port());
}

// The kind is looked up by which target of the consumer is set; one that has no entry gives an
// empty place.
std::string RunStatusReport::place(const vorqid::v1::ExtendedConsumer& consumer)
{
    const ConsumerKind* kind = consumerKind(consumer.target_case());
    return kind != nullptr ? kind->place(consumer) : "";
}

namespace {

// A template because the stream's and the consumer's messages both have add_losses() but share no
// base that declares it. For a stream's own losses `consumer` is null, and lossLine() is told so.
template <typename Out>
void addLosses(const varek::manifest::StreamRecord& stream, const varek::manifest::ConsumerRecord* consumer,
               const google::protobuf::RepeatedPtrField<varek::manifest::LossRecord>& losses, Out& out)
{
    for (const varek::manifest::LossRecord& loss : losses) {
        vorqid::v1::Loss* added = out.add_losses();
        added->set_reason(loss.reason());
        added->set_count(loss.count());
        added->set_bytes(loss.bytes());
        added->set_line(lossLine(stream, consumer, loss));
    }
}

}  // namespace

// A stream counts by its flag, a consumer by its error text. For a run that is over, make() lets
// this decide between FAILED and ENDED.
bool RunStatusReport::anyError(const varek::Pipeline::Snapshot& snapshot)
{
    for (const varek::Pipeline::StreamStatus& stream : snapshot.streams) {
        if (stream.failed) {
            return true;
        }
        for (const varek::Pipeline::ConsumerStatus& consumer : stream.consumers) {
            if (!consumer.error.empty()) {
                return true;
            }
        }
    }
    return false;
}

vorqid::v1::StreamState RunStatusReport::stream(const varek::Pipeline::StreamStatus& figures,
                                        const vorqid::v1::ExtendedStream* configured,
                                        const varek::manifest::StreamRecord& recorded)
{
    vorqid::v1::StreamState out;
    if (configured != nullptr) {
        out.set_source(source(configured->receiver()));
    }
    out.set_received(figures.received);
    out.set_ring_size(figures.bufferSize);
    out.set_ring_used(figures.bufferUsed);
    out.set_ring_percent(static_cast<std::uint32_t>(figures.bufferPercent));
    out.set_wraps(static_cast<std::uint32_t>(figures.wraps));
    out.set_full(figures.full);
    // Without loss figures the message stays unset, which a reader can tell from figures that are
    // all 0.
    if (figures.loss) {
        vorqid::v1::StreamLoss* loss = out.mutable_loss();
        loss->set_kernel_drops(figures.loss->kernelDropped);
        loss->set_longest_train(figures.loss->longestTrain);
        loss->set_cut_datagrams(figures.loss->cut);
        loss->set_cut_bytes(figures.loss->cutBytes);
        loss->set_empty_datagrams(figures.loss->empty);
        loss->set_refused_datagrams(figures.loss->refused);
    }
    // The flag decides, not the text: an error text on a stream that has not failed is not passed
    // on.
    if (figures.failed) {
        out.set_error(figures.error);
    }
    addLosses(recorded, nullptr, recorded.losses(), out);
    // `recorded` must hold a consumer for each one in `figures`, since it is indexed below without
    // a check; the configuration may hold fewer.
    for (std::size_t k = 0; k < figures.consumers.size(); ++k) {
        const varek::Pipeline::ConsumerStatus& c = figures.consumers[k];
        vorqid::v1::ConsumerState* consumer = out.add_consumers();
        consumer->set_kind(c.kind);
        // A stream configured without consumers is drained by one that has no place.
        if (configured != nullptr && k < static_cast<std::size_t>(configured->consumers_size())) {
            consumer->set_place(place(configured->consumers(static_cast<int>(k))));
        }
        consumer->set_lag_policy(policy(c.lagPolicy));
        consumer->set_handled(c.handled);
        consumer->set_flushed(c.flushed);
        consumer->set_dropped(c.dropped);
        consumer->set_undelivered(c.undelivered);
        // The counters are read one after another while the stream moves: never below 0.
        const std::uint64_t taken = c.handled + c.flushed + c.dropped + c.undelivered;
        // With 1000 received and 700 handled, 100 flushed and 50 dropped, `taken` is 850 and the
        // lag 150. Were `taken` read as 1010, the unsigned subtraction would wrap to a huge
        // number, hence the comparison first.
        consumer->set_lag(c.ended || taken >= figures.received ? 0 : figures.received - taken);
        consumer->set_error(c.error);
        consumer->set_ended(c.ended);
        consumer->set_durable(c.durable);
        // The manifest's record has them as the status shows them, an ended consumer's at 0.
        const varek::manifest::ConsumerRecord& record = recorded.consumers(static_cast<int>(k));
        consumer->set_from_recording(record.from_recording());
        consumer->set_behind_bytes(record.behind_bytes());
        consumer->set_behind_seconds(record.behind_seconds());
        consumer->set_from_recording_bytes(record.from_recording_bytes());
        consumer->set_catch_up_limit_bytes(record.catch_up_limit_bytes());
        consumer->set_catch_up_limit_seconds(record.catch_up_limit_seconds());
        for (const std::string& artifact : c.artifacts) {
            consumer->add_artifacts(artifact);
        }
        addLosses(recorded, &record, record.losses(), *consumer);
    }
    return out;
}

vorqid::v1::RunStatus RunStatusReport::make(const Run& run, const varek::Pipeline::Snapshot& snapshot)
{
    vorqid::v1::RunStatus status;
    status.set_run_no(run.properties.run_no());
    status.set_daq_secs(run.properties.daq_secs());
    // `over` outranks the snapshot: `stopping` is looked at only while the run is not over.
    if (!run.over) {
        status.set_state(snapshot.stopping ? vorqid::v1::RUN_STATE_DRAINING : vorqid::v1::RUN_STATE_RUNNING);
    } else {
        status.set_state(anyError(snapshot) ? vorqid::v1::RUN_STATE_FAILED : vorqid::v1::RUN_STATE_ENDED);
    }
    status.set_manifest(run.manifest.string());
    status.set_ts(run.ts);
    status.set_runtime(run.runtime);
    // Filled before the loop, which takes one recorded stream per snapshot stream, and used again
    // by judge() below.
    varek::manifest::RunManifest recorded;
    RunManifest::recordStreams(snapshot, recorded);
    for (std::size_t i = 0; i < snapshot.streams.size(); ++i) {
        // The configuration may be missing or list fewer streams; such a stream is then reported
        // without source and places.
        const bool known = run.config != nullptr && i < static_cast<std::size_t>(run.config->streams_size());
        *status.add_streams() = stream(snapshot.streams[i], known ? &run.config->streams(static_cast<int>(i)) : nullptr,
                                       recorded.streams(static_cast<int>(i)));
    }
    // Until the run is over the verdict fields stay empty, and RunStatusText::table() leaves the
    // verdict out of its headline on that ground.
    if (run.over) {
        const RunManifest::Verdict verdict = RunManifest::judge(recorded, run.error, run.end);
        status.set_verdict(verdict.verdict);
        status.set_verdict_reason(verdict.why);
        status.set_ended_by(RunManifest::endName(run.end));
    }
    return status;
}

}  // namespace varek::service
