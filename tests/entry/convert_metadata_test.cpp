// Metadata through a conversion: each page of a split TIFF keeps its own,
// and the EXIF orientation option turns TIFF input upright.
#include <gtest/gtest.h>

#include "entry/convert.h"
#include "formats/params.h"
#include "formats/tiff/tiff_writer.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// A 4 x 2 page stored with orientation 6 (turned a quarter clockwise): its
// top-left pixel red, the rest white.
void AddPage(TMemoryStream& file, bool insert, const std::string& make, const std::string& keyword) {
    TIEBitmap page;
    ASSERT_TRUE(page.Allocate(4, 2, ieRGB24));
    for (int32_t y = 0; y < 2; ++y) std::fill_n(page.Scanline(y), 12, uint8_t(255));
    page.Scanline(0)[0] = page.Scanline(0)[1] = 0;  // blue, green: red remains
    TIOParamsVals params;
    params.ExifPresent = true;
    params.SetOrientation(6);
    params.ExifMake = make;
    params.SetExifField(37380, -1.0);
    params.IptcInfo.Add(2, 25, keyword.data(), int32_t(keyword.size()));
    params.TiffImageIndex = 1;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    file.SetPosition(0);
    ASSERT_GT(EncodeTIFF(file, insert, &page, progress, params), 0);
}

TEST(ConvertMetadata, PagesKeepTheirMetadataAndTurnByOrientation) {
    test::TempDir dir;
    TMemoryStream file;
    AddPage(file, false, "First", "one");
    AddPage(file, true, "Second", "two");
    test::WriteFileBytes(dir / "in.tif", file.Bytes());

    TIEConvertRequest rq;
    rq.InputFile = (dir / "in.tif").string();
    rq.OutputFile = (dir / "out.tif").string();
    rq.Rotation = 4;
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
    const char* makes[] = {"First", "Second"};
    const char* keywords[] = {"one", "two"};
    for (int page = 1; page <= 2; ++page) {
        SCOPED_TRACE(page);
        TIEImageIO io;
        io.LoadImageFile((dir / ("out-page-" + std::to_string(page) + ".tif")).string());
        ASSERT_FALSE(io.Aborted());
        const TIEBitmap& b = *io.Bitmap();
        // Turned by 270 degrees counter-clockwise: 2 x 4, the red pixel now top-right.
        ASSERT_EQ(b.Width(), 2);
        ASSERT_EQ(b.Height(), 4);
        const uint8_t* top = b.Scanline(0);
        EXPECT_EQ(top[3 + 2], 255);
        EXPECT_EQ(top[3 + 0], 0);
        EXPECT_EQ(top[0], 255);
        const TIOParamsVals& p = io.Params();
        EXPECT_EQ(p.TiffOrientation, 1);
        EXPECT_TRUE(p.ExifPresent);
        EXPECT_EQ(p.ExifMake, makes[page - 1]);
        EXPECT_DOUBLE_EQ(p.ExifExposureBiasValue, -1.0);
        ASSERT_EQ(p.IptcInfo.Count(), 2);  // the record version and the keyword
        EXPECT_EQ(std::string(p.IptcInfo.Item(1).Data.begin(), p.IptcInfo.Item(1).Data.end()),
                  keywords[page - 1]);
    }
}

}  // namespace
}  // namespace velmora
