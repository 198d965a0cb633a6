// The IPTC block: the bare form of TIFF tag 33723 and the Photoshop form of
// JPEG APP13.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/tiff/metadata.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;

TIEIPTCInfoList Sample() {
    TIEIPTCInfoList list;
    list.Add(2, 0, "\0\2", 2);  // record version: written by the block itself
    list.Add(2, 5, "Title", 5);
    list.Add(2, 25, "one", 3);
    list.Add(2, 25, nullptr, 0);  // empty: not written
    list.Add(2, 25, "two", 3);
    return list;
}

std::vector<TIEIPTCInfoList::TRecord> Written(const TIEIPTCInfoList& list) {
    std::vector<TIEIPTCInfoList::TRecord> out;
    for (const auto& r : list.Items())
        if (!(r.Record == 2 && r.Dataset == 0) && !r.Data.empty()) out.push_back(r);
    return out;
}

TEST(IptcBuffer, BothFormsRoundTrip) {
    const TIEIPTCInfoList source = Sample();
    for (bool photoshop : {false, true}) {
        const Bytes block = source.SaveToStandardBuffer(photoshop);
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(block.size() % 2, 0u);
        TIEIPTCInfoList back;
        back.Add(9, 9, "x", 1);  // replaced by the load
        ASSERT_TRUE(back.LoadFromStandardBuffer(block.data(), int64_t(block.size())));
        EXPECT_FALSE(back.UserChanged());
        std::vector<TIEIPTCInfoList::TRecord> got;
        for (const auto& r : back.Items())
            if (!(r.Record == 2 && r.Dataset == 0)) got.push_back(r);
        EXPECT_EQ(got, Written(source)) << photoshop;
    }
    // The Photoshop form: header, resource 0x0404 and the size of the datasets.
    const Bytes ps = source.SaveToStandardBuffer(true);
    EXPECT_EQ(std::memcmp(ps.data(), "Photoshop 3.0\0008BIM\x04\x04\0\0", 22), 0);
    const uint32_t size = uint32_t(ps[22]) << 24 | ps[23] << 16 | ps[24] << 8 | ps[25];
    EXPECT_EQ(size, 3 * 5 + 5 + 3 + 3);
    // The bare form starts with dataset 2:00, version 2.
    const Bytes bare = source.SaveToStandardBuffer(false);
    EXPECT_EQ(Bytes(bare.begin(), bare.begin() + 7), (Bytes{0x1C, 2, 0, 0, 2, 0, 2}));
    EXPECT_TRUE(TIEIPTCInfoList().SaveToStandardBuffer(true).empty());
}

TEST(IptcBuffer, LongDatasetsUseTheExtendedLength) {
    TIEIPTCInfoList list;
    const std::string caption(40000, 'c');
    list.Add(2, 120, caption.data(), int32_t(caption.size()));
    const Bytes block = list.SaveToStandardBuffer(false);
    EXPECT_EQ(Bytes(block.begin() + 7, block.begin() + 12), (Bytes{0x1C, 2, 120, 0x80, 0x04}));
    TIEIPTCInfoList back;
    ASSERT_TRUE(back.LoadFromStandardBuffer(block.data(), int64_t(block.size())));
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.Item(1).Data.size(), caption.size());
}

TEST(IptcBuffer, ResourcesBeforeTheIptcOneAndDamagedBlocks) {
    TIEIPTCInfoList list;
    list.Add(2, 5, "T", 1);
    const Bytes iptc = list.SaveToStandardBuffer(true);
    // A resolution resource (0x03ED) ahead of the IPTC one.
    Bytes block(iptc.begin(), iptc.begin() + 14);
    const Bytes resolution = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 4, 0x1C, 0x1C, 0x1C, 0x1C};
    block.insert(block.end(), resolution.begin(), resolution.end());
    block.insert(block.end(), iptc.begin() + 14, iptc.end());
    TIEIPTCInfoList back;
    ASSERT_TRUE(back.LoadFromStandardBuffer(block.data(), int64_t(block.size())));
    ASSERT_EQ(back.Count(), 1);
    EXPECT_EQ(back.Item(0).Data, Bytes{'T'});

    // A dataset running past the end ends the reading with what came before.
    const Bytes cut = {0x1C, 2, 5, 0, 1, 'A', 0x1C, 2, 25, 0, 50, 'x'};
    ASSERT_TRUE(back.LoadFromStandardBuffer(cut.data(), int64_t(cut.size())));
    EXPECT_EQ(back.Count(), 1);
    const Bytes hugeExtended = {0x1C, 2, 25, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
    EXPECT_FALSE(back.LoadFromStandardBuffer(hugeExtended.data(), int64_t(hugeExtended.size())));
    EXPECT_FALSE(back.LoadFromStandardBuffer(cut.data(), 0));
}

}  // namespace
}  // namespace velmora
