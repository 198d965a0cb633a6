/*
 * Checks the parameter set: its defaults with and without an owning TIEImageIO, what ResetInfo
 * clears and keeps, how Assign copies held metadata but not the owner, which setters update their
 * related fields together, and that AssignCompressionInfo takes only write options.
 */
#include <gtest/gtest.h>

#include "formats/params.h"
#include "io/image_io.h"

namespace velmora {
namespace {

TEST(Params, FreshSetHasTheDocumentedDefaults) {
    TIEImageIO io;  // an owned set gets the module resolution
    const TIOParamsVals& p = io.Params();
    EXPECT_EQ(p.FileType, fkUnknown);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.DpiX, 300);
    EXPECT_EQ(p.DpiY, 300);
    EXPECT_EQ(p.JpegQuality, 80);
    EXPECT_EQ(p.JpegColorSpace, 2);
    EXPECT_EQ(p.TiffCompression, tfcNone);
    EXPECT_EQ(p.TiffPhotometric, tfpRGB);
    EXPECT_EQ(p.J2kColorSpace, 1);
    EXPECT_EQ(p.J2kRate, 1.0);
    EXPECT_EQ(p.GifVersion, "GIF89a");

    TIOParamsVals loose;  // a page's set has no owner: no resolution yet
    EXPECT_EQ(loose.DpiX, 0);
}

TEST(Params, ResetInfoDropsMetadataButKeepsOptions) {
    TIOParamsVals p;
    // IPTC data, the annotations and the EXIF flag are metadata that ResetInfo clears; the
    // quality, compression and width are set to show that they survive.
    p.IptcInfo.Add(2, 120, "caption", 7);
    p.ImagingAnnotations().SetBlock({1, 2, 3});
    p.JpegQuality = 55;
    p.TiffCompression = tfcLZW;
    p.ExifPresent = true;
    p.Width = 640;
    p.ResetInfo();
    EXPECT_EQ(p.IptcInfo.Count(), 0);
    EXPECT_FALSE(p.HasImagingAnnotations());
    EXPECT_FALSE(p.ExifPresent);
    EXPECT_EQ(p.JpegQuality, 55);
    EXPECT_EQ(p.TiffCompression, tfcLZW);
    EXPECT_EQ(p.Width, 640);
}

TEST(Params, AssignIsDeepAndFollowsTheSourcesHolders) {
    TIOParamsVals a, b;
    b.ImagingAnnotations().SetBlock({9});
    a.Assign(b);
    ASSERT_TRUE(a.HasImagingAnnotations());
    // Changing the copy's block must leave the source's block intact.
    a.ImagingAnnotations().SetBlock({7});
    EXPECT_EQ(b.ImagingAnnotations().Block(), std::vector<uint8_t>{9});  // not shared

    TIOParamsVals none;
    // Assigning from a set with no annotations removes them from the target too.
    a.Assign(none);
    EXPECT_FALSE(a.HasImagingAnnotations());

    TIEImageIO io;
    io.Params().Assign(none);
    EXPECT_EQ(io.Params().Owner(), &io);  // the owner is not copied
}

TEST(Params, SettersKeepRelatedFieldsTogether) {
    TIOParamsVals p;
    p.SetImageIndex(2);
    EXPECT_EQ(p.TiffImageIndex, 2);
    EXPECT_EQ(p.GifImageIndex, 2);
    EXPECT_EQ(p.DcxPageIndex, 2);
    EXPECT_EQ(p.IcoImageIndex, 2);
    EXPECT_EQ(p.CurImageIndex, 2);
    p.SetImageCount(5);
    EXPECT_EQ(p.TiffImageCount, 5);
    EXPECT_EQ(p.GifImageCount, 5);
    // Setting 6 and then 0 shows that the second call resets both orientation fields instead of
    // keeping the earlier value.
    p.SetOrientation(6);
    p.SetOrientation(0);
    EXPECT_EQ(p.TiffOrientation, 0);
    EXPECT_EQ(p.ExifOrientation, 0);
    // The integer DpiX is truncated (204.7 to 204), while the EXIF resolution keeps the fraction.
    p.SetDpiX(204.7);
    EXPECT_EQ(p.DpiX, 204);
    EXPECT_DOUBLE_EQ(p.ExifXResolution, 204.7);
    p.SetAutoRotate(true);
    EXPECT_TRUE(p.TiffAutoRotate);
    EXPECT_TRUE(p.JpegAutoRotate);
}

TEST(Params, AssignCompressionInfoCopiesOnlyWriteOptions) {
    TIOParamsVals src, dst;
    src.TiffCompression = tfcFax4;
    src.JpegQuality = 33;
    src.BitsPerSample = 1;
    // Width and IPTC data are image information rather than write options, so in dst they stay at
    // their empty defaults.
    src.Width = 1728;
    src.IptcInfo.Add(2, 5, "t", 1);
    dst.AssignCompressionInfo(src);
    EXPECT_EQ(dst.TiffCompression, tfcFax4);
    EXPECT_EQ(dst.JpegQuality, 33);
    EXPECT_EQ(dst.BitsPerSample, 1);
    EXPECT_EQ(dst.Width, 0);
    EXPECT_EQ(dst.IptcInfo.Count(), 0);
}

}  // namespace
}  // namespace velmora
