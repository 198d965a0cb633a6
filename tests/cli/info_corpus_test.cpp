// `velmora info` over the shared corpus: every file this build can recognise
// by content is reported as the kind its MANIFEST names.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

std::string KindText(TIEFileKind kind) { return "\"kindCode\": " + std::to_string(int(kind)) + ","; }

TEST(CliInfo, CorpusKindsMatchTheManifest) {
    VELMORA_REQUIRE_CORPUS();
    int checked = 0;
    for (const auto& e : test::CorpusManifest()) {
        const TIEFileKind expected = test::ManifestKind(e.format);
        // HD Photo files carry the extension .jxr, which the registry does
        // not list (it names WDP and HDP), so the extension check refuses them.
        if (e.Corrupt() || expected == fkHDP || !test::DetectableInThisBuild(expected)) continue;
        std::string out;
        const int status = test::Run(test::Quote(test::VelmoraCli().string()) + " info --json " +
                                         test::Quote(e.Path().string()) + " 2>/dev/null",
                                     &out);
        EXPECT_EQ(status, 0) << e.file << ": " << out;
        EXPECT_NE(out.find(KindText(expected)), std::string::npos) << e.file << ": " << out;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace velmora
