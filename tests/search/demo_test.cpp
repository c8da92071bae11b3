// The bundled demo keeps working: its model transcribes its recording as the
// phrase it spells, and the committed files are what their generator makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/scratch.h"
#include "nq_quintra.h"
#include "util/owned.h"

namespace {

using namespace nq_test;

std::string demo_file(const char *name) { return std::string(NQ_DEMO_DIR) + "/" + name; }

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(Demo, TheRecordingIsTranscribedAsThePhraseItSpells) {
    nq_quintra_t *engine = nullptr;
    ASSERT_EQ(nq_quintra_init(demo_file("demo.model").c_str(), &engine), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_quintra_t, nq_quintra_delete> owned(engine);
    char *text = nullptr;
    ASSERT_EQ(nq_quintra_process_file(engine, demo_file("demo.wav").c_str(), &text), NQ_STATUS_SUCCESS);
    const nq::Malloced<char> transcript(text);
    EXPECT_EQ(std::string(text), first_line(demo_file("phrase.txt")));
    EXPECT_EQ(std::string(text), "a bee faced a cabbage");
}

TEST(Demo, TheCommittedFilesAreWhatTheGeneratorMakes) {
    const ScratchDir out;
    const std::string command = std::string(NQ_MAKE_DEMO_PATH) + " '" + NQ_DEMO_DIR + "' '" + out.path() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const char *name : {"demo.model", "demo.wav"}) {
        EXPECT_TRUE(read_file(out.file(name)) == read_file(demo_file(name)))
            << name << " differs from what scripts/make-demo.sh makes: run it and commit the result";
    }
}

}  // namespace
