/*
 * Builds the emulator's settings from environment variables and holds the small pure helpers that
 * go with them. fromEnvironment starts from the defaults in EmuConfig and overwrites a field only
 * when its variable is set and not empty. Malformed text raises no error, and apart from the
 * device count, numbers are stored without a range check. The random generator keeps its state
 * with the caller, so separate users can replay separate sequences.
 */
#include "emu/EmuConfig.h"

#include <cstdlib>
#include <iterator>
#include <sstream>

namespace varek::emu {

namespace {

const char* variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void readNumber(const char* name, uint64_t& target)
{
    if (const char* value = variable(name)) {
        // Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" gives 8; text without a
        // leading number gives 0, not the default.
        target = std::strtoull(value, nullptr, 0);
    }
}

// Goes through 64 bits, so an unset variable hands the default back unchanged; a value too wide
// for T loses its upper bits in the cast.
template <typename T> void readSmall(const char* name, T& target)
{
    uint64_t value = static_cast<uint64_t>(target);
    readNumber(name, value);
    target = static_cast<T>(value);
}

// Indexed by EmuProfile's numeric value in both directions, so the order must match the
// enumerators.
constexpr const char* PROFILE_NAMES[] = {"steady", "small", "jumps", "burst", "end", "flip", "random"};

}  // namespace

const char* EmuConfig::profileName(EmuProfile profile)
{
    return PROFILE_NAMES[static_cast<unsigned>(profile)];
}

std::string EmuConfig::describe() const
{
    std::ostringstream text;
    // std::hex stays in force once inserted, so seed and pause come before it to print in decimal.
    text << "vorqi emulator: profile=" << profileName(profile) << " seed=" << seed << " pause-us=" << pauseMicroseconds
         << std::hex << " window-offset=0x" << windowOffset << " cmem-align=0x" << cmemAlign;
    return text.str();
}

uint64_t EmuConfig::nextRandom(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

uint64_t EmuConfig::tagWord(const std::string& text)
{
    uint64_t word = 0;
    for (size_t i = 0; i < text.size() && i < 8; ++i) {
        // The unsigned cast keeps a byte from 0x80 up from sign-extending over the higher bytes.
        word |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    return word;
}

EmuConfig EmuConfig::fromEnvironment()
{
    EmuConfig config;
    readSmall("VORQI_EMU_DEVICES", config.devices);
    // "-1" wraps in the parse and returns to -1 in the cast, so it ends as 8 devices, like "9".
    if (config.devices < 0 || config.devices > EMU_MAX_DEVICES) {
        config.devices = EMU_MAX_DEVICES;
    }
    if (const char* list = variable("VORQI_EMU_ENDPOINTS")) {
        std::istringstream items(list);
        std::string item;
        // An empty item still takes its slot: "1,,3" gives 1, 0, 3.
        for (int i = 0; i < EMU_MAX_DEVICES && std::getline(items, item, ','); ++i) {
            config.endpoints[i] = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0));
        }
    }
    if (const char* cmem = variable("VORQI_EMU_CMEM")) {
        config.cmemPresent = std::strtol(cmem, nullptr, 0) != 0;
    }
    readNumber("VORQI_EMU_CMEM_CAPACITY", config.cmemCapacity);
    readSmall("VORQI_EMU_TLP_EXPONENT", config.tlpExponent);
    readNumber("VORQI_EMU_REGMAP_VERSION", config.regMapVersion);
    readNumber("VORQI_EMU_CARD_TYPE", config.cardType);
    if (const char* tag = variable("VORQI_EMU_GIT_TAG")) {
        config.gitTag = tagWord(tag);
    }
    readNumber("VORQI_EMU_GIT_COMMIT_NUMBER", config.gitCommitNumber);
    readNumber("VORQI_EMU_TIMESTAMP", config.boardIdTimestamp);
    readNumber("VORQI_EMU_NUMBER_OF_ENDPOINTS", config.numberOfEndpoints);
    readNumber("VORQI_EMU_DMA_RATE", config.dmaRate);
    readNumber("VORQI_EMU_DMA_BYTES", config.dmaBytes);
    readSmall("VORQI_EMU_DMA_IRQ", config.dmaIrq);
    if (const char* profile = variable("VORQI_EMU_PROFILE")) {
        for (unsigned i = 0; i < std::size(PROFILE_NAMES); ++i) {
            // An unknown name matches no entry and leaves the profile as it was; case matters.
            config.profile = std::string(profile) == PROFILE_NAMES[i] ? static_cast<EmuProfile>(i) : config.profile;
        }
    }
    readSmall("VORQI_EMU_PAUSE_US", config.pauseMicroseconds);
    readNumber("VORQI_EMU_SEED", config.seed);
    readNumber("VORQI_EMU_BAR_OFFSET", config.windowOffset);
    readNumber("VORQI_EMU_CMEM_ALIGN", config.cmemAlign);
    readSmall("VORQI_EMU_TIMEOUT_MS", config.timeoutMilliseconds);
    if (const char* log = variable("VORQI_EMU_LOG")) {
        // Only a nonzero number turns this on; "yes" parses as 0.
        config.log = std::strtol(log, nullptr, 0) != 0;
    }
    if (const char* state = variable("VORQI_EMU_STATE")) {
        config.stateFile = state;
    }
    if (const char* faults = variable("VORQI_EMU_FAIL")) {
        config.faults = faults;
    }
    return config;
}

}  // namespace varek::emu
