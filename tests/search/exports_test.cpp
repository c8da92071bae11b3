// The shared library must export exactly the public operations: nothing of
// the internal modules, and every public name.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

// The names the test requires, and the only ones it allows, among the library's defined dynamic
// symbols; a new public operation needs its name added here.
const std::set<std::string> kPublic = {
    "nq_status_to_string",
    "nq_quintra_version",
    "nq_sample_rate",
    "nq_quintra_init",
    "nq_quintra_delete",
    "nq_quintra_process",
    "nq_quintra_process_file",
    "nq_log_enable",
    "nq_log_disable",
    "nq_downsampler_init",
    "nq_downsampler_delete",
    "nq_downsampler_process",
    "nq_downsampler_reset",
    "nq_downsampler_convert_num_samples_to_input_sample_rate",
    "nq_downsampler_convert_num_samples_to_output_sample_rate",
    "nq_downsampler_version",
};

// Runs nm on the library and keeps the third field of each line it prints; an empty set means the
// pipe failed or no line had three fields.
std::set<std::string> exported_symbols(const std::string &library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    std::array<char, 1024> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        char address[64], type[8], name[512];
        // Lines with fewer than three fields are skipped, and a name longer than 511 characters is
        // cut there.
        if (std::sscanf(line.data(), "%63s %7s %511s", address, type, name) == 3) names.insert(name);
    }
    pclose(pipe);
    return names;
}

}  // namespace

TEST(SharedLibrary, ExportsExactlyThePublicOperations) {
    const auto names = exported_symbols(NQ_SHARED_LIBRARY_PATH);
    // Without this guard, an unreadable library would pass, since the first loop would check
    // nothing.
    ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << NQ_SHARED_LIBRARY_PATH;
    // Checked both ways, so an extra export and a missing one each fail with their own message.
    for (const auto &name : names) EXPECT_TRUE(kPublic.count(name)) << "exported but not public: " << name;
    for (const auto &name : kPublic) EXPECT_TRUE(names.count(name)) << "public but not exported: " << name;
}
