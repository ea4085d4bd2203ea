#pragma once
// The librdkafka properties a pipeline may give a Kafka producer: one table of allowed names, each
// with what its value may be; every other name is refused. librdkafka has properties that load a
// library or run a command (and adds more), so a list of forbidden names could not hold. File
// locations lie inside the directory the operator set aside for Kafka's files, reached without a
// symbolic link; a password may come from a file there (PASSWORD_FILE), so that a pipeline need
// not hold it.
//
// Stateless: any thread may call it.

#include "net/Status.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace varek {

class KafkaProperties {
public:
    using Map = std::map<std::string, std::string>;

    // The properties as librdkafka takes them: names from the table alone, values checked,
    // choices in the table's spelling, file locations made absolute inside `files` and the
    // password file read into sasl.password. A failure names the property and never holds a
    // password.
    static StatusOr<Map> resolve(const Map& given, const std::filesystem::path& files);

    // vorqid's own property: a file inside the Kafka files directory that holds sasl.password.
    static constexpr const char* PASSWORD_FILE = "sasl.password.file";
    // The most of a password file that is read, and the longest value of any other property.
    static constexpr std::size_t MAX_PASSWORD = 4096;
    static constexpr std::size_t MAX_VALUE = 4096;
    // Caps on what a producer may hold: messages and KiB in its queue, messages in one batch.
    static constexpr std::int64_t MAX_QUEUE_MESSAGES = 100000;
    static constexpr std::int64_t MAX_BATCH_MESSAGES = 10000;
    static constexpr std::int64_t MAX_BATCH_BYTES = 128LL << 20;
    // The longest a message is retried (librdkafka's default is five minutes).
    static constexpr std::int64_t MAX_MESSAGE_TIMEOUT_MS = 3600000;
};

}  // namespace varek
