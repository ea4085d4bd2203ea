/*
 * Checks which Kafka properties a pipeline may set and what becomes of them on their way to
 * librdkafka. A fixture lays out a directory of good and bad files and builds a pipeline with one
 * Kafka consumer from a map of properties. That map goes through the configuration check and,
 * separately, straight into a producer, since both have to refuse what is not allowed. One test
 * looks at the resolved properties themselves, and the last sends a stream to a mock cluster and
 * compares what arrives. Environment and files are set up and removed around each test.
 */
#include "tests/unit/CounterFeed.h"
#include "tests/unit/FedReceiver.h"
#include "tests/FreePort.h"
#include "tests/KafkaMockCluster.h"
#include "consumers/KafkaProducer.h"
#include "consumers/KafkaProperties.h"
#include "service/PipelineCheck.h"
#include "tests/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace varek::service {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MIB = 1048576;
constexpr const char* TOPIC = "vorqi-raw";
// The text is distinctive on purpose of the searches below: found in a log, it can only have come
// from the password file.
constexpr const char* PASSWORD = "s3cret-Kafka-pw";
// The environment variable carries the marker's path to the marker library; the test then only has
// to look whether that file exists.
constexpr const char* MARKER_VARIABLE = "VORQI_TEST_MARKER";

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode changes. Setting the mode explicitly also makes it independent of the process's umask,
// which the permission cases rely on.
void writeFile(const fs::path& path, const std::string& content, fs::perms mode)
{
    std::ofstream(path) << content;
    fs::permissions(path, mode);
}

// The operator's Kafka files directory, with a CA, a private password file and things a caller
// must not reach through it: a password file others may read, a FIFO, a link to a file outside.
// The marker library's trace goes beside it.
class KafkaFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_base = fs::temp_directory_path() / ("service_kafka_properties_" + std::to_string(::getpid()));
        fs::remove_all(m_base);
        fs::create_directories(files());
        fs::create_directories(m_base / "outside");
        fs::create_directories(files() / "certs");
        writeFile(files() / "ca.pem", "not checked unless TLS is on\n", fs::perms::owner_read | fs::perms::group_read);
        writeFile(files() / "password", std::string(PASSWORD) + "\n", fs::perms::owner_read | fs::perms::owner_write);
        // Reading by others is the one thing wrong with this file; its content would do as a
        // password.
        writeFile(files() / "shared-password", "pw\n", fs::perms::owner_read | fs::perms::others_read);
        // One byte over the limit: with the 4096 bytes that the refusal names, the file holds
        // 4097.
        writeFile(files() / "long-password", std::string(varek::KafkaProperties::MAX_PASSWORD + 1, 'p'),
                  fs::perms::owner_read);
        // The newline is not part of a password, so nothing is left of this file once it is taken
        // off.
        writeFile(files() / "empty-password", "\n", fs::perms::owner_read);
        writeFile(m_base / "outside" / "secret.pem", "outside\n", fs::perms::owner_read);
        // A link's relative target counts from the link's own directory, so this one leads to the
        // existing file outside. It is therefore refused for being a link and not for pointing
        // nowhere.
        fs::create_symlink("../outside/secret.pem", files() / "link.pem");
        // A plain open of a FIFO for reading blocks until a writer comes, and none comes here: a
        // check that opened it that way would hang the test.
        ASSERT_EQ(::mkfifo((files() / "fifo").c_str(), 0600), 0);
        ::setenv(MARKER_VARIABLE, marker().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv(MARKER_VARIABLE);
        fs::remove_all(m_base);
    }

    fs::path files() const { return m_base / "kafka"; }
    fs::path marker() const { return m_base / "marker"; }
    // The file outside, not its directory, as an absolute path.
    fs::path outside() const { return m_base / "outside" / "secret.pem"; }

    // The consumer under test is the first of the first stream, which is where the indices in the
    // expected field name come from. The properties are copied in unchecked, so a test can put in
    // whatever the check has to refuse.
    vorqid::v1::ExtendedPipelineConfig pipeline(const std::map<std::string, std::string>& properties) const
    {
        vorqid::v1::ExtendedPipelineConfig config;
        vorqid::v1::ExtendedStream* stream = config.add_streams();
        stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
        stream->mutable_receiver()->mutable_xgbe_address()->set_port(static_cast<std::uint32_t>(freeUdpPort()));
        stream->mutable_receiver()->set_buffer_size(1);
        vorqid::v1::KafkaDestination* kafka = stream->add_consumers()->mutable_kafka();
        kafka->set_topic(TOPIC);
        kafka->set_message_size(64 * 1024);
        kafka->mutable_properties()->insert(properties.begin(), properties.end());
        return config;
    }
    CheckPolicy policy() const
    {
        CheckPolicy policy;
        policy.kafkaFiles = files();
        return policy;
    }

private:
    fs::path m_base;
};

// Each refused property is refused at configuration, by name, and by the producer itself; none
// of them reaches librdkafka, so the marker library named in several ways is never loaded.
TEST_F(KafkaFiles, RefusesEveryPropertyOutsideTheAllowList)
{
    // The last member is only a part of the expected message; the property's name is checked
    // separately.
    struct Case {
        std::string name;
        std::string value;
        std::string why;
    };
    // A macro that the build has to define as the path of the marker library.
    const std::string library = VORQI_TEST_MARKER_LIBRARY;
    // The first five names are off the list whatever their value. The others are allowed names
    // with a bad value: five file locations, four password files, then choices and numbers.
    // SASL_PLAINTEXT is a valid choice that fails for want of its mechanism, and a directory is
    // refused for a key although a CA location may be one.
    const std::vector<Case> cases = {
        {"plugin.library.paths", library, "is not allowed"},
        {"sasl.kerberos.kinit.cmd", "touch " + marker().string(), "is not allowed"},
        {"ssl.engine.location", library, "is not allowed"},
        {"ssl.providers", "legacy", "is not allowed"},
        {"no.such.property", "1", "is not allowed"},
        {"ssl.ca.location", outside().string(), "is not a file inside the Kafka files directory"},
        {"ssl.key.location", "../outside/secret.pem", "has a \"..\" part"},
        {"ssl.certificate.location", "link.pem", "is a symbolic link"},
        {"ssl.ca.location", "missing.pem", "cannot be opened"},
        {"ssl.key.location", "certs", "is not a regular file"},
        {"sasl.password.file", "shared-password", "may be read by others"},
        {"sasl.password.file", "fifo", "is not a regular file"},
        {"sasl.password.file", "long-password", "is longer than 4096 bytes"},
        {"sasl.password.file", "empty-password", "holds no password"},
        {"sasl.mechanisms", "GSSAPI", "must be one of PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512"},
        {"security.protocol", "SASL_PLAINTEXT", "needs sasl.mechanisms"},
        {"queue.buffering.max.kbytes", "100000000", "must be a whole number from 1 to"},
        {"linger.ms", "soon", "must be a whole number"},
        {"acks", "1", "must be all or -1"},
        {"enable.idempotence", "false", "must be true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // The servers are given in each case, so that a refusal is about the case's property and
        // not about a missing address.
        const std::map<std::string, std::string> properties = {{"bootstrap.servers", "127.0.0.1:9"}, {c.name, c.value}};
        // The directory that does not exist is no reason for refusal here, as the pipeline records
        // no files; the allowed set below passes with the same one.
        const varek::Status status = checkPipeline(pipeline(properties), "/nonexistent", policy());
        EXPECT_EQ(status.code(), varek::StatusCode::invalidArgument);
        const std::string field = "streams[0].consumers[0].kafka.properties: property \"" + c.name + "\"";
        // Searching backwards from position 0 can only match at the start, so the message has to
        // begin with the field and the property's name.
        EXPECT_EQ(status.message().rfind(field, 0), 0u) << status.message();
        EXPECT_NE(status.message().find(c.why), std::string::npos) << status.message();

        std::ostringstream log;
        // The same properties now go to the producer without the check before it, so the refusal
        // has to come from the producer's own constructor. It is never started.
        varek::test::FedReceiver receiver(MIB, 0, log);
        varek::KafkaSettings settings;
        settings.topic = TOPIC;
        settings.messageSize = 64 * 1024;
        settings.properties = properties;
        settings.filesDirectory = files();
        varek::KafkaProducer producer(settings, &receiver, log);
        EXPECT_TRUE(producer.hasError());
        EXPECT_NE(producer.errorString().find("property \"" + c.name + "\""), std::string::npos)
            << producer.errorString();
    }
    // Looked at once, after all cases: the marker would be there if the library had been loaded or
    // the kinit command had run.
    EXPECT_FALSE(fs::exists(marker())) << "a property loaded the marker library";
}

// With no files directory configured, no property may name a file at all.
TEST_F(KafkaFiles, NoDirectoryAllowsNoFile)
{
    // Only the directory is taken away. The CA file named below still exists and is readable, so
    // its absence cannot be the reason.
    CheckPolicy none = policy();
    none.kafkaFiles.clear();
    const varek::Status status =
        checkPipeline(pipeline({{"bootstrap.servers", "127.0.0.1:9"}, {"ssl.ca.location", (files() / "ca.pem")}}),
                      "/nonexistent", none);
    EXPECT_EQ(status.code(), varek::StatusCode::invalidArgument);
    EXPECT_NE(status.message().find("no directory for Kafka's files"), std::string::npos)
        << status.message();
}

// What librdkafka is given: locations, relative or absolute (and for the CA a directory), as
// absolute paths inside the directory; the password file's content without its newline in place
// of the file; choices in librdkafka's spelling.
TEST_F(KafkaFiles, ResolvesLocationsPasswordAndChoices)
{
    // The inputs differ from the expected output where something is to be changed: a leading "./"
    // goes, 007 becomes 7, the protocol turns to lower case and the mechanism to upper case.
    const auto resolved = varek::KafkaProperties::resolve({{"bootstrap.servers", "h:1"},
                                                           {"ssl.ca.location", "certs"},
                                                           {"ssl.key.location", (files() / "ca.pem").string()},
                                                           {"ssl.crl.location", "./ca.pem"},
                                                           {"security.protocol", "SASL_SSL"},
                                                           {"sasl.mechanisms", "scram-sha-512"},
                                                           {"sasl.password.file", "password"},
                                                           {"linger.ms", "007"}},
                                                          files());
    ASSERT_TRUE(resolved.ok()) << resolved.status().message();
    // The expected paths start from the canonical directory, because the temporary directory may
    // itself be reached through a link.
    const std::string ca = (fs::canonical(files()) / "ca.pem").string();
    const std::map<std::string, std::string> expected = {
        {"bootstrap.servers", "h:1"},      {"ssl.ca.location", (fs::canonical(files()) / "certs").string()},
        {"ssl.crl.location", ca},          {"ssl.key.location", ca},
        {"security.protocol", "sasl_ssl"}, {"sasl.mechanisms", "SCRAM-SHA-512"},
        {"sasl.password", PASSWORD},       {"linger.ms", "7"}};
    // The whole maps are compared, so a leftover sasl.password.file next to the password would
    // fail as well as a missing entry.
    EXPECT_EQ(*resolved, expected);

    // Neither source of the password takes precedence over the other: giving both is an error.
    const auto both =
        varek::KafkaProperties::resolve({{"sasl.password", "x"}, {"sasl.password.file", "password"}}, files());
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.status().code(), varek::StatusCode::invalidArgument);
    EXPECT_NE(both.status().message().find("sasl.password is given as well"), std::string::npos)
        << both.status().message();
}

// The allowed set, with SASL's password from the file, passes the check and produces the whole
// stream to the mock cluster (which speaks no SASL: the SASL settings are taken and left unused);
// neither the log nor the Daq schema's copy of the pipeline (the manifest's) holds the password.
TEST_F(KafkaFiles, AllowedSetWithPasswordFileProduces)
{
    // The stream of 1048576 bytes makes 16 messages of 65536 bytes when each is full.
    constexpr std::uint64_t TOTAL = MIB;
    varek::test::MockCluster cluster(TOPIC, 1);
    const std::map<std::string, std::string> properties = {
        {"bootstrap.servers", cluster.bootstraps()},
        {"security.protocol", "plaintext"},
        {"sasl.mechanisms", "PLAIN"},
        {"sasl.username", "vorqid"},
        {"sasl.password.file", "password"},
        {"ssl.ca.location", "ca.pem"},
        {"client.id", "vorqid-test"},
        {"compression.type", "none"},
        {"linger.ms", "5"},
        {"batch.num.messages", "100"},
        {"message.timeout.ms", "30000"},
        {"request.timeout.ms", "10000"},
        {"queue.buffering.max.kbytes", "4096"},
        {"queue.buffering.max.messages", "1000"},
        {"message.max.bytes", "1000000"},
        {"enable.idempotence", "true"},
        {"acks", "all"},
        {"log_level", "0"},
    };
    const vorqid::v1::ExtendedPipelineConfig config = pipeline(properties);
    const varek::Status status = checkPipeline(config, "/nonexistent", policy());
    ASSERT_TRUE(status.ok()) << status.message();
    // Strings stand as plain bytes in the serialized form, so the search would find even the name
    // of the property sasl.password.file.
    EXPECT_EQ(toDaq(config).SerializeAsString().find("password"), std::string::npos);

    std::ostringstream log;
    varek::test::FedReceiver receiver(MIB, 0, log);
    varek::KafkaSettings settings = kafkaSettings(config.streams(0).consumers(0).kafka(), 7, 0, policy().kafkaFiles);
    varek::KafkaProducer producer(settings, &receiver, log);
    ASSERT_FALSE(producer.hasError()) << producer.errorString();
    varek::test::PartitionReader reader(cluster, TOPIC, 0);
    producer.start();
    ASSERT_EQ(varek::test::feedCounterStream(receiver, 0, TOTAL, 64 * 1024), TOTAL);
    // Waiting for the acknowledgements before the stop shows that the data goes out while the
    // producer runs, and not just because stopping flushes it.
    ASSERT_TRUE(varek::test::waitFor([&] { return producer.bytesHandled() == TOTAL; }))
        << "acknowledged " << producer.bytesHandled() << " of " << TOTAL << "; " << log.str();
    producer.stop();
    // The sum of the sizes so far is the offset the next message must carry: 0, then 65536 after a
    // full first message. A gap, a repeat or a wrong order breaks the equality.
    std::uint64_t received = 0;
    for (const varek::test::Message& message : reader.messages(TOTAL)) {
        EXPECT_EQ(message.offset, received);
        received += message.bytes.size();
    }
    EXPECT_EQ(received, TOTAL);
    EXPECT_EQ(log.str().find(PASSWORD), std::string::npos) << log.str();
    // The log does name the property, with its value masked, so even the name of the password file
    // stays out of it.
    EXPECT_NE(log.str().find("sasl.password.file=***"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace varek::service
