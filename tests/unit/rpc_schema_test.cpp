// Compares the descriptors that varek_rpc registers with the hand-written
// golden table in tests/fixtures/rpc_schema.txt, one schema file per case.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Ends in the dot, so that cutting it off leaves a name without a leading dot.
const std::string kPackagePrefix = "varek.rpc.";

// The golden lines of one schema file: from its "file" line up to the next.
std::vector<std::string> goldenSection(const std::string& fileName)
{
    const char* sourceDir = std::getenv("VORQI_SOURCE_DIR");
    if (sourceDir == nullptr) {
        // ADD_FAILURE records the failure and carries on, because gtest's fatal macros need a
        // function returning void. The empty result then stops the test at its own check.
        ADD_FAILURE() << "VORQI_SOURCE_DIR is not set; run the test through ctest";
        return {};
    }
    const std::string path = std::string(sourceDir) + "/tests/fixtures/rpc_schema.txt";
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::vector<std::string> section;
    bool inSection = false;
    std::string line;
    while (std::getline(in, line)) {
        // Strips trailing blanks and carriage returns, so the table's line endings do not matter.
        // Leading spaces stay, since they are part of the field, value and method entries.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // rfind with position 0 is a prefix test. Each "file" line decides anew, so the next
        // file's line closes the section. The space after the name keeps a longer file name that
        // begins the same from matching.
        if (line.rfind("file ", 0) == 0) {
            inSection = line.rfind("file " + fileName + " ", 0) == 0;
        }
        if (inSection) {
            section.push_back(line);
        }
    }
    return section;
}

// A nested type keeps its outer name: "varek.rpc.A.B" becomes "A.B". Names outside the package are
// returned whole.
std::string localName(const std::string& fullName)
{
    return fullName.rfind(kPackagePrefix, 0) == 0 ? fullName.substr(kPackagePrefix.size()) : fullName;
}

// Message and enum types have to be tried first, since type_name() would say just "message" or
// "enum" for them. They appear by full name with a leading dot, and scalars by their keyword, such
// as "string".
std::string typeOf(const FieldDescriptor* field)
{
    if (field->message_type() != nullptr) {
        return "." + field->message_type()->full_name();
    }
    if (field->enum_type() != nullptr) {
        return "." + field->enum_type()->full_name();
    }
    return field->type_name();
}

// Anything the schema must not carry shows up as a line the golden table
// cannot contain, so the comparison names it.
void flagIf(bool present, const std::string& what, std::vector<std::string>& out)
{
    if (present) {
        out.push_back("  ! unexpected " + what);
    }
}

void describeEnum(const EnumDescriptor* e, std::vector<std::string>& out)
{
    out.push_back("enum " + localName(e->full_name()));
    // An options message with nothing set serialises to zero bytes, so a nonzero size reveals an
    // option without naming each one.
    flagIf(e->options().ByteSizeLong() != 0, "options on enum " + e->name(), out);
    flagIf(e->reserved_range_count() + e->reserved_name_count() != 0, "reserved in enum " + e->name(), out);
    for (int i = 0; i < e->value_count(); ++i) {
        const auto* v = e->value(i);
        out.push_back("  value " + v->name() + " " + std::to_string(v->number()));
        flagIf(v->options().ByteSizeLong() != 0, "options on value " + v->name(), out);
    }
}

// Appends the message's own line, then its fields, its enums and its nested messages, depth first.
// The comparison goes by position, so the golden table has to keep this order. A map field would
// be flagged as well, because protobuf gives it a nested entry message with an option set.
void describeMessage(const Descriptor* m, std::vector<std::string>& out)
{
    out.push_back("message " + localName(m->full_name()));
    flagIf(m->options().ByteSizeLong() != 0, "options on message " + m->name(), out);
    flagIf(m->extension_range_count() + m->extension_count() != 0, "extensions in " + m->name(), out);
    flagIf(m->reserved_range_count() + m->reserved_name_count() != 0, "reserved in " + m->name(), out);
    for (int i = 0; i < m->field_count(); ++i) {
        const auto* f = m->field(i);
        // A string field x with number 1 gives "  field x 1 string single".
        std::string line = "  field " + f->name() + " " + std::to_string(f->number()) + " " + typeOf(f) + " " +
                           (f->is_repeated() ? "repeated" : "single");
        // containing_oneof() also reports the hidden oneof of a proto3 optional
        // field, which must fail the comparison as well.
        if (f->containing_oneof() != nullptr) {
            line += " oneof " + f->containing_oneof()->name();
        }
        out.push_back(line);
        flagIf(f->options().ByteSizeLong() != 0, "options on field " + f->name(), out);
        // Asks for a name that was set explicitly; json_name() would return a derived one for any
        // field.
        flagIf(f->has_json_name(), "json name on field " + f->name(), out);
        flagIf(f->has_default_value(), "default on field " + f->name(), out);
    }
    for (int i = 0; i < m->enum_type_count(); ++i) {
        describeEnum(m->enum_type(i), out);
    }
    for (int i = 0; i < m->nested_type_count(); ++i) {
        describeMessage(m->nested_type(i), out);
    }
}

// Each method line carries both full type names and the call path, "/package.Service/Method".
// Client streaming has no column of its own, so it is flagged instead.
void describeService(const ServiceDescriptor* s, std::vector<std::string>& out)
{
    out.push_back("service " + s->name());
    flagIf(s->options().ByteSizeLong() != 0, "options on service " + s->name(), out);
    for (int i = 0; i < s->method_count(); ++i) {
        const MethodDescriptor* m = s->method(i);
        out.push_back("  method " + m->name() + " ." + m->input_type()->full_name() + " ." +
                      m->output_type()->full_name() + " " + (m->server_streaming() ? "server-stream" : "single") +
                      " /" + s->full_name() + "/" + m->name());
        flagIf(m->client_streaming(), "client stream on " + m->name(), out);
        flagIf(m->options().ByteSizeLong() != 0, "options on method " + m->name(), out);
    }
}

// Enums come first, then messages, then services, however the schema file mixes them. Imports are
// joined by commas in their declared order, with "-" standing for none, so the line keeps its
// number of words.
std::vector<std::string> describeFile(const FileDescriptor* file)
{
    std::vector<std::string> out;
    std::string imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
        imports += (i == 0 ? "" : ",") + file->dependency(i)->name();
    }
    const bool proto3 = file->syntax() == FileDescriptor::SYNTAX_PROTO3;
    out.push_back("file " + file->name() + " package " + file->package() + " syntax " + (proto3 ? "proto3" : "other") +
                  " imports " + (imports.empty() ? "-" : imports));
    flagIf(file->options().ByteSizeLong() != 0, "file options", out);
    flagIf(file->extension_count() != 0, "extensions in file", out);
    for (int i = 0; i < file->enum_type_count(); ++i) {
        describeEnum(file->enum_type(i), out);
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
        describeMessage(file->message_type(i), out);
    }
    for (int i = 0; i < file->service_count(); ++i) {
        describeService(file->service(i), out);
    }
    return out;
}

// The parameter is the schema's file name, used both for the golden section and for the descriptor
// lookup.
class RpcSchema : public ::testing::TestWithParam<const char*> {};

TEST_P(RpcSchema, RegisteredDescriptorMatchesGoldenTable)
{
    const std::string name = GetParam();
    const std::vector<std::string> golden = goldenSection(name);
    // Also ends the test after goldenSection has reported a missing variable or an unreadable
    // table.
    ASSERT_FALSE(golden.empty()) << "no section for " << name << " in the golden table";

    // The generated pool holds the schemas linked into this binary, so a null result means that
    // the file is not among them.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name << " is not registered in the generated pool";
    const std::vector<std::string> actual = describeFile(file);

    // Report the first divergence only: everything after an inserted or
    // missing line would differ as well.
    const size_t common = std::min(golden.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (golden[i] != actual[i]) {
            // Entries count from 1 at the "file" line and leave out blank and comment lines, so
            // the number is not a line number of the table.
            FAIL() << name << ": entry " << i + 1 << " of its section differs\n  golden: " << golden[i]
                   << "\n  actual: " << actual[i];
        }
    }
    // The shared part is equal by now, so the longer list's first extra entry is at index common.
    // At most one of the two checks can hold.
    if (golden.size() > common) {
        FAIL() << name << ": missing from the schema: " << golden[common];
    }
    if (actual.size() > common) {
        FAIL() << name << ": not in the golden table: " << actual[common];
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RpcSchema,
                         ::testing::Values("common.proto", "control.proto", "pixelchip.proto", "peripheral.proto",
                                           "daq.proto"),
                         [](const ::testing::TestParamInfo<const char*>& item) {
                             // Test names may not contain a dot, so "common.proto" becomes
                             // "common".
                             std::string id = item.param;
                             return id.substr(0, id.find('.'));
                         });

}  // namespace
