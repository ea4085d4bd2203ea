// vorqi-bench-kafka-mock: librdkafka's mock cluster in a process of its own, so that producers in
// other processes (vorqi's Kafka consumer and kcat in bench/kafka_produce.sh) deliver to the very
// same brokers. It makes a cluster of three brokers on loopback and creates every topic named on
// the command line with one partition, replicated on all three brokers; it prints
// "bootstrap <servers>" and serves until SIGINT, SIGTERM or the end of its standard input.
// Each line read from standard input names a topic; the answer is one line "<topic> <low> <high>",
// the watermarks of its partition 0. High is the number of messages the partition has taken: the
// mock keeps only the last few MiB of a partition, so low moves on and the bytes cannot be read
// back.
//   vorqi-bench-kafka-mock TOPIC...

#include "net/SignalHandler.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int BROKERS = 3;
constexpr int PARTITIONS = 1;
constexpr int REPLICAS = BROKERS;
constexpr int POLL_MS = 100;
constexpr int QUERY_MS = 10000;
constexpr std::size_t ERROR_TEXT = 512;
constexpr std::size_t READ_BYTES = 4096;

struct HandleDeleter {
    void operator()(rd_kafka_t* handle) const { rd_kafka_destroy(handle); }
};
using Handle = std::unique_ptr<rd_kafka_t, HandleDeleter>;

struct ClusterDeleter {
    void operator()(rd_kafka_mock_cluster_t* cluster) const { rd_kafka_mock_cluster_destroy(cluster); }
};
using Cluster = std::unique_ptr<rd_kafka_mock_cluster_t, ClusterDeleter>;

// A client handle with the given properties, or none after a line on standard error.
Handle makeHandle(const std::vector<std::pair<std::string, std::string>>& properties)
{
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    std::array<char, ERROR_TEXT> why{};
    for (const auto& [name, value] : properties) {
        if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), why.data(), why.size()) != RD_KAFKA_CONF_OK) {
            std::cerr << "vorqi-bench-kafka-mock: " << why.data() << std::endl;
            rd_kafka_conf_destroy(conf);
            return nullptr;
        }
    }
    // rd_kafka_new() owns the configuration only when it succeeds.
    rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, why.data(), why.size());
    if (handle == nullptr) {
        std::cerr << "vorqi-bench-kafka-mock: " << why.data() << std::endl;
        rd_kafka_conf_destroy(conf);
    }
    return Handle(handle);
}

void answer(rd_kafka_t* client, const std::string& topic)
{
    std::int64_t low = -1;
    std::int64_t high = -1;
    const rd_kafka_resp_err_t error = rd_kafka_query_watermark_offsets(client, topic.c_str(), 0, &low, &high, QUERY_MS);
    if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::cout << topic << " error " << rd_kafka_err2str(error) << std::endl;
        return;
    }
    std::cout << topic << " " << low << " " << high << std::endl;
}

// Answers the topics named on standard input, one a line, until it ends or a stop is asked for.
void serve(rd_kafka_t* client)
{
    std::string pending;
    std::array<char, READ_BYTES> buffer{};
    while (!varek::stopRequested()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, POLL_MS);
        if (ready < 0 && errno != EINTR) {
            std::cerr << "vorqi-bench-kafka-mock: poll: " << std::strerror(errno) << std::endl;
            return;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string topic = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!topic.empty()) {
                answer(client, topic);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "Usage: vorqi-bench-kafka-mock TOPIC...\n"
                     "Runs a mock cluster of three brokers on loopback with these topics (one partition\n"
                     "each), prints \"bootstrap <servers>\", then answers each topic read from standard\n"
                     "input with \"<topic> <low> <high>\", its partition's watermarks. Ends at the end of\n"
                     "standard input, on SIGINT or on SIGTERM."
                  << std::endl;
        return 2;
    }
    varek::installStopHandler();
    // The cluster lives on the owner handle's background threads; the handle does nothing else.
    const Handle owner = makeHandle({{"log_level", "3"}});
    if (!owner) {
        return 1;
    }
    const Cluster cluster(rd_kafka_mock_cluster_new(owner.get(), BROKERS));
    if (!cluster) {
        std::cerr << "vorqi-bench-kafka-mock: cannot make the mock cluster" << std::endl;
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const rd_kafka_resp_err_t error = rd_kafka_mock_topic_create(cluster.get(), argv[i], PARTITIONS, REPLICAS);
        if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::cerr << "vorqi-bench-kafka-mock: topic " << argv[i] << ": " << rd_kafka_err2str(error) << std::endl;
            return 1;
        }
    }
    const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster.get());
    const Handle client = makeHandle({{"bootstrap.servers", bootstrap}, {"log_level", "3"}});
    if (!client) {
        return 1;
    }
    std::cout << "bootstrap " << bootstrap << std::endl;
    serve(client.get());
    return 0;
}
